// Huddles: sessions per channel room with their participants, chat lines, artifacts and event log, the
// media-token route, and the simulator's own room (huddleRoom.ts) that the tokens open by default.
// A session starts with the first token for a room and ends when its last participant leaves.
import type { IncomingMessage } from 'node:http'
import type { Duplex } from 'node:stream'
import { AccessToken } from 'livekit-server-sdk'
import type { App } from '../app.ts'
import type { ApiRouter, Ctx } from '../context.ts'
import { badRequest, conflict, forbidden, notFound, objectBody, str } from '../http.ts'
import { HuddleRoomHub, type Participant } from '../huddleRoom.ts'
import type { ChannelRec, UserRec } from '../store.ts'
import { isPlainObject, randomToken } from '../util.ts'

export interface HuddleParticipant {
  user_id: string
  display_name: string
  identity: string
  joined_at: string
  left_at: string | null
}

export interface HuddleSession {
  id: string
  channel_id: string
  workspace_id: string
  room_name: string
  started_by: string
  started_by_name: string
  started_at: string
  ended_at: string | null
  status: 'active' | 'ended'
  participants: HuddleParticipant[]
  has_video: boolean
  recording: boolean
}

export interface HuddleMessage {
  id: string
  session_id: string
  sender_id: string
  sender_name: string
  content: string
  message_type: string
  metadata: unknown
  created: string
}

export interface HuddleArtifact {
  id: string
  session_id: string
  artifact_type: string
  title: string
  content: string
  url: string | null
  created_by: string
  created_by_name: string
  created: string
}

export interface HuddleEvent {
  id: string
  session_id: string
  event_type: 'started' | 'joined' | 'left' | 'ended' | 'recording_started' | 'recording_stopped' | 'artifact'
  user_id: string | null
  display_name: string | null
  data: Record<string, unknown>
  created: string
}

// A session whose token nobody used (say, the room is served elsewhere) ends after this long.
const UNUSED_SESSION_MS = 60_000
const TOKEN_TTL = '6h'
const MAX_ARTIFACT_CHARS = 500_000

export class Huddles {
  // The media keys of this run: generated, never written anywhere.
  readonly apiKey = `devserver-${randomToken(6)}`
  readonly apiSecret = randomToken(32)
  readonly room: HuddleRoomHub
  transport: { mode: 'devserver' } | { mode: 'livekit'; url: string } = { mode: 'devserver' }
  sessions: HuddleSession[] = []
  messages: HuddleMessage[] = []
  artifacts: HuddleArtifact[] = []
  events: HuddleEvent[] = []
  /** Which channel a room belongs to, fixed by its first token. */
  private roomChannel = new Map<string, string>()
  private unused = new Map<string, NodeJS.Timeout>()

  constructor(
    private app: App,
    pingIntervalMs?: number,
  ) {
    this.room = new HuddleRoomHub({
      apiKey: this.apiKey,
      apiSecret: this.apiSecret,
      pingIntervalMs,
      hooks: {
        joined: (room, p) => this.joined(room, p),
        left: (room, p) => this.left(room, p),
        tracks: (room, p) => {
          const s = this.active(room)
          if (s && !s.has_video && p.tracks.some((t) => t.kind === 'video')) s.has_video = true
        },
      },
    })
  }

  active(room: string): HuddleSession | undefined {
    return this.sessions.find((s) => s.room_name === room && s.status === 'active')
  }

  /** Every user who may read the channel hears of its huddles, whether or not they opened it. */
  private audience(channel: ChannelRec): string[] {
    const ids = new Set(this.app.store.channelMembers(channel.id).map((m) => m.user_id))
    if (channel.type === 'public')
      for (const m of this.app.store.data.workspace_members)
        if (m.workspace_id === channel.workspace_id && m.role !== 'guest') ids.add(m.user_id)
    return [...ids].filter((id) => this.app.canRead(channel, id))
  }

  /** A huddle event to everyone who may read its channel, as `{channel_id, data}`. */
  announce(s: HuddleSession, event: string, data: unknown): void {
    const channel = this.app.store.channel(s.channel_id)
    if (channel) this.app.realtime.toChatUsers(this.audience(channel), event, { channel_id: s.channel_id, data })
  }

  private log(s: HuddleSession, type: HuddleEvent['event_type'], who: UserRec | null, data = {}): void {
    this.events.push({
      id: this.app.store.id(),
      session_id: s.id,
      event_type: type,
      user_id: who?.id ?? null,
      display_name: who?.display_name ?? null,
      data,
      created: this.app.now(),
    })
  }

  channelForRoom(room: string, channelId: string, user: UserRec): ChannelRec {
    let id = channelId || this.roomChannel.get(room)
    if (!id) {
      // The client names rooms after the channel: "dalvo-" and the channel id without hyphens, cut short.
      const stem = room.startsWith('dalvo-') ? room.slice(6) : ''
      id = stem
        ? this.app.store.data.channels.find(
            (c) => c.id.replaceAll('-', '').startsWith(stem) && this.app.canRead(c, user.id),
          )?.id
        : undefined
    }
    if (!id) throw notFound('No channel for that room')
    const channel = this.app.requireChannel(id, user)
    const owner = this.roomChannel.get(room)
    if (owner && owner !== channel.id) throw forbidden('That room belongs to another channel')
    return channel
  }

  start(room: string, channel: ChannelRec, user: UserRec, name: string): HuddleSession {
    this.roomChannel.set(room, channel.id)
    const running = this.active(room)
    if (running) return running
    const s: HuddleSession = {
      id: this.app.store.id(),
      channel_id: channel.id,
      workspace_id: channel.workspace_id,
      room_name: room,
      started_by: user.id,
      started_by_name: name || user.display_name,
      started_at: this.app.now(),
      ended_at: null,
      status: 'active',
      participants: [],
      has_video: false,
      recording: false,
    }
    this.sessions.push(s)
    this.log(s, 'started', user)
    this.announce(s, 'huddle.session_created', s)
    const timer = setTimeout(() => {
      this.unused.delete(s.id)
      if (s.status === 'active' && !s.participants.some((p) => !p.left_at)) this.end(s)
    }, UNUSED_SESSION_MS)
    timer.unref()
    this.unused.set(s.id, timer)
    return s
  }

  private joined(room: string, p: Participant): void {
    const user = this.app.store.user(p.identity.split(':')[0])
    const channelId = this.roomChannel.get(room)
    const channel = channelId ? this.app.store.channel(channelId) : undefined
    if (!user || !channel) return
    const s = this.active(room) ?? this.start(room, channel, user, p.name)
    s.participants.push({
      user_id: user.id,
      display_name: p.name,
      identity: p.identity,
      joined_at: this.app.now(),
      left_at: null,
    })
    this.log(s, 'joined', user, { identity: p.identity })
    this.announce(s, 'huddle.participant_joined', {
      session_id: s.id,
      user_id: user.id,
      display_name: p.name,
      identity: p.identity,
    })
  }

  private left(room: string, p: Participant): void {
    const s = this.active(room)
    const entry = s?.participants.find((e) => e.identity === p.identity && !e.left_at)
    if (!s || !entry) return
    entry.left_at = this.app.now()
    const user = this.app.store.user(entry.user_id) ?? null
    this.log(s, 'left', user, { identity: p.identity })
    this.announce(s, 'huddle.participant_left', { session_id: s.id, user_id: entry.user_id, identity: p.identity })
    if (!s.participants.some((e) => !e.left_at)) this.end(s)
  }

  private end(s: HuddleSession): void {
    if (s.recording) this.stopRecording(s, null)
    s.status = 'ended'
    s.ended_at = this.app.now()
    clearTimeout(this.unused.get(s.id))
    this.unused.delete(s.id)
    this.log(s, 'ended', null)
    this.announce(s, 'huddle.ended', s)
  }

  startRecording(s: HuddleSession, user: UserRec): void {
    if (s.status !== 'active') throw conflict('The huddle has ended')
    if (s.recording) throw conflict('The huddle is already being recorded')
    s.recording = true
    this.log(s, 'recording_started', user)
  }

  stopRecording(s: HuddleSession, user: UserRec | null): HuddleArtifact {
    if (!s.recording) throw conflict('The huddle is not being recorded')
    s.recording = false
    const started = this.events.findLast((e) => e.session_id === s.id && e.event_type === 'recording_started')
    const seconds = started ? Math.round((Date.now() - Date.parse(started.created)) / 1000) : 0
    const url = this.app.saveUpload(`huddle-recording-${s.id}.wav`, 'audio/wav', silentWav(0.5))
    const artifact = this.addArtifact(s, user, {
      artifact_type: 'recording',
      title: `Recording of ${s.started_at.slice(0, 16).replace('T', ' ')}`,
      content: JSON.stringify({ duration_seconds: seconds, mime_type: 'audio/wav' }),
      url,
    })
    this.log(s, 'recording_stopped', user, { artifact_id: artifact.id, duration_seconds: seconds })
    return artifact
  }

  addArtifact(
    s: HuddleSession,
    user: UserRec | null,
    f: { artifact_type: string; title: string; content: string; url?: string },
  ): HuddleArtifact {
    const a: HuddleArtifact = {
      id: this.app.store.id(),
      session_id: s.id,
      artifact_type: f.artifact_type,
      title: f.title,
      content: f.content,
      url: f.url ?? null,
      created_by: user?.id ?? s.started_by,
      created_by_name: user?.display_name ?? s.started_by_name,
      created: this.app.now(),
    }
    this.artifacts.push(a)
    this.log(s, 'artifact', user, { artifact_id: a.id, artifact_type: a.artifact_type })
    return a
  }

  close(): void {
    for (const t of this.unused.values()) clearTimeout(t)
    this.room.close()
  }
}

/** A short mono 8 kHz WAV of silence: the recording's stand-in file. */
function silentWav(seconds: number): Buffer {
  const samples = Math.round(8000 * seconds)
  const b = Buffer.alloc(44 + samples * 2)
  b.write('RIFF', 0, 'latin1')
  b.writeUInt32LE(36 + samples * 2, 4)
  b.write('WAVEfmt ', 8, 'latin1')
  b.writeUInt32LE(16, 16)
  b.writeUInt16LE(1, 20)
  b.writeUInt16LE(1, 22)
  b.writeUInt32LE(8000, 24)
  b.writeUInt32LE(16000, 28)
  b.writeUInt16LE(2, 32)
  b.writeUInt16LE(16, 34)
  b.write('data', 36, 'latin1')
  b.writeUInt32LE(samples * 2, 40)
  return b
}

const services = new WeakMap<App, Huddles>()

export function huddlesOf(app: App): Huddles {
  let h = services.get(app)
  if (!h) services.set(app, (h = new Huddles(app)))
  return h
}

/** The dev switch between the simulator's room and a LiveKit address (for the client's time-out path). */
export function setHuddleTransport(app: App, raw: unknown) {
  const body = objectBody(raw)
  const mode = str(body, 'mode', { required: true })
  const h = huddlesOf(app)
  if (mode === 'devserver') h.transport = { mode: 'devserver' }
  else if (mode === 'livekit') {
    const url = str(body, 'url', { required: true, max: 2000 })
    if (!/^wss?:\/\/[^\s]+$/.test(url)) throw badRequest('url must be a ws:// or wss:// address')
    h.transport = { mode: 'livekit', url }
  } else throw badRequest('mode must be "devserver" or "livekit"')
  return h.transport
}

export function huddleRoomUpgrade(app: App, req: IncomingMessage, socket: Duplex, head: Buffer): void {
  huddlesOf(app).room.handleUpgrade(req, socket, head)
}

function sessionOf(ctx: Ctx): HuddleSession {
  const s = huddlesOf(ctx.app).sessions.find((x) => x.id === ctx.params.id)
  if (!s) throw notFound('Huddle session not found')
  ctx.app.requireChannel(s.channel_id, ctx.user)
  return s
}

const newestFirst = (a: HuddleSession, b: HuddleSession) => b.started_at.localeCompare(a.started_at)

export function registerHuddles(r: ApiRouter): void {
  r.add('POST', '/realtime/livekit/token', async (ctx) => {
    const body = objectBody(await ctx.json())
    const room = str(body, 'room_name', { required: true, max: 200 })
    const name = str(body, 'display_name', { max: 200 }) || ctx.user.display_name
    const device = str(body, 'device_id', { max: 128 }) || 'web'
    const h = huddlesOf(ctx.app)
    const channel = h.channelForRoom(room, str(body, 'channel_id', { max: 200 }), ctx.user)
    const session = h.start(room, channel, ctx.user, name)
    const identity = `${ctx.user.id}:${device}`
    const at = new AccessToken(h.apiKey, h.apiSecret, { identity, name, ttl: TOKEN_TTL })
    at.addGrant({ roomJoin: true, room, canPublish: true, canSubscribe: true, canPublishData: true })
    const token = await at.toJwt()
    const common = { token, room_name: room, identity, session_id: session.id, channel_id: channel.id }
    if (h.transport.mode === 'livekit') return { ...common, url: h.transport.url }
    return { ...common, url: ctx.app.store.origin.replace(/^http/, 'ws') + '/huddle-room', transport: 'devserver' }
  })

  r.add('GET', '/realtime/channels/:id/huddles', (ctx) => {
    const channel = ctx.app.requireChannel(ctx.params.id, ctx.user)
    return huddlesOf(ctx.app)
      .sessions.filter((s) => s.channel_id === channel.id)
      .sort(newestFirst)
  })

  r.add('GET', '/realtime/huddles/mine', (ctx) => {
    const uid = ctx.user.id
    return huddlesOf(ctx.app)
      .sessions.filter((s) => s.started_by === uid || s.participants.some((p) => p.user_id === uid))
      .filter((s) => {
        const c = ctx.app.store.channel(s.channel_id)
        return !!c && ctx.app.canRead(c, uid)
      })
      .sort(newestFirst)
  })

  r.add('GET', '/realtime/huddles/:id', (ctx) => sessionOf(ctx))

  r.add('GET', '/realtime/huddles/:id/messages', (ctx) => {
    const s = sessionOf(ctx)
    return huddlesOf(ctx.app).messages.filter((m) => m.session_id === s.id)
  })

  r.add('POST', '/realtime/huddles/:id/messages/send', async (ctx) => {
    const s = sessionOf(ctx)
    const body = objectBody(await ctx.json())
    const metadata = body.metadata ?? null
    if (metadata !== null && !isPlainObject(metadata))
      throw badRequest('metadata must be an object', 'VALIDATION_ERROR')
    const h = huddlesOf(ctx.app)
    const msg: HuddleMessage = {
      id: ctx.app.store.id(),
      session_id: s.id,
      sender_id: ctx.user.id,
      sender_name: ctx.user.display_name,
      content: str(body, 'content', { required: true, max: 4000 }),
      message_type: str(body, 'message_type', { max: 64 }) || 'text',
      metadata,
      created: ctx.app.now(),
    }
    h.messages.push(msg)
    ctx.app.realtime.broadcast(s.channel_id, 'huddle.chat', { channel_id: s.channel_id, data: msg }, ctx.user.id)
    return msg
  })

  r.add('GET', '/realtime/huddles/:id/artifacts', (ctx) => {
    const s = sessionOf(ctx)
    return huddlesOf(ctx.app).artifacts.filter((a) => a.session_id === s.id)
  })

  r.add('POST', '/realtime/huddles/:id/artifacts/create', async (ctx) => {
    const s = sessionOf(ctx)
    const body = objectBody(await ctx.json())
    const content = typeof body.content === 'string' ? body.content : JSON.stringify(body.content ?? null)
    if (content.length > MAX_ARTIFACT_CHARS) throw badRequest('content is too long', 'VALIDATION_ERROR')
    return huddlesOf(ctx.app).addArtifact(s, ctx.user, {
      artifact_type: str(body, 'artifact_type', { required: true, max: 64 }),
      title: str(body, 'title', { max: 500 }),
      content,
    })
  })

  r.add('GET', '/realtime/huddles/:id/events', (ctx) => {
    const s = sessionOf(ctx)
    return huddlesOf(ctx.app).events.filter((e) => e.session_id === s.id)
  })

  r.add('POST', '/realtime/huddles/:id/recording/start', (ctx) => {
    const s = sessionOf(ctx)
    huddlesOf(ctx.app).startRecording(s, ctx.user)
    return { status: 'recording_started', session_id: s.id }
  })

  r.add('POST', '/realtime/huddles/:id/recording/stop', (ctx) => {
    const s = sessionOf(ctx)
    const artifact = huddlesOf(ctx.app).stopRecording(s, ctx.user)
    return { status: 'recording_stopped', session_id: s.id, artifact }
  })
}
