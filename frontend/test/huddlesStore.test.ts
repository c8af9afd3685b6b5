import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { nextTick } from 'vue'
import {
  ACTIVE_KEY,
  PENDING_KEY,
  RING_MS,
  huddleEnv,
  roomNameFor,
  useHuddlesStore,
  type HuddleJoin,
} from '../src/stores/huddles'
import { useLiveStore } from '../src/stores/live'
import { useSessionStore } from '../src/stores/session'
import { Bridge, useBridge } from '../src/host/bridge'
import { installFakeHost, type FakeNativeHost } from './helpers'

const ME = { id: 'u-me', display_name: 'Alice', email: 'alice@x' }
const CHANNEL = '0f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a'

interface Sound {
  src: string
  volume: number
  loop: boolean
  playing: boolean
}
let sounds: Sound[]
let posted: unknown[]
let pushes: { event: string; payload: Record<string, unknown> }[]
let host: FakeNativeHost
let opened: string[]

function hostHandlers(over: Record<string, (...a: any[]) => unknown> = {}) {
  return {
    'main.App.OpenHuddleWindow': () => null,
    'main.App.IsHuddleWindowOpen': () => true,
    'main.App.FocusHuddleWindow': () => null,
    'main.App.GetChannelHuddles': () => [],
    'main.App.GetMyHuddles': () => [],
    ...over,
  }
}

function setup(over: Record<string, (...a: any[]) => unknown> = {}) {
  host = installFakeHost(hostHandlers(over))
  setActivePinia(createPinia())
  const session = useSessionStore()
  session.user = { ...ME } as never
  const live = useLiveStore()
  vi.spyOn(live, 'realtimeClient').mockReturnValue({
    chat: {
      push: (event: string, payload: Record<string, unknown>) => {
        pushes.push({ event, payload })
        return true
      },
    },
  } as never)
  const store = useHuddlesStore()
  current = store
  const nav: string[] = []
  store.startListening((id) => void nav.push(id))
  return { store, live, nav }
}

const started = (over: Record<string, unknown> = {}, data: Record<string, unknown> = {}) => ({
  type: 'huddle.started',
  channel_id: CHANNEL,
  user_id: 'u-bob',
  data: {
    room_name: roomNameFor(CHANNEL),
    display_name: 'Bob',
    with_video: true,
    channel_label: '#general',
    user_id: 'u-bob',
    ...data,
  },
  ...over,
})

const joinPosts = () =>
  posted
    .filter((m) => (m as { type: string }).type === 'join-huddle')
    .map((m) => (m as { payload: HuddleJoin }).payload)

beforeEach(() => {
  vi.useFakeTimers()
  localStorage.clear()
  sounds = []
  posted = []
  pushes = []
  opened = []
  vi.stubGlobal(
    'Audio',
    class {
      volume = 1
      loop = false
      playing = false
      constructor(public src: string) {
        sounds.push(this)
      }
      play() {
        this.playing = true
        return Promise.resolve()
      }
      pause() {
        this.playing = false
      }
    },
  )
  vi.spyOn(huddleEnv, 'channel').mockImplementation(() => ({ postMessage: (m) => void posted.push(m), close() {} }))
  vi.spyOn(huddleEnv, 'openBrowserWindow').mockImplementation((p) => (opened.push(p), true))
})

let current: ReturnType<typeof useHuddlesStore> | null = null
afterEach(() => {
  current?.stopListening()
  current = null
  vi.useRealTimers()
})

describe('room name', () => {
  it.each([
    [CHANNEL, 'dalvo-0f8e7d6c5b4a43928170'],
    ['c1', 'dalvo-c1'],
    ['--a-b--', 'dalvo-ab'],
  ])('%s → %s', (id, room) => expect(roomNameFor(id)).toBe(room))
})

describe('incoming call', () => {
  it('rings for 30 s with the call sound, then stops by itself', async () => {
    const { store, live } = setup()
    // Through the live store, as the socket delivers it.
    ;(live as unknown as { huddleEvents: unknown[] }).huddleEvents = [
      { type: 'huddle.started', at: 1, payload: started() },
    ]
    await nextTick()
    expect(store.incoming).toMatchObject({
      channelId: CHANNEL,
      callerName: 'Bob',
      withVideo: true,
      label: '#general',
      roomName: roomNameFor(CHANNEL),
    })
    expect(sounds).toHaveLength(1)
    expect(sounds[0]).toMatchObject({ src: '/sounds/call.wav', volume: 0.7, playing: true })
    vi.advanceTimersByTime(RING_MS - 1)
    expect(store.incoming).not.toBeNull()
    vi.advanceTimersByTime(1)
    expect(store.incoming).toBeNull()
    expect(sounds[0]!.playing).toBe(false)
  })

  it.each([
    ['my own announcement', started({ user_id: 'u-me' }, { user_id: 'u-me' })],
    ['no room name', started({}, { room_name: '' })],
    ['no channel', started({ channel_id: '' })],
    ['no data at all', { type: 'huddle.started', channel_id: CHANNEL, user_id: 'u-bob' }],
  ])('does not ring for %s', (_, e) => {
    const { store } = setup()
    store.onEvent(e as never)
    expect(store.incoming).toBeNull()
    expect(sounds).toHaveLength(0)
  })

  it('does not ring for the huddle the user is already in', () => {
    localStorage.setItem(ACTIVE_KEY, JSON.stringify({ channelId: CHANNEL, roomLabel: '#general' }))
    const { store } = setup()
    store.onEvent(started() as never)
    expect(store.incoming).toBeNull()
  })

  it('a second call replaces the first and gets a full ring of its own', () => {
    const { store } = setup()
    store.onEvent(started() as never)
    vi.advanceTimersByTime(20_000)
    store.onEvent(started({ channel_id: 'c2' }, { display_name: 'Carol' }) as never)
    expect(sounds[0]!.playing).toBe(false)
    vi.advanceTimersByTime(20_000)
    expect(store.incoming?.callerName).toBe('Carol')
    vi.advanceTimersByTime(10_000)
    expect(store.incoming).toBeNull()
  })

  it('accepting opens the channel and the huddle window with the call room, without ringing others', async () => {
    const { store, nav } = setup()
    store.onEvent(started() as never)
    await store.accept()
    expect(store.incoming).toBeNull()
    expect(sounds[0]!.playing).toBe(false)
    expect(nav).toEqual([CHANNEL])
    const open = host.calls.find((c) => c.name === 'main.App.OpenHuddleWindow')
    expect(open?.args).toEqual([roomNameFor(CHANNEL), 'Alice', true, CHANNEL, '#general'])
    expect(joinPosts()).toEqual([
      { roomName: roomNameFor(CHANNEL), displayName: 'Alice', withVideo: true, channelId: CHANNEL, label: '#general' },
    ])
    expect(pushes).toEqual([])
    // The ring's timer is gone with it.
    vi.advanceTimersByTime(RING_MS)
    expect(store.incoming).toBeNull()
  })

  it('declining stops the ring and joins nothing', () => {
    const { store } = setup()
    store.onEvent(started() as never)
    store.decline()
    expect(store.incoming).toBeNull()
    expect(sounds[0]!.playing).toBe(false)
    expect(host.names()).not.toContain('main.App.OpenHuddleWindow')
    expect(posted).toEqual([])
  })

  it('the huddle ending while it rings ends the call', () => {
    const { store } = setup()
    store.onEvent(started() as never)
    store.onEvent({ type: 'huddle.ended', channel_id: CHANNEL } as never)
    expect(store.incoming).toBeNull()
    expect(sounds[0]!.playing).toBe(false)
  })
})

describe('starting a huddle', () => {
  it('opens the window, tells an open huddle page to join and announces it to the channel', async () => {
    const { store } = setup()
    await store.start(CHANNEL, '#general', false)
    const room = roomNameFor(CHANNEL)
    expect(host.calls.find((c) => c.name === 'main.App.OpenHuddleWindow')?.args).toEqual([
      room,
      'Alice',
      false,
      CHANNEL,
      '#general',
    ])
    expect(joinPosts()).toEqual([
      { roomName: room, displayName: 'Alice', withVideo: false, channelId: CHANNEL, label: '#general' },
    ])
    expect(pushes).toEqual([
      {
        event: 'huddle.started',
        payload: {
          channel_id: CHANNEL,
          data: { room_name: room, display_name: 'Alice', with_video: false, channel_label: '#general' },
        },
      },
    ])
    expect(store.inline).toBeNull()
    expect(opened).toEqual([])
  })

  it('joins inside the page when the window cannot open, and announces once connected', async () => {
    const { store } = setup({
      'main.App.OpenHuddleWindow': () => {
        throw new Error('no window system')
      },
    })
    await store.start(CHANNEL, 'Bob', true)
    expect(store.inline).toMatchObject({ channelId: CHANNEL, withVideo: true, label: 'Bob' })
    expect(store.inlineShown).toBe(true)
    expect(posted).toEqual([])
    // The inline huddle page mounts and joins from the broadcast message.
    store.inlineReady()
    expect(joinPosts()).toHaveLength(1)
    vi.advanceTimersByTime(3000)
    expect(pushes).toEqual([])
    localStorage.setItem(ACTIVE_KEY, JSON.stringify({ channelId: CHANNEL, roomLabel: 'Bob' }))
    vi.advanceTimersByTime(1000)
    expect(pushes.map((p) => p.event)).toEqual(['huddle.started'])
    vi.advanceTimersByTime(5000)
    expect(pushes).toHaveLength(1)
    expect(store.active).toEqual({ channelId: CHANNEL, roomLabel: 'Bob' })
  })

  it('in the browser shell the page opens the huddle page itself; a refused popup joins inline', async () => {
    host = installFakeHost(hostHandlers())
    const browser = new Bridge(() => ({
      kind: 'browser',
      call: (name, args) => host.call(name, args),
      listen: () => undefined,
    }))
    const { store } = setup()
    useBridge(browser)
    await store.start(CHANNEL, '#general', false)
    expect(opened).toEqual(['/huddle-window'])
    expect(store.inline).toBeNull()
    expect(joinPosts()).toHaveLength(1)

    vi.mocked(huddleEnv.openBrowserWindow).mockReturnValue(false)
    await store.start('c2', '#random', false)
    expect(store.inline).toMatchObject({ channelId: 'c2' })
    expect(joinPosts()).toHaveLength(1)
  })

  it('leaving from the main window tells the huddle page and forgets the running huddle', () => {
    localStorage.setItem(ACTIVE_KEY, JSON.stringify({ channelId: CHANNEL, roomLabel: '#general' }))
    const { store } = setup()
    expect(store.active?.channelId).toBe(CHANNEL)
    store.leave()
    expect(posted).toEqual([{ type: 'leave-huddle' }])
    expect(store.active).toBeNull()
    expect(localStorage.getItem(ACTIVE_KEY)).toBeNull()
  })

  it('a closed huddle window leaves no running huddle behind, even when its page kept its mark', () => {
    localStorage.setItem(ACTIVE_KEY, JSON.stringify({ channelId: CHANNEL, roomLabel: '#general' }))
    const { store } = setup()
    expect(store.active?.channelId).toBe(CHANNEL)
    host.emit('huddle:window-closed', null)
    expect(store.active).toBeNull()
    expect(localStorage.getItem(ACTIVE_KEY)).toBeNull()
  })

  it.each([
    ['an open window is focused', () => true, ['main.App.IsHuddleWindowOpen', 'main.App.FocusHuddleWindow'], false],
    ['no window shows the inline panel', () => false, ['main.App.IsHuddleWindowOpen'], true],
    [
      'a failed check shows the inline panel',
      () => {
        throw new Error('gone')
      },
      ['main.App.IsHuddleWindowOpen'],
      true,
    ],
  ])('showing the running huddle: %s', async (_, isOpen, calls, inlineShown) => {
    const { store } = setup({ 'main.App.IsHuddleWindowOpen': isOpen })
    await store.showRunning()
    expect(host.names()).toEqual(calls)
    expect(store.inlineShown).toBe(inlineShown)
  })
})

describe('pending huddle from a link', () => {
  const now = Date.UTC(2026, 0, 1, 12)
  it.each([
    ['fresh, for the open channel', { workspaceId: 'w1', channelId: CHANNEL, at: now - 119_000 }, CHANNEL, true, false],
    ['older than two minutes', { workspaceId: 'w1', channelId: CHANNEL, at: now - 121_000 }, CHANNEL, false, false],
    ['from the future', { workspaceId: 'w1', channelId: CHANNEL, at: now + 60_000 }, CHANNEL, false, false],
    ['for another channel', { workspaceId: 'w1', channelId: 'c-other', at: now }, CHANNEL, false, true],
    ['not JSON', '{oops', CHANNEL, false, false],
    ['without a channel', { workspaceId: 'w1', at: now }, CHANNEL, false, false],
  ])('%s', async (_, value, open, joins, kept) => {
    vi.setSystemTime(now)
    const { store } = setup()
    localStorage.setItem(PENDING_KEY, typeof value === 'string' ? value : JSON.stringify(value))
    expect(await store.takePending(open, '#general')).toBe(joins)
    expect(host.names().includes('main.App.OpenHuddleWindow')).toBe(joins)
    expect(localStorage.getItem(PENDING_KEY) !== null).toBe(kept)
    // A join from a link rings nobody.
    expect(pushes).toEqual([])
  })

  it('is saved with its time stamp', () => {
    vi.setSystemTime(now)
    const { store } = setup()
    store.savePending('w1', CHANNEL)
    expect(JSON.parse(localStorage.getItem(PENDING_KEY)!)).toEqual({ workspaceId: 'w1', channelId: CHANNEL, at: now })
  })
})

describe('session lists', () => {
  it('keep only records with an id, and reload a loaded channel when its huddle ends', async () => {
    let n = 0
    const { store } = setup({
      'main.App.GetChannelHuddles': () =>
        ++n === 1 ? [{ id: 's1' }, { nope: 1 }, null] : [{ id: 's1' }, { id: 's2' }],
    })
    expect((await store.loadChannel(CHANNEL)).map((s) => s.id)).toEqual(['s1'])
    store.onEvent({ type: 'huddle.ended', channel_id: CHANNEL } as never)
    await vi.waitFor(() => expect(store.byChannel[CHANNEL]?.map((s) => s.id)).toEqual(['s1', 's2']))
    // Channels never opened are not fetched on their events.
    store.onEvent({ type: 'huddle.ended', channel_id: 'c-unseen' } as never)
    expect(host.calls.filter((c) => c.name === 'main.App.GetChannelHuddles')).toHaveLength(2)
  })
})
