// Shapes of the chat records as the page receives them from the bindings and the sockets.
// Records results carry exactly these members; raw results and socket payloads may carry more.
import type { User } from '../../host/bindings'

export interface Workspace {
  id: string
  name: string
  slug: string
  description: string
  icon_url: string
  owner: string
}

export interface Channel {
  id: string
  workspace_id?: string
  workspace?: string
  name: string
  slug: string
  description: string
  topic: string
  type: string
  is_default: boolean
  is_archived: boolean
  resources_enabled: boolean
  is_meeting: boolean
  member_count: number
  created_by: string
  /** Present when the platform's reply passes through unchanged. */
  is_member?: boolean
}

export interface Reaction {
  id: string
  message_id: string
  user_id: string
  emoji: string
  created: string
}

export interface FileRec {
  id: string
  workspace_id?: string
  channel_id?: string
  message_id?: string
  user_id?: string
  file_name: string
  file_size: number
  file_type?: string
  mime_type: string
  storage_path?: string
  url: string
  thumbnail_url?: string
  width?: number
  height?: number
  created?: string
}

export interface LinkPreview {
  id: string
  url: string
  title: string
  description: string
  image_url: string
  site_name: string
  fetch_status: string
}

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

export interface Message {
  id: string
  channel_id: string
  user_id: string
  content: string
  type: string
  created: string
  modified: string
  edited_at: string | null
  edited_by: string | null
  parent_id: string | null
  is_deleted: boolean
  encrypted: boolean
  key_version: number
  reply_count: number
  latest_reply_at: string | null
  bot_app_id: string | null
  user?: Partial<User> & { is_bot?: boolean }
  reactions: Reaction[] | null
  files: FileRec[] | null
  link_previews: LinkPreview[] | null
  // Members that agents and routines set; they ride along on the sockets.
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

export interface GetMessagesResponse {
  messages: Message[] | null
  count: number
}

export interface ChannelMember {
  id: string
  user_id: string
  email: string
  display_name: string
  avatar_url: string
  joined_at: string
  last_read_at: string
  is_muted: boolean
  notify_settings: string
}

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
