import { existsSync, readFileSync, renameSync, writeFileSync } from 'node:fs'
import type { BoardsData } from './boards.ts'
import { Rng } from './util.ts'

export interface UserRec {
  id: string
  email: string
  display_name: string
  full_name: string
  avatar_url: string
  status: string
  custom_status: string
  timezone: string
  locale: string
  email_verified: boolean
  is_bot: boolean
  bot_app_id: string | null
  password_hash: string | null
  created: string
}

export interface WorkspaceRec {
  id: string
  name: string
  slug: string
  description: string
  icon_url: string
  owner: string
  created: string
}

export interface WorkspaceMemberRec {
  workspace_id: string
  user_id: string
  role: string
  joined_at: string
}

export interface ChannelRec {
  id: string
  workspace_id: string
  name: string
  slug: string
  description: string
  topic: string
  type: string // "public", "private" or "dm"
  is_default: boolean
  is_archived: boolean
  resources_enabled: boolean
  is_meeting: boolean
  created_by: string
  created: string
}

export interface ChannelMemberRec {
  id: string
  channel_id: string
  user_id: string
  joined_at: string
  last_read_at: string
  is_muted: boolean
  notify_settings: string
  closed: boolean // a DM the user closed; it comes back when someone writes in it
}

export interface ReactionRec {
  id: string
  message_id: string
  user_id: string
  emoji: string
  created: string
}

export interface FileRec {
  id: string
  workspace_id: string
  channel_id: string
  message_id: string
  user_id: string
  file_name: string
  file_size: number
  file_type: string
  mime_type: string
  storage_path: string
  url: string
  thumbnail_url: string
  width: number
  height: number
  created: string
}

export interface LinkPreviewRec {
  id: string
  url: string
  title: string
  description: string
  image_url: string
  site_name: string
  fetch_status: string
}

export interface AgentStep {
  step: string
  tool: string
  status: string
  description: string
  output?: string
  started_at: number
  finished_at?: number
}

export interface AgentWorker {
  worker_id: string
  status: string // "running", "completed", "failed" or "cancelled"
  steps: AgentStep[]
  started_at: number
  finished_at?: number
}

export interface AgentPreview {
  url: string
  active: boolean
  sandbox_id: string
}

/** An agent: a bot user with a sandbox of its own. `id` is its bot application, also the user's bot_app_id. */
export interface AgentRec {
  id: string
  workspace_id: string
  bot_user_id: string
  name: string
  description: string
  webhook_url: string
  llm_model: string
  llm_connector_id: string
  loop_profile: string
  is_huddle_agent: boolean
  source_channel_id: string
  sandbox_size_mb: number
  sandbox_id: string
  /** "creating", "running", "suspended" or "stopped". */
  state: string
  respin_status: string
  created_by: string
  created: string
}

export interface RoutineRec {
  id: string
  workspace_id: string
  name: string
  prompt: string
  bot_app_id: string
  trigger_type: string // "schedule", "channel_event" or "api"
  schedule_cron: string
  schedule_preset: string
  output_channel_id: string
  listen_channel_id: string
  listen_keyword: string
  is_active: boolean
  api_token: string
  created_by: string
  created: string
  last_run_at: string | null
}

export interface RoutineRunRec {
  id: string
  routine_id: string
  trigger: string // "schedule", "manual", "keyword" or "api"
  status: string // "running", "completed" or "failed"
  message_id: string | null
  channel_id: string | null
  started_at: string
  finished_at: string | null
}

export interface MessageRec {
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
  reactions: ReactionRec[]
  files: FileRec[]
  link_previews: LinkPreviewRec[]
  metadata: Record<string, unknown> | null
  agent_working: boolean
  agent_steps: AgentStep[] | null
  agent_workers?: AgentWorker[] | null
  preview?: AgentPreview | null
}

export interface InviteRec {
  code: string
  workspace_id: string
  created_by: string
  max_uses: number
  uses: number
  expires_at: string | null
  created: string
}

export interface EmailInviteRec {
  id: string
  workspace_id: string
  email: string
  message: string
  invited_by: string
  status: string
  code: string
  created: string
}

export interface SessionRec {
  id: string
  user_id: string
  created: string
  revoked: boolean
  /** A guest session an admin blocked: its token is refused with that reason. */
  blocked?: boolean
}

export interface RefreshRec {
  session_id: string
  user_id: string
  expires_at: number
  /** When it was exchanged; a rotated token still works for a short grace period. */
  rotated_at: number | null
}

export interface UploadRec {
  id: string
  file_name: string
  mime_type: string
  /** Base64 bytes in data files written before uploads moved to disk; newer ones keep the size. */
  data?: string
  size?: number
  created: string
}
export interface ResourceRec {
  channel: string
  content: string
  version: number
  updated_by: string | null
  updated_at: string | null
}
export interface ResourceEditRec {
  id: string
  channel: string
  version: number
  content: string
  user_id: string
  created: string
}

export interface MailRec {
  to: string
  subject: string
  body: string
  created: string
}

export interface Data {
  version: 1
  seed: number
  rng: [number, number, number, number]
  users: UserRec[]
  workspaces: WorkspaceRec[]
  workspace_members: WorkspaceMemberRec[]
  channels: ChannelRec[]
  channel_members: ChannelMemberRec[]
  messages: MessageRec[]
  invites: InviteRec[]
  email_invites: EmailInviteRec[]
  sessions: SessionRec[]
  /** Keyed by the SHA-256 of the token: tokens themselves are never kept. */
  refresh_tokens: Record<string, RefreshRec>
  reset_tokens: Record<string, { user_id: string; expires_at: number }>
  uploads: UploadRec[]
  outbox: MailRec[]
  /** Emails of the seeded accounts, whose passwords derive from the seed. */
  seeded_accounts: string[]
  /** Task boards; absent in data files written before boards existed. */
  boards?: BoardsData
  /** Channel resource pages by channel id, and their edits; absent in older data files. */
  resources?: Record<string, ResourceRec>
  resource_edits?: ResourceEditRec[]
  /** Agents and their sandboxes, routines and their runs; absent in older data files. */
  agents?: AgentRec[]
  routines?: RoutineRec[]
  routine_runs?: RoutineRunRec[]
}

export function emptyData(seed: number): Data {
  return {
    version: 1,
    seed,
    rng: new Rng(seed).s,
    users: [],
    workspaces: [],
    workspace_members: [],
    channels: [],
    channel_members: [],
    messages: [],
    invites: [],
    email_invites: [],
    sessions: [],
    refresh_tokens: {},
    reset_tokens: {},
    uploads: [],
    outbox: [],
    seeded_accounts: [],
  }
}

/**
 * All state, in memory, with indexes for the lookups that happen on every request.
 * The arrays in `data` are the source of truth and the form that is saved.
 */
export class Store {
  data: Data
  rng: Rng
  /** "http://127.0.0.1:PORT", set once the server listens. */
  origin = ''
  private msgById = new Map<string, MessageRec>()
  private msgsByChannel = new Map<string, MessageRec[]>()
  private saveTimer: NodeJS.Timeout | null = null

  constructor(
    data: Data,
    private file: string | null,
  ) {
    this.data = data
    this.rng = new Rng(data.rng)
    for (const m of data.messages) this.indexMessage(m)
  }

  static open(file: string | null, seed: number, seedFn: (store: Store) => void): Store {
    if (file && existsSync(file)) {
      const parsed = JSON.parse(readFileSync(file, 'utf8')) as Data
      if (parsed?.version !== 1 || !Array.isArray(parsed.users)) throw new Error(`${file}: not a devserver data file`)
      return new Store(parsed, file)
    }
    const store = new Store(emptyData(seed), file)
    seedFn(store)
    store.saveNow()
    return store
  }

  id(): string {
    return this.rng.uuid()
  }

  // --- persistence -------------------------------------------------------

  /** Marks the state as changed; the file is written shortly after, once for a burst of changes. */
  changed(): void {
    if (!this.file || this.saveTimer) return
    this.saveTimer = setTimeout(() => {
      this.saveTimer = null
      this.saveNow()
    }, 200)
    this.saveTimer.unref()
  }

  saveNow(): void {
    if (this.saveTimer) {
      clearTimeout(this.saveTimer)
      this.saveTimer = null
    }
    if (!this.file) return
    this.data.rng = this.rng.s
    const tmp = `${this.file}.tmp-${process.pid}`
    writeFileSync(tmp, JSON.stringify(this.data), { mode: 0o600 })
    renameSync(tmp, this.file)
  }

  // --- users -------------------------------------------------------------

  user(id: string): UserRec | undefined {
    return this.data.users.find((u) => u.id === id)
  }

  userByEmail(email: string): UserRec | undefined {
    const e = email.trim().toLowerCase()
    return this.data.users.find((u) => u.email === e)
  }

  // --- workspaces --------------------------------------------------------

  workspace(id: string): WorkspaceRec | undefined {
    return this.data.workspaces.find((w) => w.id === id)
  }

  membership(workspaceId: string, userId: string): WorkspaceMemberRec | undefined {
    return this.data.workspace_members.find((m) => m.workspace_id === workspaceId && m.user_id === userId)
  }

  workspaceMembers(workspaceId: string): WorkspaceMemberRec[] {
    return this.data.workspace_members.filter((m) => m.workspace_id === workspaceId)
  }

  // --- channels ----------------------------------------------------------

  channel(id: string): ChannelRec | undefined {
    return this.data.channels.find((c) => c.id === id)
  }

  channelMember(channelId: string, userId: string): ChannelMemberRec | undefined {
    return this.data.channel_members.find((m) => m.channel_id === channelId && m.user_id === userId)
  }

  channelMembers(channelId: string): ChannelMemberRec[] {
    return this.data.channel_members.filter((m) => m.channel_id === channelId)
  }

  // --- messages ----------------------------------------------------------

  private indexMessage(m: MessageRec): void {
    this.msgById.set(m.id, m)
    let list = this.msgsByChannel.get(m.channel_id)
    if (!list) this.msgsByChannel.set(m.channel_id, (list = []))
    list.push(m)
  }

  addMessage(m: MessageRec): void {
    this.data.messages.push(m)
    this.indexMessage(m)
  }

  message(id: string): MessageRec | undefined {
    return this.msgById.get(id)
  }

  /** Every message of a channel, thread replies included, oldest first. */
  channelMessages(channelId: string): MessageRec[] {
    return this.msgsByChannel.get(channelId) ?? []
  }

  dropChannel(channelId: string): void {
    this.data.channels = this.data.channels.filter((c) => c.id !== channelId)
    this.data.channel_members = this.data.channel_members.filter((m) => m.channel_id !== channelId)
    for (const m of this.msgsByChannel.get(channelId) ?? []) this.msgById.delete(m.id)
    this.msgsByChannel.delete(channelId)
    this.data.messages = this.data.messages.filter((m) => m.channel_id !== channelId)
  }

  upload(id: string): UploadRec | undefined {
    return this.data.uploads.find((u) => u.id === id)
  }
}
