// The chat and user sockets on the Phoenix Channels client: settings, topics, pushes,
// listeners and the re-sending of subscriptions after every (re)join.
import { Presence, Socket, type Channel } from 'phoenix'
import { CHAT_EVENTS, CHAT_TOPIC, USER_EVENTS, USER_TOPIC_PREFIX, type RealtimeEvent } from './events'
import { HEARTBEAT_MS, TOKEN_RENEW_MS, reconnectDelay } from './address'

export type Listener = (e: RealtimeEvent) => void
/** The chat socket's own state, for listeners of `status` (never the server's events): topic held, connection lost. */
export const SOCKET_JOINED = 'socket.joined'
export const SOCKET_CLOSED = 'socket.closed'
type Logger = Pick<Console, 'warn' | 'error'>

export interface SocketDeps {
  /** The access token as it is now; read at every (re)connection. */
  token(): string
  /** Renews the access token (the page's refresh); the next connection uses the new one. */
  renewToken(): Promise<unknown>
  /** Constructor of the protocol client (tests hand in their own transport). */
  SocketClass?: typeof Socket
  transport?: new (endpoint: string) => object
  now?: () => number
  console?: Logger
}

/** Listeners by event name, then listeners of every event; one failing does not stop the rest. */
export class Listeners {
  private byName = new Map<string, Set<Listener>>()
  private any = new Set<Listener>()

  constructor(private readonly log: Logger) {}

  on(name: string, fn: Listener): () => void {
    let s = this.byName.get(name)
    if (!s) this.byName.set(name, (s = new Set()))
    s.add(fn)
    return () => s.delete(fn)
  }

  onAny(fn: Listener): () => void {
    this.any.add(fn)
    return () => this.any.delete(fn)
  }

  dispatch(e: RealtimeEvent, after?: Listener): void {
    const run = (fn: Listener) => {
      try {
        fn(e)
      } catch (err) {
        this.log.error(`[WS] listener for "${e.type}" failed:`, err)
      }
    }
    for (const fn of [...(this.byName.get(e.type) ?? [])]) run(fn)
    for (const fn of [...this.any]) run(fn)
    if (after) run(after)
  }
}

abstract class BaseSocket {
  protected socket: Socket | null = null
  protected channel: Channel | null = null
  protected joined = false
  private lastRenew = -Infinity
  readonly listeners: Listeners
  protected readonly log: Logger

  constructor(protected readonly deps: SocketDeps) {
    this.log = deps.console ?? console
    this.listeners = new Listeners(this.log)
  }

  get connected(): boolean {
    return !!this.socket && this.socket.isConnected()
  }

  /** Whether a socket exists (connected or retrying). */
  get open(): boolean {
    return !!this.socket
  }

  get topicJoined(): boolean {
    return this.joined
  }

  protected makeSocket(url: string): Socket {
    const S = this.deps.SocketClass ?? Socket
    const opts: Record<string, unknown> = {
      params: () => ({ token: this.deps.token() }),
      reconnectAfterMs: reconnectDelay,
      rejoinAfterMs: reconnectDelay,
      heartbeatIntervalMs: HEARTBEAT_MS,
    }
    if (this.deps.transport) opts.transport = this.deps.transport
    const s = new S(url, opts)
    s.onError(() => this.renew())
    return s
  }

  /** On a socket error: a fresh token for the next attempt, at most once in 30 s. */
  private renew(): void {
    const now = (this.deps.now ?? Date.now)()
    if (now - this.lastRenew < TOKEN_RENEW_MS) return
    this.lastRenew = now
    Promise.resolve()
      .then(() => this.deps.renewToken())
      .catch((e) => this.log.warn('[WS] token refresh failed:', e instanceof Error ? e.message : e))
  }

  disconnect(): void {
    const ch = this.channel
    const s = this.socket
    this.channel = null
    this.socket = null
    this.joined = false
    try {
      ch?.leave()
    } catch {
      /* already gone */
    }
    s?.disconnect()
  }
}

/** The chat socket: topic "chat:lobby", channel subscriptions, typing, presence. */
export class ChatSocket extends BaseSocket {
  /** Channels and boards the page keeps subscribed; they survive reconnections. */
  readonly channels = new Set<string>()
  readonly boards = new Set<string>()
  readonly canvases = new Set<string>()
  /** SOCKET_JOINED after every (re)join, SOCKET_CLOSED when the connection goes. */
  readonly status = new Listeners(this.log)

  connect(url: string): void {
    if (this.socket) return
    const s = this.makeSocket(url)
    this.socket = s
    const ch = s.channel(CHAT_TOPIC, {})
    this.channel = ch
    for (const name of CHAT_EVENTS) ch.on(name, (p: unknown) => this.emit(name, p))
    this.trackPresence(ch)
    s.onClose(() => this.status.dispatch({ type: SOCKET_CLOSED }))
    ch.onError(() => {
      this.joined = false
    })
    ch.onClose(() => {
      this.joined = false
    })
    s.connect()
    // The join's hooks run again on every rejoin, so the subscriptions follow each one.
    ch.join()
      .receive('ok', () => {
        this.joined = true
        for (const id of this.channels) ch.push('subscribe', { channel_id: id })
        for (const id of this.boards) ch.push('board.subscribe', { board_id: id })
        for (const id of this.canvases) ch.push('canvas.subscribe', { canvas_id: id })
        this.status.dispatch({ type: SOCKET_JOINED })
      })
      .receive('error', (r: unknown) => this.log.error(`[WS] Failed to join ${CHAT_TOPIC}:`, r))
  }

  private emit(name: string, payload: unknown): void {
    const p = payload && typeof payload === 'object' ? (payload as Record<string, unknown>) : {}
    this.listeners.dispatch({ ...p, type: name })
  }

  private trackPresence(ch: Channel): void {
    const presence = new Presence(ch)
    const ev = (type: string, id: string, status: string) =>
      this.listeners.dispatch({ type, user_id: id, data: { user_id: id, status } })
    presence.onJoin((id, current) => {
      if (id && !current) ev('user.online', id, 'online')
    })
    presence.onLeave((id, current) => {
      if (id && (!current || !current.metas || current.metas.length === 0)) ev('user.offline', id, 'offline')
    })
    presence.onSync(() => {
      presence.list((id: string, p: { metas?: { status?: unknown }[] }) => {
        const st = p?.metas?.[0]?.status
        ev('presence.change', id, typeof st === 'string' && st ? st : 'online')
      })
    })
  }

  /** Sends an event on the topic; dropped while no topic is held. */
  push(event: string, payload: Record<string, unknown>): boolean {
    if (!this.channel || !this.joined) return false
    this.channel.push(event, payload)
    return true
  }

  subscribe(channelId: string): void {
    if (!channelId) return
    const had = this.channels.has(channelId)
    this.channels.add(channelId)
    if (!had) this.push('subscribe', { channel_id: channelId })
  }

  unsubscribe(channelId: string): void {
    if (!this.channels.delete(channelId)) return
    this.push('unsubscribe', { channel_id: channelId })
  }

  subscribeBoard(boardId: string): void {
    if (!boardId || this.boards.has(boardId)) return
    this.boards.add(boardId)
    this.push('board.subscribe', { board_id: boardId })
  }

  subscribeCanvas(canvasId: string): void {
    if (!canvasId || this.canvases.has(canvasId)) return
    this.canvases.add(canvasId)
    this.push('canvas.subscribe', { canvas_id: canvasId })
  }

  unsubscribeCanvas(canvasId: string): void {
    if (!this.canvases.delete(canvasId)) return
    this.push('canvas.unsubscribe', { canvas_id: canvasId })
  }

  unsubscribeBoard(boardId: string): void {
    if (!this.boards.delete(boardId)) return
    this.push('board.unsubscribe', { board_id: boardId })
  }

  typing(channelId: string): void {
    this.push('typing', { channel_id: channelId })
  }

  stopTyping(channelId: string): void {
    this.push('stop_typing', { channel_id: channelId })
  }

  override disconnect(): void {
    super.disconnect()
    this.channels.clear()
    this.boards.clear()
  }
}

/** The user socket: topic "user_notifications:" + the user's identifier. */
export class UserSocket extends BaseSocket {
  /** Runs after the listeners of an event (the page's own handling of a few events). */
  builtin: Listener | null = null

  connect(url: string, userId: string): void {
    if (this.socket) return
    const s = this.makeSocket(url)
    this.socket = s
    const topic = USER_TOPIC_PREFIX + userId
    const ch = s.channel(topic, {})
    this.channel = ch
    for (const name of USER_EVENTS) {
      ch.on(name, (payload: unknown) => {
        const p = payload && typeof payload === 'object' ? (payload as Record<string, unknown>) : {}
        const data = p.data !== undefined ? p.data : payload
        this.listeners.dispatch({ type: name, data }, this.builtin ?? undefined)
      })
    }
    ch.onError(() => {
      this.joined = false
    })
    s.connect()
    ch.join()
      .receive('ok', () => {
        this.joined = true
      })
      .receive('error', (r: unknown) => this.log.error(`[UserWS] Failed to join ${USER_TOPIC_PREFIX}:`, r))
  }
}
