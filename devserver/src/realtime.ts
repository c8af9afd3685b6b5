// Phoenix Channels sockets, protocol version 2: every frame is the JSON array
// [join_ref, ref, topic, event, payload].
import type { IncomingMessage } from 'node:http'
import type { Duplex } from 'node:stream'
import { WebSocketServer, type WebSocket } from 'ws'
import type { App, Realtime } from './app.ts'
import { canViewBoard, mayFollowBoard, type BoardRealtime } from './boards.ts'
import { canViewCanvas, type CanvasRealtime } from './canvases.ts'
import { ApiError } from './http.ts'
import type { UserRec } from './store.ts'
import { isPlainObject } from './util.ts'

type Kind = 'chat' | 'user'
type Frame = [string | null, string | null, string, string, unknown]

const LOBBY = 'chat:lobby'
const AUTH_PROTOCOL_PREFIX = 'base64url.bearer.phx.'

class Conn {
  joins = new Map<string, string | null>() // topic -> join_ref
  channels = new Set<string>() // channel ids subscribed on the lobby
  boards = new Set<string>() // board ids subscribed on the lobby
  canvases = new Set<string>() // canvas ids followed on the lobby
  lastSeen = Date.now()
  presenceRef = ''

  constructor(
    readonly ws: WebSocket,
    readonly kind: Kind,
    readonly user: UserRec,
  ) {}

  send(frame: Frame): void {
    if (this.ws.readyState === this.ws.OPEN) this.ws.send(JSON.stringify(frame))
  }

  push(topic: string, event: string, payload: unknown): void {
    if (this.joins.has(topic)) this.send([this.joins.get(topic) ?? null, null, topic, event, payload])
  }
}

export interface RealtimeOptions {
  /** A socket that sends nothing (not even heartbeats) for this long is closed. */
  idleTimeoutMs?: number
}

export class PhoenixHub implements Realtime, BoardRealtime, CanvasRealtime {
  private wss = new WebSocketServer({
    noServer: true,
    maxPayload: 1024 * 1024,
    // The official client may carry its token as a subprotocol; the handshake must then pick "phoenix".
    handleProtocols: (protocols) => (protocols.has('phoenix') ? 'phoenix' : false),
  })
  private conns = new Set<Conn>()
  private sweeper: NodeJS.Timeout
  private presenceSeq = 0

  constructor(
    private app: App,
    opts: RealtimeOptions = {},
  ) {
    const idle = opts.idleTimeoutMs ?? 60_000
    this.sweeper = setInterval(
      () => {
        const limit = Date.now() - idle
        for (const c of this.conns) if (c.lastSeen < limit) c.ws.terminate()
      },
      Math.min(idle, 10_000),
    )
    this.sweeper.unref()
  }

  counts() {
    let chat = 0
    let user = 0
    for (const c of this.conns) c.kind === 'chat' ? chat++ : user++
    return { chat, user }
  }

  /** Takes over an HTTP upgrade on /ws or /ws/user (with or without the client's "/websocket" suffix). */
  handleUpgrade(req: IncomingMessage, socket: Duplex, head: Buffer, pathname: string): void {
    const kind: Kind | null =
      pathname === '/ws' || pathname === '/ws/websocket'
        ? 'chat'
        : pathname === '/ws/user' || pathname === '/ws/user/websocket'
          ? 'user'
          : null
    const reject = (status: number, text: string) => {
      socket.end(`HTTP/1.1 ${status} ${text}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`)
    }
    if (!kind) return reject(404, 'Not Found')
    let user: UserRec
    try {
      user = this.app.verifyToken(socketToken(req)).user
    } catch (e) {
      // Phoenix refuses a connect it does not authorise with 403; the client then backs off and retries.
      if (e instanceof ApiError) return reject(403, 'Forbidden')
      throw e
    }
    this.wss.handleUpgrade(req, socket, head, (ws) => this.accept(ws, kind, user))
  }

  private accept(ws: WebSocket, kind: Kind, user: UserRec): void {
    const conn = new Conn(ws, kind, user)
    this.conns.add(conn)
    ws.on('message', (data, isBinary) => {
      conn.lastSeen = Date.now()
      if (isBinary) return
      let frame: unknown
      try {
        frame = JSON.parse(data.toString())
      } catch {
        return
      }
      if (!Array.isArray(frame) || frame.length !== 5 || typeof frame[2] !== 'string' || typeof frame[3] !== 'string')
        return
      const [joinRef, ref, topic, event, payload] = frame
      try {
        this.onFrame(conn, str(joinRef), str(ref), topic, event, payload)
      } catch (e) {
        console.error('devserver: socket frame failed:', e)
      }
    })
    ws.on('close', () => this.drop(conn))
    ws.on('error', () => this.drop(conn))
  }

  private drop(conn: Conn): void {
    if (!this.conns.delete(conn)) return
    if (conn.joins.has(LOBBY)) this.presenceLeave(conn)
  }

  private reply(
    conn: Conn,
    joinRef: string | null,
    ref: string | null,
    topic: string,
    status: 'ok' | 'error',
    response: unknown = {},
  ): void {
    conn.send([joinRef, ref, topic, 'phx_reply', { status, response }])
  }

  private onFrame(
    conn: Conn,
    joinRef: string | null,
    ref: string | null,
    topic: string,
    event: string,
    payload: unknown,
  ): void {
    if (topic === 'phoenix' && event === 'heartbeat') return this.reply(conn, null, ref, 'phoenix', 'ok')
    if (event === 'phx_join') return this.join(conn, joinRef, ref, topic)
    if (!conn.joins.has(topic)) return this.reply(conn, joinRef, ref, topic, 'error', { reason: 'unmatched topic' })
    if (event === 'phx_leave') {
      this.reply(conn, joinRef, ref, topic, 'ok')
      if (topic === LOBBY) this.presenceLeave(conn)
      conn.joins.delete(topic)
      conn.channels.clear()
      conn.boards.clear()
      conn.canvases.clear()
      return
    }
    const body = isPlainObject(payload) ? payload : {}
    if (conn.kind === 'user') {
      if (event === 'ping') {
        this.reply(conn, joinRef, ref, topic, 'ok')
        conn.push(topic, 'pong', {})
        return
      }
      return this.reply(conn, joinRef, ref, topic, 'error', { reason: 'unknown event' })
    }
    this.lobbyEvent(conn, joinRef, ref, event, body)
  }

  private join(conn: Conn, joinRef: string | null, ref: string | null, topic: string): void {
    const allowed = conn.kind === 'chat' ? topic === LOBBY : topic === `user_notifications:${conn.user.id}`
    if (!allowed) {
      const reason =
        conn.kind === 'user' && topic.startsWith('user_notifications:') ? 'unauthorized' : 'unmatched topic'
      return this.reply(conn, joinRef, ref, topic, 'error', { reason })
    }
    const rejoin = conn.joins.has(topic)
    conn.joins.set(topic, joinRef)
    this.reply(conn, joinRef, ref, topic, 'ok')
    if (topic === LOBBY && !rejoin) this.presenceJoin(conn)
    else if (topic === LOBBY) conn.push(LOBBY, 'presence_state', this.presenceState())
  }

  private lobbyEvent(
    conn: Conn,
    joinRef: string | null,
    ref: string | null,
    event: string,
    body: Record<string, unknown>,
  ): void {
    const channelId = typeof body.channel_id === 'string' ? body.channel_id : ''
    const channel = channelId ? this.app.store.channel(channelId) : undefined
    const readable = !!channel && this.app.canRead(channel, conn.user.id)
    const fail = (reason: string) => this.reply(conn, joinRef, ref, LOBBY, 'error', { reason })
    switch (event) {
      case 'subscribe':
        if (!readable) return fail(channel ? 'forbidden' : 'channel not found')
        conn.channels.add(channelId)
        this.reply(conn, joinRef, ref, LOBBY, 'ok', { channel_id: channelId })
        conn.push(LOBBY, 'subscribed', { channel_id: channelId })
        return
      case 'unsubscribe':
        conn.channels.delete(channelId)
        this.reply(conn, joinRef, ref, LOBBY, 'ok', { channel_id: channelId })
        conn.push(LOBBY, 'unsubscribed', { channel_id: channelId })
        return
      case 'typing':
      case 'stop_typing':
        if (!readable) return fail(channel ? 'forbidden' : 'channel not found')
        this.reply(conn, joinRef, ref, LOBBY, 'ok')
        this.broadcast(
          channelId,
          event,
          {
            channel_id: channelId,
            user_id: conn.user.id,
            data: { user_id: conn.user.id, display_name: conn.user.display_name },
          },
          conn.user.id,
        )
        return
      case 'huddle.started': {
        if (!readable) return fail(channel ? 'forbidden' : 'channel not found')
        this.reply(conn, joinRef, ref, LOBBY, 'ok')
        const data = isPlainObject(body.data) ? body.data : {}
        const payload = { channel_id: channelId, user_id: conn.user.id, data: { ...data, user_id: conn.user.id } }
        // Members ring even when they have not opened the channel; subscribers of a public channel hear it too.
        const members = this.app.store.channelMembers(channelId).map((m) => m.user_id)
        this.deliver(
          (c) => c.user.id !== conn.user.id && (c.channels.has(channelId) || members.includes(c.user.id)),
          'huddle.started',
          payload,
        )
        // The members' user sockets hear of it too, so a window without the channel open can ring.
        for (const id of members) if (id !== conn.user.id) this.toUser(id, 'huddle.started', payload)
        return
      }
      case 'board.subscribe':
      case 'board.unsubscribe': {
        const boardId = typeof body.board_id === 'string' ? body.board_id : ''
        if (!boardId) return fail('board_id is required')
        if (event === 'board.subscribe' && !mayFollowBoard(this.app, boardId, conn.user.id)) return fail('forbidden')
        if (event === 'board.subscribe') conn.boards.add(boardId)
        else conn.boards.delete(boardId)
        this.reply(conn, joinRef, ref, LOBBY, 'ok', { board_id: boardId })
        conn.push(LOBBY, event === 'board.subscribe' ? 'board.subscribed' : 'board.unsubscribed', { board_id: boardId })
        return
      }
      case 'canvas.subscribe':
      case 'canvas.unsubscribe': {
        const canvasId = typeof body.canvas_id === 'string' ? body.canvas_id : ''
        if (!canvasId) return fail('canvas_id is required')
        if (event === 'canvas.subscribe' && !canViewCanvas(this.app, canvasId, conn.user.id)) return fail('forbidden')
        if (event === 'canvas.subscribe') conn.canvases.add(canvasId)
        else conn.canvases.delete(canvasId)
        this.reply(conn, joinRef, ref, LOBBY, 'ok', { canvas_id: canvasId })
        return
      }
      case 'board.cursor_move': {
        const boardId = typeof body.board_id === 'string' ? body.board_id : ''
        if (!conn.boards.has(boardId)) return fail('not subscribed to the board')
        this.reply(conn, joinRef, ref, LOBBY, 'ok')
        const data = isPlainObject(body.data) ? body.data : {}
        const payload = { board_id: boardId, user_id: conn.user.id, data: { ...data, user_id: conn.user.id } }
        this.deliver(
          (c) => c !== conn && c.boards.has(boardId) && mayFollowBoard(this.app, boardId, c.user.id),
          'board.cursor_move',
          payload,
        )
        return
      }
      default:
        return fail('unknown event')
    }
  }

  // --- presence (the client's Presence reads presence_state and presence_diff) ---

  private meta(conn: Conn) {
    return {
      phx_ref: conn.presenceRef,
      status: conn.user.status || 'online',
      online_at: Math.floor(conn.lastSeen / 1000),
    }
  }

  private presenceState() {
    const state: Record<string, { metas: unknown[] }> = {}
    for (const c of this.conns) {
      if (c.kind !== 'chat' || !c.joins.has(LOBBY)) continue
      ;(state[c.user.id] ??= { metas: [] }).metas.push(this.meta(c))
    }
    return state
  }

  private presenceJoin(conn: Conn): void {
    conn.presenceRef = `p${++this.presenceSeq}`
    conn.push(LOBBY, 'presence_state', this.presenceState())
    const diff = { joins: { [conn.user.id]: { metas: [this.meta(conn)] } }, leaves: {} }
    this.deliver((c) => c !== conn, 'presence_diff', diff)
  }

  private presenceLeave(conn: Conn): void {
    const diff = { joins: {}, leaves: { [conn.user.id]: { metas: [this.meta(conn)] } } }
    this.deliver((c) => c !== conn, 'presence_diff', diff)
  }

  // --- delivery ------------------------------------------------------------------

  private deliver(pred: (c: Conn) => boolean, event: string, payload: unknown, topic = LOBBY): void {
    for (const c of this.conns) if (c.joins.has(topic) && pred(c)) c.push(topic, event, payload)
  }

  /** To every lobby connection subscribed to the channel that may still read it. */
  broadcast(channelId: string, event: string, payload: unknown, exceptUserId?: string): void {
    const channel = this.app.store.channel(channelId)
    this.deliver(
      (c) =>
        c.channels.has(channelId) && c.user.id !== exceptUserId && !!channel && this.app.canRead(channel, c.user.id),
      event,
      payload,
    )
  }

  /** To the lobby connections subscribed to the board whose user still belongs to it (or to one user's). */
  toBoard(boardId: string, event: string, payload: unknown, onlyUserId?: string): void {
    this.deliver(
      (c) =>
        c.boards.has(boardId) &&
        (!onlyUserId || c.user.id === onlyUserId) &&
        canViewBoard(this.app, boardId, c.user.id),
      event,
      payload,
    )
  }

  /** To the lobby connections following the canvas whose user may still see it. */
  toCanvas(canvasId: string, event: string, payload: unknown): void {
    this.deliver((c) => c.canvases.has(canvasId) && canViewCanvas(this.app, canvasId, c.user.id), event, payload)
  }

  toChatUsers(userIds: string[], event: string, payload: unknown): void {
    this.deliver((c) => userIds.includes(c.user.id), event, payload)
  }

  toAllChat(event: string, payload: unknown): void {
    this.deliver(() => true, event, payload)
  }

  toUser(userId: string, event: string, payload: unknown): void {
    const topic = `user_notifications:${userId}`
    this.deliver((c) => c.kind === 'user' && c.user.id === userId, event, payload, topic)
  }

  disconnectUser(userId: string): void {
    for (const c of [...this.conns]) {
      if (c.user.id !== userId) continue
      c.ws.close(4001, 'blocked')
      this.drop(c)
    }
  }

  close(): void {
    clearInterval(this.sweeper)
    for (const c of this.conns) c.ws.terminate()
    this.conns.clear()
    this.wss.close()
  }
}

/** The access token of a socket: the `token` parameter, else the client's bearer subprotocol. */
export function socketToken(req: IncomingMessage): string | null {
  const url = new URL(req.url ?? '/', 'http://localhost')
  const token = url.searchParams.get('token')
  const protoHeader = req.headers['sec-websocket-protocol']
  if (token || typeof protoHeader !== 'string') return token
  const p = protoHeader
    .split(',')
    .map((s) => s.trim())
    .find((s) => s.startsWith(AUTH_PROTOCOL_PREFIX))
  if (!p) return null
  try {
    return Buffer.from(p.slice(AUTH_PROTOCOL_PREFIX.length), 'base64url').toString('utf8')
  } catch {
    return null
  }
}

function str(v: unknown): string | null {
  return typeof v === 'string' ? v : typeof v === 'number' ? String(v) : null
}
