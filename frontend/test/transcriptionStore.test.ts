import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { useHuddleRoomStore, type RoomFactory } from '../src/stores/huddleRoom'
import { useTranscriptionStore, type TranscriptionEnv } from '../src/stores/transcription'
import { Emitter, type HuddleRoom, type RoomEvents, type RoomParticipant } from '../src/lib/huddle/room'
import type { AudioTap } from '../src/lib/transcription/engine'
import type { WorkerLike } from '../src/lib/transcription/recognizer'
import type { RealtimeEvent } from '../src/realtime'
import { installFakeHost, type FakeNativeHost } from './helpers'

const INFO = { room_name: 'dalvo-abc', display_name: 'Alice', with_video: false, channel_id: 'c1', label: '#general' }

/** A live audio stream as far as the store looks at one. */
const liveStream = () => ({ getAudioTracks: () => [{ readyState: 'live' }] }) as unknown as MediaStream

class FakeRoom implements HuddleRoom {
  readonly kind = 'devserver' as const
  events = new Emitter<RoomEvents>()
  mic = false
  people: RoomParticipant[] = [this.person('u-bob:dev9', 'Bob', true)]
  person(identity: string, name: string, micOn: boolean): RoomParticipant {
    return {
      identity,
      name,
      isLocal: false,
      micOn,
      cameraOn: false,
      screenOn: false,
      streams: { microphone: liveStream() },
    }
  }
  async connect() {}
  async disconnect() {
    this.events.emit('disconnected', 'left')
  }
  localIdentity() {
    return 'u-alice:dev1'
  }
  participants(): RoomParticipant[] {
    const me: RoomParticipant = {
      identity: 'u-alice:dev1',
      name: 'u-alice:dev1',
      isLocal: true,
      micOn: this.mic,
      cameraOn: false,
      screenOn: false,
      streams: {},
    }
    return [me, ...this.people]
  }
  async setMicrophone(on: boolean) {
    this.mic = on
  }
  async setCamera() {}
  async setScreenShare() {}
  async switchDevice() {}
  async publishData() {}
  on<K extends keyof RoomEvents>(e: K, fn: RoomEvents[K]) {
    return this.events.on(e, fn)
  }
}

class Tap implements AudioTap {
  push: ((s: Float32Array) => void) | null = null
  stopped = false
  constructor(private readonly fail = '') {}
  async start(push: (s: Float32Array) => void) {
    if (this.fail) throw new Error(this.fail)
    this.push = push
  }
  stop() {
    this.stopped = true
  }
  feed(seconds: number) {
    this.push?.(new Float32Array(seconds * 16000))
  }
}

/** A recognition worker that loads (or not) and answers every piece with its length. */
class FakeWorker implements WorkerLike {
  requests: { type: string; payload: any }[] = []
  private fns: ((e: MessageEvent) => void)[] = []
  constructor(private readonly loadError = '') {}
  postMessage(m: any) {
    this.requests.push({ type: m.type, payload: m.payload })
    const reply = (type: string, payload: unknown) =>
      queueMicrotask(() => this.fns.forEach((f) => f({ data: { type, id: m.id, payload } } as MessageEvent)))
    if (m.type === 'load-local')
      reply(this.loadError ? 'error' : 'loaded', this.loadError ? { message: this.loadError } : null)
    else if (m.type === 'transcribe')
      reply('transcribe-result', { text: `heard ${m.payload.audio.length}`, metrics: null })
  }
  addEventListener(type: string, fn: (e: any) => void) {
    if (type === 'message') this.fns.push(fn)
  }
  terminate() {}
}

let host: FakeNativeHost
let room: FakeRoom
let taps: Map<string, Tap>
let socketFns: Map<string, (e: RealtimeEvent) => void>
let worker: FakeWorker
let localFail = ''

async function joined(opts: { installed?: boolean; loadError?: string } = {}) {
  const installed = opts.installed ?? true
  host = installFakeHost({
    'main.App.GetAPIBase': () => 'http://127.0.0.1:9/api/v1',
    'main.App.LoadTokens': () => ({ access_token: 'acc', refresh_token: 'ref' }),
    'main.App.GetCurrentUser': () => ({ id: 'u-alice', display_name: 'Alice' }),
    'main.App.GetHuddleJoinInfo': () => INFO,
    'main.App.GetLiveKitToken': () => ({ token: 'tok', url: 'ws://127.0.0.1:1/huddle-room', transport: 'devserver' }),
    'main.App.LogFromJS': () => null,
    'main.App.CloseHuddleWindow': () => null,
    'main.App.IsParakeetModelInstalled': () => installed,
    'main.App.DownloadParakeetModel': () => new Promise(() => {}),
  })
  setActivePinia(createPinia())
  worker = new FakeWorker(opts.loadError)
  const env: TranscriptionEnv = {
    worker: () => worker,
    remoteTap: (stream) => {
      const t = new Tap()
      const id = room.people.find((p) => p.streams.microphone === stream)!.identity
      taps.set(id, t)
      return t
    },
    localTap: () => {
      const t = new Tap(localFail)
      taps.set('local', t)
      return t
    },
    socket: () => ({
      on: (ev, fn) => {
        socketFns.set(ev, fn)
        return () => socketFns.delete(ev)
      },
      onStatus: () => () => {},
      connect() {},
      close() {},
    }),
  }
  const h = useHuddleRoomStore()
  const t = useTranscriptionStore()
  t.useEnv(env)
  t.start()
  const rooms: RoomFactory = async () => room
  await h.start({ rooms })
  expect(h.phase).toBe('connected')
  return { h, t }
}

beforeEach(() => {
  localStorage.clear()
  vi.useFakeTimers()
  room = new FakeRoom()
  taps = new Map()
  socketFns = new Map()
  localFail = ''
})
afterEach(() => {
  useTranscriptionStore().stop()
  useHuddleRoomStore().stop()
  vi.useRealTimers()
})

describe('huddle transcription', () => {
  it('enabling downloads a missing model with progress, loads it locally and taps everyone', async () => {
    const { t } = await joined({ installed: false })
    const on = t.enable()
    await vi.waitFor(() => expect(host.names()).toContain('main.App.DownloadParakeetModel'))
    expect(t.recognition).toBe('preparing')
    host.emit('parakeet:download-progress', {
      file: 'encoder-model.int8.onnx',
      percent: 40,
      bytesDownloaded: 1,
      totalBytes: 2,
    })
    expect(worker.requests).toEqual([])
    host.emit('parakeet:download-complete', null)
    await on
    expect(worker.requests[0]).toEqual({ type: 'load-local', payload: { baseUrl: '/models/parakeet' } })
    expect(t.recognition).toBe('running')
    expect([...taps.keys()].sort()).toEqual(['local', 'u-bob:dev9'])

    taps.get('u-bob:dev9')!.feed(1)
    await vi.advanceTimersByTimeAsync(2000)
    await vi.advanceTimersByTimeAsync(500)
    expect(t.segments.map((s) => [s.name, s.text])).toEqual([['Bob', 'heard 16000']])
    expect(t.captions).toHaveLength(1)
    // A second enable changes nothing.
    await t.enable()
    expect(worker.requests.filter((r) => r.type === 'load-local')).toHaveLength(1)
  })

  it('a model that fails to load says so and taps nothing', async () => {
    const { t } = await joined({ loadError: 'failed to load encoder-model.int8.onnx: not a model' })
    await t.enable()
    expect(t.recognition).toBe('failed')
    expect(t.error).toMatch(/^failed to load encoder-model.int8.onnx: not a model$/i)
    expect(taps.size).toBe(0)
    expect(t.segments).toEqual([])
  })

  it('follows mute states, taps a late joiner, flushes one who leaves, and forgets all on leaving', async () => {
    room.people = [room.person('u-bob:dev9', 'Bob', false)]
    const { h, t } = await joined()
    await t.enable()
    const bob = taps.get('u-bob:dev9')!
    bob.feed(3)
    await vi.advanceTimersByTimeAsync(2000)
    expect(worker.requests.filter((r) => r.type === 'transcribe')).toHaveLength(0)

    // Bob unmutes and Carol joins.
    room.people = [room.person('u-bob:dev9', 'Bob', true), room.person('u-carol:x', 'Carol', true)]
    room.events.emit('participants')
    await vi.advanceTimersByTimeAsync(0)
    expect(taps.has('u-carol:x')).toBe(true)
    taps.get('u-carol:x')!.feed(1.5)
    bob.feed(1)
    // Carol leaves with 1.5 s gathered: transcribed once, then her tap stops.
    room.people = [room.person('u-bob:dev9', 'Bob', true)]
    room.events.emit('participants')
    await vi.advanceTimersByTimeAsync(2500)
    expect(taps.get('u-carol:x')!.stopped).toBe(true)
    expect(t.segments.map((s) => `${s.name}: ${s.text}`).sort()).toEqual(['Bob: heard 16000', 'Carol: heard 24000'])

    await h.leave()
    expect(bob.stopped).toBe(true)
    expect(t.segments).toEqual([])
    expect(t.on).toBe(false)
  })

  it('disabling transcribes what has gathered once and removes the taps', async () => {
    const { t } = await joined()
    await t.enable()
    taps.get('u-bob:dev9')!.feed(1.5)
    await t.disable()
    expect(worker.requests.filter((r) => r.type === 'transcribe').map((r) => r.payload.audio.length)).toEqual([24000])
    expect([...taps.values()].every((x) => x.stopped)).toBe(true)
    expect(t.segments.map((s) => s.text)).toEqual(['heard 24000'])
  })

  it('without any audio source the local state reads so and the others are still tapped', async () => {
    localFail = 'FAILED: no audio source'
    const { t } = await joined()
    await t.enable()
    expect(t.localState).toBe('FAILED: no audio source')
    expect(t.recognition).toBe('running')
    expect(taps.get('u-bob:dev9')!.stopped).toBe(false)
  })

  it('platform transcriptions switch the transcript on, take the chosen translation, and skip other huddles', async () => {
    localStorage.setItem('dalvo_translation_language', 'de')
    const { t } = await joined()
    const fire = socketFns.get('huddle.transcription')!
    const events: [string, Record<string, unknown>][] = [
      [
        'c1',
        {
          text: 'hello',
          participant_identity: 'u-bob:dev9',
          display_name: 'Bob',
          timestamp: 1000,
          source_language: 'en',
          translations: { de: 'hallo' },
        },
      ],
      [
        'c1',
        {
          text: 'guten tag',
          user_id: 'u-carol',
          display_name: 'Carol',
          timestamp: 1001,
          source_language: 'de',
          translations: { en: 'good day' },
        },
      ],
      ['c1', { text: '   ', display_name: 'Nobody', timestamp: 1002 }],
      ['other', { text: 'elsewhere', display_name: 'Dave', timestamp: 1003 }],
      ['c1', { text: 'no speaker', timestamp: 1004, source_language: 'en', translations: {} }],
    ]
    expect(t.on).toBe(false)
    for (const [channel_id, data] of events) fire({ type: 'huddle.transcription', channel_id, data } as RealtimeEvent)
    expect(t.on).toBe(true)
    expect(t.recognition).toBe('idle')
    expect(t.segments.map((s) => [s.speaker, s.name, s.text, s.time])).toEqual([
      ['server:u-bob:dev9', 'Bob', 'hallo', 1000_000],
      ['server:u-carol', 'Carol', 'guten tag', 1001_000],
      ['server:unknown', 'Unknown', 'no speaker', 1004_000],
    ])
  })

  it('starts by itself on joining when automatic start is set', async () => {
    localStorage.setItem('dalvo_transcription_auto_enable', 'true')
    const { t } = await joined()
    await vi.waitFor(() => expect(t.recognition).toBe('running'))
    expect(worker.requests[0].type).toBe('load-local')
  })
})
