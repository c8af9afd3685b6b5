// The development server's room: participants and their tracks are announced over one socket,
// media flows in a mesh of WebRTC connections between the pages (negotiated over the socket's
// signal messages, the polite side giving way on collisions) and data is relayed by the socket.
import {
  Emitter,
  withTimeout,
  type ConnectOptions,
  type DeviceChoice,
  type HuddleRoom,
  type PublishOptions,
  type RoomEvents,
  type RoomParticipant,
  type TrackSource,
} from './room'
import { SpeakerMeter } from './speakers'

interface TrackInfo {
  sid: string
  kind: 'audio' | 'video'
  source: TrackSource
  muted: boolean
}

interface Remote {
  identity: string
  name: string
  tracks: TrackInfo[]
  /** Incoming streams by their id (the sender's stream per source). */
  streams: Map<string, MediaStream>
  pc: RTCPeerConnection | null
  polite: boolean
  makingOffer: boolean
  ignoreOffer: boolean
  pendingCandidates: RTCIceCandidateInit[]
}

interface Local {
  stream: MediaStream
  track: MediaStreamTrack
  muted: boolean
}

type Msg = { type?: unknown; [k: string]: unknown }

const SOURCES: TrackSource[] = ['microphone', 'camera', 'screen_share']

export interface DevRoomDeps {
  socket?: (url: string) => WebSocket
  media?: MediaDevices
  peer?: (cfg: RTCConfiguration) => RTCPeerConnection
}

export class DevRoom implements HuddleRoom {
  readonly kind = 'devserver' as const
  private ws: WebSocket | null = null
  private self = { identity: '', name: '' }
  private remotes = new Map<string, Remote>()
  private local = new Map<TrackSource, Local>()
  private devices: DeviceChoice = {}
  private events = new Emitter<RoomEvents>()
  private meter: SpeakerMeter
  private closed = false

  constructor(private deps: DevRoomDeps = {}) {
    this.meter = new SpeakerMeter((ids) => this.events.emit('speakers', ids))
  }

  on<K extends keyof RoomEvents>(event: K, fn: RoomEvents[K]): () => void {
    return this.events.on(event, fn)
  }

  localIdentity(): string {
    return this.self.identity
  }

  connect(url: string, token: string, opts: ConnectOptions): Promise<void> {
    const attempt = new Promise<void>((resolve, reject) => {
      const ws = this.deps.socket ? this.deps.socket(url) : new WebSocket(url)
      this.ws = ws
      let joined = false
      ws.onopen = () => ws.send(JSON.stringify({ type: 'join', token }))
      ws.onerror = () => {
        if (!joined) reject(new Error('Could not reach the huddle room'))
      }
      ws.onclose = (e) => {
        if (!joined) reject(new Error(e.reason || 'The huddle room closed the connection'))
        else this.gone(e.reason || 'connection closed')
      }
      ws.onmessage = (e) => {
        let m: Msg
        try {
          m = JSON.parse(String(e.data)) as Msg
        } catch {
          console.warn('[huddle] room sent something that is no JSON')
          return
        }
        if (m.type === 'joined' && !joined) {
          joined = true
          this.onJoined(m)
          resolve()
        } else if (m.type === 'error' && !joined) {
          reject(new Error(typeof m.message === 'string' ? m.message : 'The huddle room refused to join'))
        } else if (joined) {
          this.onMessage(m)
        }
      }
    })
    return withTimeout(attempt, opts.timeoutMs, 'Connection to the huddle room timed out', () => this.ws?.close())
  }

  async disconnect(): Promise<void> {
    if (this.closed) return
    try {
      if (this.ws?.readyState === WebSocket.OPEN) this.ws.send(JSON.stringify({ type: 'leave' }))
    } catch {
      // already gone
    }
    this.ws?.close()
    this.gone('left')
  }

  participants(): RoomParticipant[] {
    const me: RoomParticipant = {
      identity: this.self.identity,
      name: this.self.name,
      isLocal: true,
      micOn: this.isOn('microphone'),
      cameraOn: this.isOn('camera'),
      screenOn: this.isOn('screen_share'),
      streams: {},
    }
    for (const s of SOURCES) {
      const l = this.local.get(s)
      if (l && s !== 'microphone') me.streams[s] = l.stream
    }
    const out = [me]
    for (const r of this.remotes.values()) {
      const p: RoomParticipant = {
        identity: r.identity,
        name: r.name,
        isLocal: false,
        micOn: false,
        cameraOn: false,
        screenOn: false,
        streams: {},
      }
      for (const t of r.tracks) {
        const on = !t.muted
        if (t.source === 'microphone') p.micOn = on
        if (t.source === 'camera') p.cameraOn = on
        if (t.source === 'screen_share') p.screenOn = on
        const stream = r.streams.get(t.sid)
        if (stream && on) p.streams[t.source] = stream
        else if (stream && t.source === 'microphone') p.streams.microphone = stream
      }
      out.push(p)
    }
    return out
  }

  async setMicrophone(on: boolean): Promise<void> {
    const l = this.local.get('microphone')
    if (l) {
      l.muted = !on
      l.track.enabled = on
      this.announce()
      return
    }
    if (on) await this.start('microphone')
  }

  async setCamera(on: boolean): Promise<void> {
    if (on) await this.start('camera')
    else this.stop('camera')
  }

  async setScreenShare(on: boolean): Promise<void> {
    if (on) await this.start('screen_share')
    else this.stop('screen_share')
  }

  async switchDevice(kind: keyof DeviceChoice, deviceId: string): Promise<void> {
    this.devices[kind] = deviceId
    const source: TrackSource | null = kind === 'audioinput' ? 'microphone' : kind === 'videoinput' ? 'camera' : null
    if (!source || !this.local.has(source)) return
    const old = this.local.get(source)!
    const track = await this.capture(source)
    track.enabled = !old.muted
    for (const r of this.remotes.values()) {
      const sender = r.pc?.getSenders().find((s) => s.track === old.track)
      await sender?.replaceTrack(track)
    }
    old.stream.removeTrack(old.track)
    old.track.stop()
    old.stream.addTrack(track)
    old.track = track
    if (source === 'microphone') this.meter.watch(this.self.identity, old.stream)
    this.events.emit('participants')
  }

  async publishData(payload: string, opts: PublishOptions = {}): Promise<void> {
    if (!this.ws || this.ws.readyState !== WebSocket.OPEN) throw new Error('not connected to the huddle room')
    const m: Msg = { type: 'data', payload }
    if (opts.topic) m.topic = opts.topic
    if (opts.to?.length) m.to = opts.to
    this.ws.send(JSON.stringify(m))
  }

  private isOn(s: TrackSource): boolean {
    const l = this.local.get(s)
    return !!l && !l.muted
  }

  private send(m: Msg): void {
    if (this.ws?.readyState === WebSocket.OPEN) this.ws.send(JSON.stringify(m))
  }

  private announce(): void {
    const tracks: TrackInfo[] = []
    for (const [source, l] of this.local) {
      tracks.push({ sid: l.stream.id, kind: source === 'microphone' ? 'audio' : 'video', source, muted: l.muted })
    }
    this.send({ type: 'tracks', tracks })
    this.events.emit('participants')
  }

  private async capture(source: TrackSource): Promise<MediaStreamTrack> {
    const media = this.deps.media ?? navigator.mediaDevices
    if (source === 'screen_share') {
      const s = await media.getDisplayMedia({ video: { frameRate: { max: 15 } }, audio: false })
      return s.getVideoTracks()[0]
    }
    const id = source === 'microphone' ? this.devices.audioinput : this.devices.videoinput
    const constraints: MediaStreamConstraints =
      source === 'microphone'
        ? { audio: id ? { deviceId: { exact: id } } : true }
        : { video: { width: 1280, height: 720, ...(id ? { deviceId: { exact: id } } : {}) } }
    const s = await media.getUserMedia(constraints)
    return source === 'microphone' ? s.getAudioTracks()[0] : s.getVideoTracks()[0]
  }

  private async start(source: TrackSource): Promise<void> {
    if (this.local.has(source)) return
    const track = await this.capture(source)
    if (this.closed) {
      track.stop()
      return
    }
    const stream = new MediaStream([track])
    this.local.set(source, { stream, track, muted: false })
    // A screen share ended from the browser's own bar stops here too.
    track.addEventListener('ended', () => {
      if (this.local.get(source)?.track === track) this.stop(source)
    })
    if (source === 'microphone') this.meter.watch(this.self.identity, stream)
    for (const r of this.remotes.values()) r.pc?.addTrack(track, stream)
    this.announce()
  }

  private stop(source: TrackSource): void {
    const l = this.local.get(source)
    if (!l) return
    this.local.delete(source)
    for (const r of this.remotes.values()) {
      const sender = r.pc?.getSenders().find((s) => s.track === l.track)
      if (sender) r.pc!.removeTrack(sender)
    }
    l.track.stop()
    if (source === 'microphone') this.meter.unwatch(this.self.identity)
    this.announce()
  }

  private onJoined(m: Msg): void {
    const self = (m.self ?? {}) as { identity?: unknown; name?: unknown }
    this.self = { identity: String(self.identity ?? ''), name: String(self.name ?? '') }
    if (Array.isArray(m.participants)) for (const p of m.participants) this.addRemote(p)
    this.events.emit('participants')
  }

  private addRemote(p: unknown): Remote | null {
    const o = (p ?? {}) as { identity?: unknown; name?: unknown; tracks?: unknown }
    if (typeof o.identity !== 'string' || !o.identity || o.identity === this.self.identity) return null
    let r = this.remotes.get(o.identity)
    if (!r) {
      r = {
        identity: o.identity,
        name: typeof o.name === 'string' ? o.name : o.identity,
        tracks: [],
        streams: new Map(),
        pc: null,
        polite: this.self.identity < o.identity,
        makingOffer: false,
        ignoreOffer: false,
        pendingCandidates: [],
      }
      this.remotes.set(r.identity, r)
      this.openPeer(r)
    }
    r.tracks = tracksOf(o.tracks)
    return r
  }

  private openPeer(r: Remote): void {
    const cfg: RTCConfiguration = { iceServers: [] }
    const pc = this.deps.peer ? this.deps.peer(cfg) : new RTCPeerConnection(cfg)
    r.pc = pc
    pc.onnegotiationneeded = async () => {
      try {
        r.makingOffer = true
        await pc.setLocalDescription()
        this.send({ type: 'signal', to: r.identity, data: { description: pc.localDescription?.toJSON() } })
      } catch (e) {
        console.warn('[huddle] offer failed:', e)
      } finally {
        r.makingOffer = false
      }
    }
    pc.onicecandidate = (e) => {
      if (e.candidate) this.send({ type: 'signal', to: r.identity, data: { candidate: e.candidate.toJSON() } })
    }
    pc.ontrack = (e) => {
      const stream = e.streams[0] ?? new MediaStream([e.track])
      r.streams.set(stream.id, stream)
      if (e.track.kind === 'audio') this.meter.watch(r.identity, stream)
      const changed = () => this.events.emit('participants')
      stream.onremovetrack = changed
      e.track.onunmute = changed
      changed()
    }
    for (const l of this.local.values()) pc.addTrack(l.track, l.stream)
  }

  private async onSignal(from: string, data: unknown): Promise<void> {
    const r = this.remotes.get(from)
    const pc = r?.pc
    if (!r || !pc || typeof data !== 'object' || data === null) return
    const d = data as { description?: RTCSessionDescriptionInit; candidate?: RTCIceCandidateInit }
    try {
      if (d.description) {
        const offer = d.description.type === 'offer'
        const collision = offer && (r.makingOffer || pc.signalingState !== 'stable')
        r.ignoreOffer = !r.polite && collision
        if (r.ignoreOffer) return
        await pc.setRemoteDescription(d.description)
        for (const c of r.pendingCandidates.splice(0)) await pc.addIceCandidate(c).catch(() => {})
        if (offer) {
          await pc.setLocalDescription()
          this.send({ type: 'signal', to: from, data: { description: pc.localDescription?.toJSON() } })
        }
      } else if (d.candidate) {
        if (!pc.remoteDescription) r.pendingCandidates.push(d.candidate)
        else
          await pc.addIceCandidate(d.candidate).catch((e) => {
            if (!r.ignoreOffer) throw e
          })
      }
    } catch (e) {
      console.warn('[huddle] signalling with', from, 'failed:', e)
    }
  }

  private onMessage(m: Msg): void {
    switch (m.type) {
      case 'participant_joined':
        this.addRemote(m.participant)
        this.events.emit('participants')
        break
      case 'participant_left': {
        const r = typeof m.identity === 'string' ? this.remotes.get(m.identity) : undefined
        if (r) {
          r.pc?.close()
          this.meter.unwatch(r.identity)
          this.remotes.delete(r.identity)
          this.events.emit('participants')
        }
        break
      }
      case 'tracks': {
        const r = typeof m.identity === 'string' ? this.remotes.get(m.identity) : undefined
        if (r) {
          r.tracks = tracksOf(m.tracks)
          this.events.emit('participants')
        }
        break
      }
      case 'signal':
        if (typeof m.from === 'string') void this.onSignal(m.from, m.data)
        break
      case 'data':
        if (typeof m.payload === 'string') {
          this.events.emit('data', m.payload, typeof m.from === 'string' ? m.from : '', m.topic as string | undefined)
        }
        break
    }
  }

  private gone(reason: string): void {
    if (this.closed) return
    this.closed = true
    for (const r of this.remotes.values()) r.pc?.close()
    this.remotes.clear()
    for (const l of this.local.values()) l.track.stop()
    this.local.clear()
    this.meter.close()
    this.events.emit('disconnected', reason)
  }
}

function tracksOf(v: unknown): TrackInfo[] {
  if (!Array.isArray(v)) return []
  const out: TrackInfo[] = []
  for (const t of v) {
    const o = (t ?? {}) as Record<string, unknown>
    if (typeof o.sid !== 'string' || !SOURCES.includes(o.source as TrackSource)) continue
    out.push({
      sid: o.sid,
      kind: o.kind === 'audio' ? 'audio' : 'video',
      source: o.source as TrackSource,
      muted: o.muted === true,
    })
  }
  return out
}
