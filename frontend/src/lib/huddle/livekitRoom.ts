// The platform's media server room, through the LiveKit client library. The library is loaded
// only when a huddle uses it.
import type { Participant, Room, RemoteParticipant, Track } from 'livekit-client'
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

type Lib = typeof import('livekit-client')

export const LIVEKIT_TIMEOUT_MESSAGE = 'Connection to LiveKit timed out (15s)'

export class LiveKitRoom implements HuddleRoom {
  readonly kind = 'livekit' as const
  private lib: Lib | null = null
  private room: Room | null = null
  private events = new Emitter<RoomEvents>()
  private wasConnected = false
  // One stream per track, so views keep their element bound across updates.
  private streams = new WeakMap<MediaStreamTrack, MediaStream>()

  constructor(private load: () => Promise<Lib> = () => import('livekit-client')) {}

  on<K extends keyof RoomEvents>(event: K, fn: RoomEvents[K]): () => void {
    return this.events.on(event, fn)
  }

  localIdentity(): string {
    return this.room?.localParticipant.identity ?? ''
  }

  async connect(url: string, token: string, opts: ConnectOptions): Promise<void> {
    const lib = (this.lib = await this.load())
    const room = new lib.Room({
      adaptiveStream: true,
      dynacast: true,
      videoCaptureDefaults: { resolution: lib.VideoPresets.h720.resolution },
      publishDefaults: {
        simulcast: true,
        videoSimulcastLayers: [lib.VideoPresets.h180, lib.VideoPresets.h360],
        videoCodec: 'vp8',
        screenShareEncoding: { maxBitrate: 1_500_000, maxFramerate: 15 },
      },
    })
    this.room = room
    const E = lib.RoomEvent
    const changed = () => this.events.emit('participants')
    for (const ev of [
      E.ParticipantConnected,
      E.ParticipantDisconnected,
      E.TrackSubscribed,
      E.TrackUnsubscribed,
      E.TrackMuted,
      E.TrackUnmuted,
      E.LocalTrackPublished,
      E.LocalTrackUnpublished,
    ]) {
      room.on(ev, changed)
    }
    room.on(E.ActiveSpeakersChanged, (ps: Participant[]) =>
      this.events.emit(
        'speakers',
        ps.map((p) => p.identity),
      ),
    )
    room.on(E.DataReceived, (payload: Uint8Array, p?: RemoteParticipant, _k?: unknown, topic?: string) => {
      let text: string
      try {
        text = new TextDecoder('utf-8', { fatal: true }).decode(payload)
      } catch {
        console.warn('[huddle] data message that is no UTF-8 text ignored')
        return
      }
      this.events.emit('data', text, p?.identity ?? '', topic)
    })
    room.on(E.Reconnecting, () => this.events.emit('reconnecting', true))
    room.on(E.Reconnected, () => {
      this.events.emit('reconnecting', false)
      this.events.emit('reconnected')
    })
    room.on(E.Disconnected, (reason?: unknown) => {
      if (this.wasConnected) this.events.emit('disconnected', String(reason ?? 'disconnected'))
    })
    // The library's own limits sit past ours, so the user sees one message for a stalled connection.
    const limits = { websocketTimeout: opts.timeoutMs + 5000, peerConnectionTimeout: opts.timeoutMs + 5000 }
    await withTimeout(room.connect(url, token, limits), opts.timeoutMs, LIVEKIT_TIMEOUT_MESSAGE, () => {
      void room.disconnect().catch(() => {})
    })
    this.wasConnected = true
    changed()
  }

  async disconnect(): Promise<void> {
    await this.room?.disconnect()
  }

  participants(): RoomParticipant[] {
    const room = this.room
    const lib = this.lib
    if (!room || !lib) return []
    const S = lib.Track.Source
    const bySource: [TrackSource, Track.Source][] = [
      ['microphone', S.Microphone],
      ['camera', S.Camera],
      ['screen_share', S.ScreenShare],
    ]
    const all: Participant[] = [room.localParticipant, ...room.remoteParticipants.values()]
    return all.map((p) => {
      const out: RoomParticipant = {
        identity: p.identity,
        name: p.name || p.identity,
        isLocal: p === room.localParticipant,
        micOn: p.isMicrophoneEnabled,
        cameraOn: p.isCameraEnabled,
        screenOn: p.isScreenShareEnabled,
        streams: {},
      }
      for (const [ours, theirs] of bySource) {
        const track = p.getTrackPublication(theirs)?.track
        if (track?.mediaStreamTrack && !(out.isLocal && ours === 'microphone')) {
          const mst = track.mediaStreamTrack
          let stream = this.streams.get(mst)
          if (!stream) this.streams.set(mst, (stream = new MediaStream([mst])))
          out.streams[ours] = stream
        }
      }
      return out
    })
  }

  async setMicrophone(on: boolean): Promise<void> {
    await this.room?.localParticipant.setMicrophoneEnabled(on)
  }

  async setCamera(on: boolean): Promise<void> {
    await this.room?.localParticipant.setCameraEnabled(on)
  }

  async setScreenShare(on: boolean): Promise<void> {
    await this.room?.localParticipant.setScreenShareEnabled(on)
  }

  async switchDevice(kind: keyof DeviceChoice, deviceId: string): Promise<void> {
    await this.room?.switchActiveDevice(kind, deviceId)
  }

  async publishData(payload: string, opts: PublishOptions = {}): Promise<void> {
    if (!this.room) throw new Error('not connected to the huddle room')
    await this.room.localParticipant.publishData(new TextEncoder().encode(payload), {
      reliable: true,
      destinationIdentities: opts.to,
      topic: opts.topic,
    })
  }
}
