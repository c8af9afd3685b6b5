// Shapes the page holds that are not host records: a message as the page keeps it (the host's
// record plus what the sockets and the page add), and the platform's own replies the host passes
// through unchanged. The host's records themselves come from the generated bindings.
import type { Channel as HostChannel, Message as HostMessage, User } from '../../host/generated/bindings'

export interface AgentStep {
  step?: string | number
  tool?: string
  status?: string
  description?: string
  output?: string
  started_at?: number
  finished_at?: number
}

export interface AgentWorker {
  worker_id: string
  status: string
  steps?: AgentStep[] | null
  started_at?: number
  finished_at?: number
}

/** A message as the page keeps it; socket payloads carry a partial user and the agents' members. */
export type Message = Omit<HostMessage, 'user'> & {
  user?: (Partial<User> & { is_bot?: boolean }) | null
  agent_working?: boolean
  agent_steps?: AgentStep[] | null
  agent_workers?: AgentWorker[] | null
  preview?: { url?: string; active?: boolean; sandbox_id?: string } | null
  metadata?: Record<string, unknown> | null
  /** Page-side only: a message being sent, not yet confirmed. */
  pending?: boolean
  /** Page-side only: the send failed with this text. */
  failed?: string
}

/** A channel as listed; `is_member` is present when the platform's reply passes through unchanged. */
export type Channel = HostChannel & { is_member?: boolean }

export interface WorkspaceMember {
  user_id: string
  display_name?: string
  full_name?: string
  email?: string
  avatar_url?: string
  status?: string
  role?: string
  is_bot?: boolean
  [k: string]: unknown
}

export interface DMMember {
  user_id: string
  is_bot?: boolean
  display_name?: string
  email?: string
  avatar_url?: string
  status?: string
}

export interface DM {
  id: string
  workspace_id?: string
  name?: string
  members: DMMember[] | null
  last_message_at?: string | null
  [k: string]: unknown
}

export interface UnreadEntry {
  unread_count: number
  unread_mentions: number
}
