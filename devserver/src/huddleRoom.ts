// The simulator's media room, served at /huddle-room in place of a LiveKit server: participants join
// with a LiveKit access token, announce their tracks, exchange WebRTC signalling with each other (media
// then flows between the pages directly) and relay data messages to everyone or to named identities.
// One JSON object per text frame; the protocol is described in the devserver's README.
import type { IncomingMessage } from 'node:http'
import type { Duplex } from 'node:stream'
import { TokenVerifier } from 'livekit-server-sdk'
import { WebSocketServer, type WebSocket } from 'ws'
import { isPlainObject } from './util.ts'

export interface Track {
  sid: string
  kind: 'audio' | 'video'
  source: 'microphone' | 'camera' | 'screen_share'
  muted: boolean
}

export interface Participant {
  identity: string
  name: string
  tracks: Track[]
}

/** What the sessions on top of the room learn of it. */
export interface RoomHooks {
  joined?(room: string, p: Participant): void
  left?(room: string, p: Participant): void
  tracks?(room: string, p: Participant): void
}

export interface RoomOptions {
  apiKey: string
  apiSecret: string
  /** A socket is pinged this often and dropped when it has answered neither of the last two pings. */
  pingIntervalMs?: number
  hooks?: RoomHooks
}

const MAX_FRAME = 1024 * 1024
const MAX_TRACKS = 16
const KINDS = new Set(['audio', 'video'])
const SOURCES = new Set(['microphone', 'camera', 'screen_share'])

class Peer {
  room = ''
  p: Participant | null = null
  // Pings sent since the last pong; a busy event loop may delay one answer, never two.
  missed = 0
  gone = false
  // Frames are handled in order even though the join awaits the token check.
  queue: Promise<void> = Promise.resolve()

  constructor(readonly ws: WebSocket) {}

  send(msg: unknown): void {
    if (this.ws.readyState === this.ws.OPEN) this.ws.send(JSON.stringify(msg))
  }
}

export class HuddleRoomHub {
  private wss = new WebSocketServer({ noServer: true, maxPayload: MAX_FRAME })
  private rooms = new Map<string, Map<string, Peer>>()
  private peers = new Set<Peer>()
  private verifier: TokenVerifier
  private pinger: NodeJS.Timeout

  constructor(private opts: RoomOptions) {
    this.verifier = new TokenVerifier(opts.apiKey, opts.apiSecret)
    this.pinger = setInterval(() => this.sweep(), opts.pingIntervalMs ?? 5000)
    this.pinger.unref()
  }

  /** The participants of a room as the others see them. */
  participants(room: string): Participant[] {
    return [...(this.rooms.get(room)?.values() ?? [])].map((peer) => peer.p!)
  }

  handleUpgrade(req: IncomingMessage, socket: Duplex, head: Buffer): void {
    this.wss.handleUpgrade(req, socket, head, (ws) => this.accept(ws))
  }

  private accept(ws: WebSocket): void {
    const peer = new Peer(ws)
    this.peers.add(peer)
    ws.on('pong', () => (peer.missed = 0))
    ws.on('message', (data, isBinary) => {
      peer.queue = peer.queue
        .then(() => this.onFrame(peer, isBinary ? null : data.toString()))
        .catch((e) => {
          console.error('devserver: huddle room frame failed:', e)
        })
    })
    ws.on('close', () => this.drop(peer))
    ws.on('error', () => this.drop(peer))
  }

  private sweep(): void {
    for (const peer of this.peers) {
      if (peer.missed >= 2) {
        peer.ws.terminate()
        this.drop(peer)
        continue
      }
      peer.missed++
      peer.ws.ping()
    }
  }

  private async onFrame(peer: Peer, text: string | null): Promise<void> {
    if (peer.gone) return
    let msg: unknown = null
    try {
      msg = text === null ? null : JSON.parse(text)
    } catch {
      /* answered below */
    }
    if (!isPlainObject(msg) || typeof msg.type !== 'string')
      return this.refuse(peer, 'frame is not a JSON object', !peer.p)
    if (!peer.p) {
      if (msg.type !== 'join') return this.refuse(peer, 'join first', true)
      return this.join(peer, msg.token)
    }
    const room = this.rooms.get(peer.room)!
    const from = peer.p.identity
    switch (msg.type) {
      case 'join':
        return this.refuse(peer, 'already joined')
      case 'tracks': {
        const tracks = parseTracks(msg.tracks)
        if (!tracks) return this.refuse(peer, 'tracks must be a list of {sid, kind, source, muted}')
        peer.p.tracks = tracks
        this.others(peer, { type: 'tracks', identity: from, tracks })
        this.opts.hooks?.tracks?.(peer.room, peer.p)
        return
      }
      case 'signal': {
        const to = typeof msg.to === 'string' ? room.get(msg.to) : undefined
        if (!to || to === peer) return this.refuse(peer, 'no such participant')
        to.send({ type: 'signal', from, data: msg.data ?? null })
        return
      }
      case 'data': {
        if (typeof msg.payload !== 'string') return this.refuse(peer, 'payload must be a string')
        if (msg.topic !== undefined && typeof msg.topic !== 'string') return this.refuse(peer, 'topic must be a string')
        const to = msg.to
        if (to !== undefined && !(Array.isArray(to) && to.every((t) => typeof t === 'string')))
          return this.refuse(peer, 'to must be a list of identities')
        const out = { type: 'data', from, payload: msg.payload, topic: msg.topic ?? null }
        for (const other of room.values())
          if (other !== peer && (!to || to.includes(other.p!.identity))) other.send(out)
        return
      }
      case 'leave':
        this.drop(peer)
        peer.ws.close(1000, 'left')
        return
      default:
        return this.refuse(peer, `unknown message type ${JSON.stringify(msg.type).slice(0, 64)}`)
    }
  }

  private refuse(peer: Peer, message: string, close = false): void {
    peer.send({ type: 'error', message })
    if (close) {
      peer.gone = true
      peer.ws.close(4000, message)
    }
  }

  private async join(peer: Peer, token: unknown): Promise<void> {
    let claims: { identity: string; name: string; room: string }
    try {
      if (typeof token !== 'string' || !token) throw new Error('token missing')
      const c = await this.verifier.verify(token)
      if (!c.video?.roomJoin || !c.video.room || !c.sub) throw new Error('token grants no room join')
      claims = { identity: c.sub, name: c.name ?? c.sub, room: c.video.room }
    } catch (e) {
      return this.refuse(peer, `invalid token: ${e instanceof Error ? e.message : String(e)}`, true)
    }
    const { identity, name, room } = claims
    if (peer.gone) return
    let members = this.rooms.get(room)
    if (!members) this.rooms.set(room, (members = new Map()))
    // The same identity again (a reconnect) takes the place of the older socket.
    const stale = members.get(identity)
    if (stale) {
      this.drop(stale)
      stale.ws.close(4001, 'replaced')
    }
    const existing = this.participants(room)
    peer.room = room
    peer.p = { identity, name, tracks: [] }
    members.set(identity, peer)
    peer.send({ type: 'joined', self: { identity, name }, participants: existing })
    this.others(peer, { type: 'participant_joined', participant: peer.p })
    this.opts.hooks?.joined?.(room, peer.p)
  }

  private others(peer: Peer, msg: unknown): void {
    for (const other of this.rooms.get(peer.room)?.values() ?? []) if (other !== peer) other.send(msg)
  }

  private drop(peer: Peer): void {
    peer.gone = true
    this.peers.delete(peer)
    const members = this.rooms.get(peer.room)
    if (!peer.p || members?.get(peer.p.identity) !== peer) return
    members.delete(peer.p.identity)
    if (!members.size) this.rooms.delete(peer.room)
    this.others(peer, { type: 'participant_left', identity: peer.p.identity })
    this.opts.hooks?.left?.(peer.room, peer.p)
  }

  close(): void {
    clearInterval(this.pinger)
    for (const peer of this.peers) peer.ws.terminate()
    this.peers.clear()
    this.rooms.clear()
    this.wss.close()
  }
}

function parseTracks(v: unknown): Track[] | null {
  if (!Array.isArray(v) || v.length > MAX_TRACKS) return null
  const out: Track[] = []
  for (const t of v) {
    if (!isPlainObject(t) || typeof t.sid !== 'string' || !t.sid || t.sid.length > 128) return null
    if (!KINDS.has(t.kind as string) || !SOURCES.has(t.source as string) || typeof t.muted !== 'boolean') return null
    out.push({ sid: t.sid, kind: t.kind as Track['kind'], source: t.source as Track['source'], muted: t.muted })
  }
  return out
}
