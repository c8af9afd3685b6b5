import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { ACTIVE_KEY, useHuddleRoomStore, type RoomFactory } from '../src/stores/huddleRoom'
import { Emitter, type HuddleRoom, type RoomEvents, type RoomParticipant } from '../src/lib/huddle/room'
import { LiveKitRoom } from '../src/lib/huddle/livekitRoom'
import { installFakeHost, type FakeNativeHost } from './helpers'

const INFO = { room_name: 'dalvo-abc', display_name: 'Alice', with_video: false, channel_id: 'c1', label: '#general' }

/** A room that connects when told to, records what it was asked, and can drop. */
class FakeRoom implements HuddleRoom {
  readonly kind = 'devserver' as const
  events = new Emitter<RoomEvents>()
  connected: { url: string; token: string; timeoutMs: number } | null = null
  sent: { payload: string; to?: string[] }[] = []
  mic = false
  constructor(public answer: () => Promise<void> = async () => {}) {}
  async connect(url: string, token: string, opts: { timeoutMs: number }) {
    this.connected = { url, token, timeoutMs: opts.timeoutMs }
    await this.answer()
  }
  async disconnect() {
    this.events.emit('disconnected', 'left')
  }
  localIdentity() {
    return 'u-alice:dev1'
  }
  participants(): RoomParticipant[] {
    const p = (identity: string, isLocal: boolean): RoomParticipant => ({
      identity,
      name: identity,
      isLocal,
      micOn: isLocal && this.mic,
      cameraOn: false,
      screenOn: false,
      streams: {},
    })
    return [p('u-alice:dev1', true), p('u-bob:dev9', false)]
  }
  async setMicrophone(on: boolean) {
    this.mic = on
  }
  async setCamera() {}
  async setScreenShare() {}
  async switchDevice() {}
  async publishData(payload: string, opts: { to?: string[] } = {}) {
    this.sent.push({ payload, to: opts.to })
  }
  on<K extends keyof RoomEvents>(e: K, fn: RoomEvents[K]) {
    return this.events.on(e, fn)
  }
}

let host: FakeNativeHost
let room: FakeRoom
let kinds: string[]
let current: ReturnType<typeof useHuddleRoomStore> | null = null

function setup(handlers: Record<string, (...a: any[]) => unknown> = {}, access = 'acc-1') {
  host = installFakeHost({
    'main.App.GetAPIBase': () => 'http://127.0.0.1:9/api/v1',
    'main.App.LoadTokens': () => (access ? { access_token: access, refresh_token: 'ref-1' } : null),
    'main.App.GetCurrentUser': () => ({ id: 'u-alice', display_name: 'Alice' }),
    'main.App.GetHuddleJoinInfo': () => INFO,
    'main.App.GetLiveKitToken': () => ({ token: 'tok', url: 'ws://127.0.0.1:1/huddle-room', transport: 'devserver' }),
    'main.App.LogFromJS': () => null,
    'main.App.CloseHuddleWindow': () => null,
    ...handlers,
  })
  setActivePinia(createPinia())
  const factory: RoomFactory = async (kind) => {
    kinds.push(kind)
    return room
  }
  current = useHuddleRoomStore()
  return { store: current, factory }
}

beforeEach(() => {
  localStorage.clear()
  room = new FakeRoom()
  kinds = []
})
afterEach(() => {
  // Each page's broadcast listener goes with it.
  current?.stop()
  current = null
  vi.useRealTimers()
})

describe('huddle window page', () => {
  it('joins in order: session, join info, media token, room with the 15 s limit; marks and clears the running huddle', async () => {
    const { store, factory } = setup()
    await store.start({ rooms: factory })
    const order = host.names().filter((n) => !/LogFromJS|GetCurrentUser/.test(n))
    expect(order).toEqual([
      'main.App.GetAPIBase',
      'main.App.LoadTokens',
      'main.App.GetHuddleJoinInfo',
      'main.App.GetLiveKitToken',
    ])
    expect(host.calls.find((c) => c.name === 'main.App.GetLiveKitToken')!.args).toEqual([
      'acc-1',
      'dalvo-abc',
      'Alice',
      'c1',
    ])
    expect(kinds).toEqual(['devserver'])
    expect(room.connected).toEqual({ url: 'ws://127.0.0.1:1/huddle-room', token: 'tok', timeoutMs: 15000 })
    expect(store.phase).toBe('connected')
    expect(store.header).toBe('Huddle · #general')
    expect(store.micOn).toBe(true)
    expect(JSON.parse(localStorage.getItem(ACTIVE_KEY)!)).toEqual({ channelId: 'c1', roomLabel: '#general' })
    expect(JSON.parse(room.sent[0].payload)).toEqual({ type: 'sharepad', action: 'request-sync' })

    // The room ends on its own: the page closes its window.
    room.events.emit('disconnected', 'server went away')
    expect(store.phase).toBe('ended')
    expect(localStorage.getItem(ACTIVE_KEY)).toBeNull()
    await vi.waitFor(() => expect(host.names()).toContain('main.App.CloseHuddleWindow'))
  })

  it('waits without join information, then joins once from the broadcast even when told twice', async () => {
    const { store, factory } = setup({ 'main.App.GetHuddleJoinInfo': () => null })
    let release!: () => void
    room = new FakeRoom(() => new Promise<void>((r) => (release = r)))
    await store.start({ rooms: factory })
    expect(store.phase).toBe('waiting')
    const main = new BroadcastChannel('dalvo-huddle')
    const payload = { roomName: 'dalvo-abc', displayName: 'Alice', withVideo: false, channelId: 'c1', label: '' }
    main.postMessage({ type: 'join-huddle', payload })
    await vi.waitFor(() => expect(store.phase).toBe('connecting'))
    main.postMessage({ type: 'join-huddle', payload })
    await new Promise((r) => setTimeout(r, 20))
    release()
    await vi.waitFor(() => expect(store.phase).toBe('connected'))
    expect(host.names().filter((n) => n === 'main.App.GetLiveKitToken')).toHaveLength(1)
    expect(store.header).toBe('Huddle')
    main.close()
  })

  const failures: [string, Record<string, (...a: any[]) => unknown>, string, string][] = [
    ['no access token', {}, '', 'Not authenticated — please log in first'],
    [
      'a failed token call',
      { 'main.App.GetLiveKitToken': () => Promise.reject(new Error('failed to get LiveKit token: 502')) },
      'acc',
      'Failed to get call token: failed to get LiveKit token: 502',
    ],
    [
      'a reply without address',
      { 'main.App.GetLiveKitToken': () => ({ token: 'tok' }) },
      'acc',
      'The media server address (LiveKit URL) is not configured',
    ],
  ]
  it.each(failures)('fails clearly on %s, without touching a room', async (_n, handlers, access, message) => {
    const { store, factory } = setup(handlers, access)
    await store.start({ rooms: factory })
    expect(store.phase).toBe('failed')
    expect(store.error).toBe(message)
    expect(kinds).toEqual([])
    expect(localStorage.getItem(ACTIVE_KEY)).toBeNull()
  })

  const refused: [string, string][] = [
    ['Connection to the huddle room timed out', 'Connection to LiveKit timed out (15s)'],
    [
      'could not establish signal connection: Failed to fetch',
      'Could not connect to the media server: could not establish signal connection: Failed to fetch',
    ],
  ]
  it.each(refused)('a room that fails with "%s" shows "%s" and is let go', async (thrown, shown) => {
    const { store, factory } = setup()
    room = new FakeRoom(() => Promise.reject(new Error(thrown)))
    const gone = vi.spyOn(room, 'disconnect')
    await store.start({ rooms: factory })
    expect([store.phase, store.error]).toEqual(['failed', shown])
    expect(gone).toHaveBeenCalled()
    expect(localStorage.getItem(ACTIVE_KEY)).toBeNull()
  })

  it('Leave saves the answered polls, leaves the room and closes the window', async () => {
    const fetches: { url: string; body: unknown }[] = []
    vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
      fetches.push({ url, body: JSON.parse(String(init.body)) })
      return new Response(JSON.stringify({ data: { id: 'a1' } }), { status: 200 })
    })
    const { store, factory } = setup({
      'main.App.GetLiveKitToken': () => ({ token: 't', url: 'ws://x', transport: 'devserver', session_id: 'S/1' }),
    })
    await store.start({ rooms: factory })
    store.padActivate('open')
    store.addWidget({ type: 'poll', question: 'Q', options: [{ label: 'a' }], mode: 'choice', textResponses: [] }, 'p1')
    store.addWidget(
      { type: 'poll', question: 'Unanswered', options: [{ label: 'a' }], mode: 'choice', textResponses: [] },
      'p2',
    )
    store.vote('p1', 0)
    await store.leave()
    expect(fetches.map((f) => f.url)).toEqual(['http://127.0.0.1:9/api/v1/realtime/huddles/S%2F1/artifacts/create'])
    expect(fetches[0].body).toMatchObject({ artifact_type: 'poll' })
    expect(JSON.parse((fetches[0].body as { content: string }).content)).toMatchObject({ pollId: 'p1', totalVotes: 1 })
    expect(store.phase).toBe('ended')
    expect(host.names()).toContain('main.App.CloseHuddleWindow')
    vi.unstubAllGlobals()
  })

  it('a chat line seen over the room and then loaded from the platform shows once', async () => {
    vi.stubGlobal(
      'fetch',
      async () =>
        new Response(
          JSON.stringify({
            data: [
              {
                id: 'm1',
                content: 'Hello from Bob',
                sender_id: 'u-bob',
                sender_name: 'Bob',
                created: '2026-01-01T00:00:00Z',
              },
              {
                id: 'm2',
                content: 'Another line',
                sender_id: 'u-bob',
                sender_name: 'Bob',
                created: '2026-01-01T00:00:00Z',
              },
            ],
          }),
          { status: 200 },
        ),
    )
    const { store, factory } = setup({
      'main.App.GetLiveKitToken': () => ({ token: 't', url: 'ws://x', transport: 'devserver', session_id: 'S1' }),
    })
    await store.start({ rooms: factory })
    const line = {
      type: 'huddle_chat',
      senderId: 'u-bob:dev9',
      senderName: 'Bob',
      content: 'Hello from Bob',
      timestamp: 1,
    }
    room.events.emit('data', JSON.stringify(line), 'u-bob:dev9')
    await store.openChat(true)
    await store.openChat(true)
    expect(store.data.chat.map((l) => [l.content, l.id])).toEqual([
      ['Hello from Bob', 'm1'],
      ['Another line', 'm2'],
    ])
    vi.unstubAllGlobals()
  })

  it('a participant who joins later gets the pad from its administrator and the music from its controller, alone', async () => {
    const { store, factory } = setup()
    const people = room.participants.bind(room)
    let late = false
    room.participants = () => (late ? [...people(), { ...people()[1], identity: 'u-carol:d' }] : people())
    await store.start({ rooms: factory })
    store.padActivate('open')
    store.musicStart(0)
    room.sent = []
    late = true
    room.events.emit('participants')
    const sent = room.sent.map((s) => [JSON.parse(s.payload).type, JSON.parse(s.payload).action, s.to])
    expect(sent).toEqual([
      ['sharepad', 'state-sync', ['u-carol:d']],
      ['musak', 'state-sync', ['u-carol:d']],
    ])
  })
})

describe('media server room', () => {
  it('gives up after the time-out with the clear message and stops the attempt', async () => {
    vi.useFakeTimers()
    const disconnect = vi.fn(async () => {})
    class Room {
      localParticipant = { identity: '' }
      remoteParticipants = new Map()
      on() {
        return this
      }
      connect = () => new Promise<void>(() => {})
      disconnect = disconnect
    }
    const lib = {
      Room,
      RoomEvent: {},
      VideoPresets: { h720: { resolution: {} }, h180: {}, h360: {} },
      Track: { Source: {} },
    }
    const r = new LiveKitRoom(async () => lib as never)
    const p = r.connect('ws://127.0.0.1:1', 'tok', { timeoutMs: 15000 })
    const seen = p.catch((e: Error) => e.message)
    await vi.advanceTimersByTimeAsync(14_999)
    expect(disconnect).not.toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(1)
    expect(await seen).toBe('Connection to LiveKit timed out (15s)')
    expect(disconnect).toHaveBeenCalled()
  })
})
