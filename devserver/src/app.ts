// The simulator's domain operations, shared by the REST routes, the sockets, the dev endpoints
// and the demo agent.
import type { IncomingHttpHeaders } from 'node:http'
import { ApiError, badRequest, forbidden, notFound } from './http.ts'
import { signAccessToken, verifyAccessToken } from './jwt.ts'
import { uploadDirOf } from './routes/uploads.ts'
import type { AgentStep, ChannelRec, MessageRec, Store, UserRec } from './store.ts'
import { iso, randomToken, sha256 } from './util.ts'
import { messageView, userView } from './views.ts'

export interface Options {
  port: number
  seed: number
  dataFile: string | null
  tokenTtl: number
  jwtSecret: string
  /** Pause between the demo agent's progress updates. */
  agentDelayMs: number
  /** Start a throwaway mail server (Cyrus) for the users' mailboxes. */
  mail?: boolean
}

export const DEFAULT_JWT_SECRET = 'zavik-devserver-development-secret'
const REFRESH_LIFETIME_MS = 30 * 24 * 3600 * 1000
// A just-rotated refresh token keeps working briefly: the host and the page may refresh at once.
const REFRESH_REUSE_GRACE_MS = 30 * 1000

export interface Realtime {
  broadcast(channelId: string, event: string, payload: unknown, exceptUserId?: string): void
  toChatUsers(userIds: string[], event: string, payload: unknown): void
  toUser(userId: string, event: string, payload: unknown): void
  toAllChat(event: string, payload: unknown): void
  /** Closes every socket of the user (a blocked guest). */
  disconnectUser(userId: string): void
  /** Closes every socket of the user (a blocked guest). */
  disconnectUser(userId: string): void
}

export interface Stats {
  requests: number
  refresh_calls: number
  logins: number
  messages_posted: number
}

export interface PostFields {
  content: string
  parent_id?: string | null
  type?: string
  encrypted?: boolean
  key_version?: number
  metadata?: Record<string, unknown> | null
  agent_working?: boolean
  agent_steps?: AgentStep[] | null
  link_previews?: MessageRec['link_previews']
}

export class App {
  stats: Stats = { requests: 0, refresh_calls: 0, logins: 0, messages_posted: 0 }
  realtime: Realtime = { broadcast() {}, toChatUsers() {}, toUser() {}, toAllChat() {}, disconnectUser() {} }
  onMessagePosted: (m: MessageRec, channel: ChannelRec) => void = () => {}

  constructor(
    readonly store: Store,
    readonly opts: Options,
  ) {}

  now(): string {
    return iso(Date.now())
  }

  // --- tokens ------------------------------------------------------------

  issueTokens(user: UserRec) {
    const session = { id: this.store.id(), user_id: user.id, created: this.now(), revoked: false }
    this.store.data.sessions.push(session)
    return this.tokensFor(user.id, session.id)
  }

  private tokensFor(userId: string, sessionId: string) {
    const refresh = randomToken()
    this.store.data.refresh_tokens[sha256(refresh)] = {
      session_id: sessionId,
      user_id: userId,
      expires_at: Date.now() + REFRESH_LIFETIME_MS,
      rotated_at: null,
    }
    this.store.changed()
    return {
      access_token: signAccessToken(userId, sessionId, this.opts.tokenTtl, this.opts.jwtSecret),
      refresh_token: refresh,
      expires_in: this.opts.tokenTtl,
      token_type: 'Bearer',
    }
  }

  authResponse(user: UserRec) {
    return { user: userView(user, this.store), tokens: this.issueTokens(user) }
  }

  refresh(refreshToken: string) {
    const unauthorized = (msg: string) => new ApiError(401, 'INVALID_REFRESH_TOKEN', msg)
    const key = sha256(refreshToken)
    const rec = this.store.data.refresh_tokens[key]
    if (!rec) throw unauthorized('Invalid refresh token')
    const now = Date.now()
    if (now >= rec.expires_at) throw unauthorized('Refresh token expired')
    if (rec.rotated_at !== null && now - rec.rotated_at > REFRESH_REUSE_GRACE_MS) {
      throw unauthorized('Refresh token already used')
    }
    const session = this.store.data.sessions.find((s) => s.id === rec.session_id)
    const user = this.store.user(rec.user_id)
    if (!session || session.revoked || !user) throw unauthorized('Session has ended')
    if (rec.rotated_at === null) rec.rotated_at = now
    this.pruneRefreshTokens(now)
    return { user: userView(user, this.store), tokens: this.tokensFor(user.id, session.id) }
  }

  private pruneRefreshTokens(now: number): void {
    const tokens = this.store.data.refresh_tokens
    for (const [k, r] of Object.entries(tokens)) {
      if (now >= r.expires_at || (r.rotated_at !== null && now - r.rotated_at > REFRESH_REUSE_GRACE_MS))
        delete tokens[k]
    }
  }

  endSession(sessionId: string): void {
    const session = this.store.data.sessions.find((s) => s.id === sessionId)
    if (session) session.revoked = true
    const tokens = this.store.data.refresh_tokens
    for (const [k, r] of Object.entries(tokens)) if (r.session_id === sessionId) delete tokens[k]
    this.store.changed()
  }

  endAllSessions(userId: string): void {
    for (const s of this.store.data.sessions) if (s.user_id === userId) this.endSession(s.id)
  }

  /** Checks an access token; throws the 401 the client expects for a missing, bad or expired one. */
  verifyToken(token: string | null | undefined): { user: UserRec; sessionId: string } {
    if (!token) throw new ApiError(401, 'UNAUTHORIZED', 'Missing access token')
    const result = verifyAccessToken(token, this.opts.jwtSecret)
    if (!result.ok) {
      if (result.reason === 'expired') throw new ApiError(401, 'TOKEN_EXPIRED', 'Access token expired')
      throw new ApiError(401, 'INVALID_TOKEN', 'Invalid access token')
    }
    const session = this.store.data.sessions.find((s) => s.id === result.claims.sid)
    const user = this.store.user(result.claims.user_id)
    if (session?.blocked)
      throw new ApiError(401, 'GUEST_BLOCKED', 'Your guest access to this workspace was blocked by an admin')
    if (session?.blocked)
      throw new ApiError(401, 'GUEST_BLOCKED', 'Your guest access to this workspace was blocked by an admin')
    if (!session || session.revoked || !user) throw new ApiError(401, 'INVALID_TOKEN', 'Session has ended')
    return { user, sessionId: session.id }
  }

  authenticate(headers: IncomingHttpHeaders): { user: UserRec; sessionId: string } {
    const h = headers.authorization
    const m = typeof h === 'string' ? /^Bearer\s+(\S+)\s*$/i.exec(h) : null
    if (!m) throw new ApiError(401, 'UNAUTHORIZED', 'Missing access token')
    return this.verifyToken(m[1])
  }

  // --- access checks -------------------------------------------------------

  requireWorkspace(workspaceId: string, user: UserRec) {
    const ws = this.store.workspace(workspaceId)
    if (!ws) throw notFound('Workspace not found')
    const member = this.store.membership(ws.id, user.id)
    if (!member) throw forbidden('You are not a member of this workspace')
    return { ws, member }
  }

  requireWorkspaceAdmin(workspaceId: string, user: UserRec) {
    const r = this.requireWorkspace(workspaceId, user)
    if (r.member.role !== 'owner' && r.member.role !== 'admin') throw forbidden('Only workspace admins can do this')
    return r
  }

  /** A channel the user may read: public ones of their workspaces, or any they belong to; guests only the latter. */
  requireChannel(channelId: string, user: UserRec): ChannelRec {
    const ch = this.store.channel(channelId)
    if (!ch) throw notFound('Channel not found')
    const ws = this.store.membership(ch.workspace_id, user.id)
    if (!ws) throw forbidden('You are not a member of this workspace')
    if ((ch.type !== 'public' || ws.role === 'guest') && !this.store.channelMember(ch.id, user.id)) {
      throw forbidden('You are not a member of this channel')
    }
    return ch
  }

  canRead(channel: ChannelRec, userId: string): boolean {
    const ws = this.store.membership(channel.workspace_id, userId)
    if (!ws) return false
    return (channel.type === 'public' && ws.role !== 'guest') || !!this.store.channelMember(channel.id, userId)
  }

  requireMessage(messageId: string, user: UserRec): { msg: MessageRec; channel: ChannelRec } {
    const msg = this.store.message(messageId)
    if (!msg) throw notFound('Message not found')
    const channel = this.requireChannel(msg.channel_id, user)
    return { msg, channel }
  }

  addChannelMember(channel: ChannelRec, userId: string) {
    const existing = this.store.channelMember(channel.id, userId)
    if (existing) return existing
    const now = this.now()
    const m = {
      id: this.store.id(),
      channel_id: channel.id,
      user_id: userId,
      joined_at: now,
      last_read_at: now,
      is_muted: false,
      notify_settings: 'all',
      closed: false,
    }
    this.store.data.channel_members.push(m)
    this.store.changed()
    return m
  }

  // --- messages ------------------------------------------------------------

  newMessage(author: UserRec, channel: ChannelRec, f: PostFields): MessageRec {
    const now = this.now()
    return {
      id: this.store.id(),
      channel_id: channel.id,
      user_id: author.id,
      content: f.content,
      type: f.type ?? 'text',
      created: now,
      modified: now,
      edited_at: null,
      edited_by: null,
      parent_id: f.parent_id ?? null,
      is_deleted: false,
      encrypted: f.encrypted ?? false,
      key_version: f.key_version ?? 0,
      reply_count: 0,
      latest_reply_at: null,
      bot_app_id: author.bot_app_id,
      reactions: [],
      files: [],
      link_previews: f.link_previews ?? [],
      metadata: f.metadata ?? null,
      agent_working: f.agent_working ?? false,
      agent_steps: f.agent_steps ?? null,
    }
  }

  /** Posts a message as `author`, announces it on both sockets and wakes the demo agent. */
  postMessage(author: UserRec, channel: ChannelRec, f: PostFields): MessageRec {
    let parent: MessageRec | undefined
    if (f.parent_id) {
      parent = this.store.message(f.parent_id)
      if (!parent || parent.channel_id !== channel.id)
        throw badRequest('parent_id does not name a message of this channel')
      if (parent.parent_id) throw badRequest("Replies to a thread reply are not allowed; reply to the thread's root")
    }
    if (channel.is_archived) throw forbidden('Channel is archived')
    const msg = this.newMessage(author, channel, { ...f, parent_id: parent ? parent.id : null })
    this.store.addMessage(msg)
    this.stats.messages_posted++

    const members = this.store.channelMembers(channel.id)
    for (const m of members) {
      if (m.user_id === author.id && !parent) m.last_read_at = msg.created
      if (channel.type === 'dm') m.closed = false
    }
    if (parent) {
      parent.reply_count++
      parent.latest_reply_at = msg.created
    }
    this.store.changed()

    this.realtime.broadcast(channel.id, 'message.new', { channel_id: channel.id, data: messageView(this.store, msg) })
    if (parent) {
      this.realtime.broadcast(channel.id, 'message.update', {
        channel_id: channel.id,
        data: messageView(this.store, parent),
      })
    }
    this.notifyMembers(author, channel, msg, parent)
    this.onMessagePosted(msg, channel)
    return msg
  }

  private notifyMembers(author: UserRec, channel: ChannelRec, msg: MessageRec, parent?: MessageRec): void {
    const preview = msg.encrypted ? 'Encrypted message' : msg.content.slice(0, 120)
    const label = channel.type === 'dm' ? author.display_name : `#${channel.name}`
    for (const m of this.store.channelMembers(channel.id)) {
      if (m.user_id === author.id) continue
      const u = this.store.user(m.user_id)
      if (!u || u.is_bot) continue
      if (!parent) {
        this.realtime.toUser(u.id, 'workspace.unread', {
          data: { workspace_id: channel.workspace_id, channel_id: channel.id, message_id: msg.id },
        })
      }
      let category = ''
      if (this.mentions(msg.content, u)) category = 'mention'
      else if (channel.type === 'dm') category = 'direct_message'
      else if (parent && parent.user_id === u.id) category = 'thread_reply'
      if (!category || m.is_muted) continue
      this.realtime.toUser(u.id, 'notification.new', {
        data: {
          id: this.store.id(),
          type: 'message',
          category,
          title: category === 'direct_message' ? author.display_name : `${author.display_name} in ${label}`,
          body: preview,
          priority: category === 'mention' || category === 'direct_message' ? 'high' : 'normal',
          workspace_id: channel.workspace_id,
          channel_id: channel.id,
          message_id: msg.id,
          sender_id: author.id,
          created: msg.created,
        },
      })
    }
  }

  mentions(content: string, u: UserRec): boolean {
    const text = content.toLowerCase()
    return text.includes(`@${u.display_name.toLowerCase()}`) || text.includes(`@${u.email.split('@')[0]}`)
  }

  /** Replaces a message's fields and announces the change. */
  updateMessage(msg: MessageRec, change: Partial<MessageRec>, editor?: UserRec): MessageRec {
    Object.assign(msg, change)
    msg.modified = this.now()
    if (editor) {
      msg.edited_at = msg.modified
      msg.edited_by = editor.id
    }
    this.store.changed()
    this.realtime.broadcast(msg.channel_id, 'message.update', {
      channel_id: msg.channel_id,
      data: messageView(this.store, msg),
    })
    return msg
  }

  deleteMessage(msg: MessageRec): void {
    msg.is_deleted = true
    msg.content = ''
    msg.modified = this.now()
    msg.reactions = []
    if (msg.parent_id) {
      const parent = this.store.message(msg.parent_id)
      if (parent && parent.reply_count > 0) parent.reply_count--
    }
    this.store.changed()
    this.realtime.broadcast(msg.channel_id, 'message.delete', {
      channel_id: msg.channel_id,
      data: { id: msg.id, message_id: msg.id, channel_id: msg.channel_id, parent_id: msg.parent_id },
    })
  }

  /** Top-level messages of a channel that are shown: deleted ones stay only while they hold a thread. */
  visibleTopLevel(channelId: string): MessageRec[] {
    return this.store.channelMessages(channelId).filter((m) => !m.parent_id && (!m.is_deleted || m.reply_count > 0))
  }

  unread(channel: ChannelRec, user: UserRec): { unread_count: number; unread_mentions: number } {
    const member = this.store.channelMember(channel.id, user.id)
    if (!member) return { unread_count: 0, unread_mentions: 0 }
    let count = 0
    let mentions = 0
    const msgs = this.store.channelMessages(channel.id)
    for (let i = msgs.length - 1; i >= 0; i--) {
      const m = msgs[i]
      if (m.created <= member.last_read_at) break
      if (m.parent_id || m.is_deleted || m.user_id === user.id) continue
      count++
      if (this.mentions(m.content, user)) mentions++
    }
    return { unread_count: count, unread_mentions: mentions }
  }

  // --- files -----------------------------------------------------------------

  /** Keeps the bytes on disk under `id` (a fresh one by default) and answers the address they are served at. */
  saveUpload(fileName: string, mime: string, data: Buffer, id = this.store.id()): string {
    uploadDirOf(this.store, this.opts.dataFile).write(id, data)
    this.store.data.uploads.push({ id, file_name: fileName, mime_type: mime, size: data.length, created: this.now() })
    this.store.changed()
    return `/uploads/${id}/${encodeURIComponent(fileName)}`
  }

  dropUpload(url: string): void {
    const m = /^\/uploads\/([^/]+)\//.exec(url)
    if (!m || !this.store.upload(m[1])) return
    this.store.data.uploads = this.store.data.uploads.filter((u) => u.id !== m[1])
    uploadDirOf(this.store, this.opts.dataFile).remove(m[1])
  }
}
