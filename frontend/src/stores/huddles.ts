// Huddles seen from the main window: starting one in a channel (in the huddle window, or inside
// this page when no window can open), the incoming call with its ring, the huddle link waiting
// for the shell to load, the running huddle that the huddle window reports, and the lists of
// past and running sessions.
import { defineStore } from 'pinia'
import { ref, shallowRef, watch } from 'vue'
import { bridgeKind, on } from '../host/bridge'
import {
  FocusHuddleWindow,
  GetChannelHuddles,
  GetHuddleArtifacts,
  GetHuddleEvents,
  GetHuddleMessages,
  GetHuddleSessionDetail,
  GetMyHuddles,
  IsHuddleWindowOpen,
  OpenHuddleWindow,
} from '../host/bindings'
import { member, memberText, type RealtimeEvent } from '../realtime'
import { storage } from '../lib/storage'
import { errorText } from '../lib/errors'
import { useSessionStore } from './session'
import { useLiveStore } from './live'

export const HUDDLE_CHANNEL = 'dalvo-huddle'
export const ACTIVE_KEY = 'dalvo-huddle-active'
export const PENDING_KEY = 'dalvo_pending_huddle'
export const RING_MS = 30_000
export const PENDING_MAX_AGE_MS = 120_000
export const CALL_SOUND = '/sounds/call.wav'
/** How long an inline huddle may take to report itself connected before it is announced anyway. */
const INLINE_POLL_MS = 500

/** What the huddle page needs to join, as the broadcast channel carries it. */
export interface HuddleJoin {
  roomName: string
  displayName: string
  withVideo: boolean
  channelId: string
  label: string
}

export interface IncomingCall {
  channelId: string
  roomName: string
  callerId: string
  callerName: string
  withVideo: boolean
  label: string
  at: number
}

/** "dalvo-huddle-active" as the huddle page writes it. */
export interface ActiveHuddle {
  channelId: string
  roomLabel: string
}

export interface PendingHuddle {
  workspaceId: string
  channelId: string
  at: number
}

/** One session record as the platform sends it; only the members the views read are named. */
export interface HuddleSession {
  id: string
  channel_id?: string
  workspace_id?: string
  room_name?: string
  started_by?: string
  started_by_name?: string
  started_at?: string
  ended_at?: string | null
  participants?: unknown[]
  has_video?: boolean
  [k: string]: unknown
}

export interface SessionDetail {
  session: HuddleSession | null
  messages: Record<string, unknown>[]
  artifacts: Record<string, unknown>[]
  events: Record<string, unknown>[]
}

/** The room of a channel's huddle: everyone who starts or joins it in that channel meets there. */
export function roomNameFor(channelId: string): string {
  return `dalvo-${channelId.replace(/-/g, '').slice(0, 20)}`
}

/** Display name under which the user joins: display name, else e-mail address, else "User". */
export function huddleDisplayName(user: { display_name?: string; email?: string } | null | undefined): string {
  return user?.display_name || user?.email || 'User'
}

export function parseActive(text: string | null): ActiveHuddle | null {
  if (!text) return null
  try {
    const v = JSON.parse(text) as unknown
    if (!v || typeof v !== 'object') return null
    const o = v as Record<string, unknown>
    if (typeof o.channelId !== 'string') return null
    return { channelId: o.channelId, roomLabel: typeof o.roomLabel === 'string' ? o.roomLabel : '' }
  } catch {
    return null
  }
}

/** The pending huddle when it is well formed and not older than two minutes. */
export function parsePending(text: string | null, now: number): PendingHuddle | null {
  if (!text) return null
  try {
    const v = JSON.parse(text) as unknown
    if (!v || typeof v !== 'object') return null
    const o = v as Record<string, unknown>
    if (typeof o.channelId !== 'string' || !o.channelId || typeof o.at !== 'number') return null
    const age = now - o.at
    if (!(age >= 0 && age <= PENDING_MAX_AGE_MS)) return null
    return { channelId: o.channelId, workspaceId: typeof o.workspaceId === 'string' ? o.workspaceId : '', at: o.at }
  } catch {
    return null
  }
}

/** An incoming call from a "huddle.started" event, or null when it cannot be one. */
export function incomingFrom(e: Record<string, unknown>, now: number): IncomingCall | null {
  const channelId = memberText(e, 'channel_id')
  const d = e.data && typeof e.data === 'object' ? (e.data as Record<string, unknown>) : {}
  const roomName = typeof d.room_name === 'string' ? d.room_name : ''
  if (!channelId || !roomName) return null
  const callerName = typeof d.display_name === 'string' && d.display_name ? d.display_name : 'Someone'
  return {
    channelId,
    roomName,
    callerId: memberText(e, 'user_id'),
    callerName,
    withVideo: member(e, 'with_video') === true,
    label: typeof d.channel_label === 'string' ? d.channel_label : '',
    at: now,
  }
}

function list(v: unknown): Record<string, unknown>[] {
  const a = Array.isArray(v)
    ? v
    : v && typeof v === 'object'
      ? // Some replies wrap the list in an object.
        (Object.values(v as Record<string, unknown>).find(Array.isArray) ?? [])
      : []
  return (a as unknown[]).filter((x): x is Record<string, unknown> => !!x && typeof x === 'object')
}

function sessions(v: unknown): HuddleSession[] {
  return list(v).filter((s): s is HuddleSession => typeof s.id === 'string' && s.id !== '')
}

interface Channelish {
  postMessage(m: unknown): void
  close(): void
}

/** Replaceable parts, for tests. */
export const huddleEnv = {
  channel: (name: string): Channelish | null =>
    typeof BroadcastChannel === 'undefined' ? null : new BroadcastChannel(name),
  /** In the browser shell the huddle window is a browser window the page opens itself. */
  openBrowserWindow: (path: string): boolean => {
    try {
      return !!window.open(path, 'zavik-huddle', 'popup,width=900,height=640')
    } catch {
      return false
    }
  },
  now: () => Date.now(),
}

export const useHuddlesStore = defineStore('huddles', () => {
  const session = useSessionStore()
  const live = useLiveStore()

  const incoming = ref<IncomingCall | null>(null)
  const active = ref<ActiveHuddle | null>(parseActive(storage.getItem(ACTIVE_KEY)))
  /** A huddle running inside this page because no window could open. */
  const inline = ref<HuddleJoin | null>(null)
  const inlineShown = ref(false)
  const starting = ref(false)
  const error = ref('')
  const byChannel = ref<Record<string, HuddleSession[]>>({})
  const mine = ref<HuddleSession[]>([])
  const listError = ref('')
  const details = shallowRef<Record<string, SessionDetail>>({})

  let ringTimer: ReturnType<typeof setTimeout> | undefined
  let ringAudio: HTMLAudioElement | null = null
  let ringNote: Notification | null = null
  let inlinePoll: ReturnType<typeof setInterval> | undefined
  let bc: Channelish | null | undefined
  let navigate: ((channelId: string) => void | Promise<void>) | null = null
  const offs: (() => void)[] = []

  function channel(): Channelish | null {
    if (bc === undefined) bc = huddleEnv.channel(HUDDLE_CHANNEL)
    return bc
  }

  function post(type: 'join-huddle' | 'leave-huddle', payload?: HuddleJoin): void {
    try {
      channel()?.postMessage(payload ? { type, payload: { ...payload } } : { type })
    } catch (e) {
      console.warn('[huddle] broadcast failed:', errorText(e))
    }
  }

  function refreshActive(): void {
    active.value = parseActive(storage.getItem(ACTIVE_KEY))
  }

  // ---- starting and joining -------------------------------------------------------------------

  function joinFor(
    channelId: string,
    label: string,
    withVideo: boolean,
    roomName = roomNameFor(channelId),
  ): HuddleJoin {
    return { roomName, displayName: huddleDisplayName(session.user), withVideo, channelId, label }
  }

  function announce(j: HuddleJoin): void {
    const sent = live.realtimeClient()?.chat.push('huddle.started', {
      channel_id: j.channelId,
      data: { room_name: j.roomName, display_name: j.displayName, with_video: j.withVideo, channel_label: j.label },
    })
    if (!sent) console.warn('[huddle] not announced: the chat socket is not joined')
  }

  /** Opens the huddle window for `j`; false when it cannot open and the huddle runs inline. */
  async function openWindow(j: HuddleJoin): Promise<boolean> {
    try {
      await OpenHuddleWindow(j.roomName, j.displayName, j.withVideo, j.channelId, j.label)
    } catch (e) {
      console.warn('[huddle] OpenHuddleWindow failed, joining here:', errorText(e))
      return false
    }
    // The browser shell keeps its windows as records; the page shows the huddle page itself.
    if (bridgeKind() === 'browser' && !huddleEnv.openBrowserWindow('/huddle-window')) return false
    post('join-huddle', j)
    return true
  }

  function runInline(j: HuddleJoin, announceWhenConnected: boolean): void {
    inline.value = j
    inlineShown.value = true
    clearInterval(inlinePoll)
    if (!announceWhenConnected) return
    // The huddle page marks itself connected in storage; the announcement waits for that.
    inlinePoll = setInterval(() => {
      if (!inline.value || inline.value.channelId !== j.channelId) return clearInterval(inlinePoll)
      const a = parseActive(storage.getItem(ACTIVE_KEY))
      if (a?.channelId !== j.channelId) return
      clearInterval(inlinePoll)
      active.value = a
      announce(j)
    }, INLINE_POLL_MS)
  }

  /** The inline huddle page has mounted: it joins from the broadcast message. */
  function inlineReady(): void {
    if (inline.value) post('join-huddle', inline.value)
  }

  /** Starts a huddle in a channel or DM: huddle window, broadcast, announcement to the members. */
  async function start(channelId: string, label: string, withVideo: boolean): Promise<void> {
    if (!channelId || starting.value) return
    starting.value = true
    error.value = ''
    try {
      const j = joinFor(channelId, label, withVideo)
      if (await openWindow(j)) announce(j)
      else runInline(j, true)
    } finally {
      starting.value = false
    }
  }

  /** Joins the huddle of a channel without ringing its members again. */
  async function join(channelId: string, label: string, withVideo = false, roomName?: string): Promise<void> {
    const j = joinFor(channelId, label, withVideo, roomName || roomNameFor(channelId))
    if (!(await openWindow(j))) runInline(j, false)
  }

  /** Shows the running huddle: its window when one is open, else the inline panel. */
  async function showRunning(): Promise<void> {
    try {
      if (await IsHuddleWindowOpen()) {
        await FocusHuddleWindow()
        return
      }
    } catch (e) {
      console.warn('[huddle] cannot reach the huddle window:', errorText(e))
    }
    inlineShown.value = true
  }

  /** Leaves the running huddle from the main window. */
  function leave(): void {
    post('leave-huddle')
    clearInterval(inlinePoll)
    inline.value = null
    inlineShown.value = false
    storage.removeItem(ACTIVE_KEY)
    active.value = null
  }

  // ---- the incoming call ------------------------------------------------------------------------

  function stopRinging(): void {
    clearTimeout(ringTimer)
    ringTimer = undefined
    try {
      ringAudio?.pause()
    } catch {
      /* nothing to stop */
    }
    ringAudio = null
    try {
      ringNote?.close()
    } catch {
      /* already gone */
    }
    ringNote = null
  }

  function ring(c: IncomingCall): void {
    stopRinging()
    incoming.value = c
    // Only this timer runs: a newer call stopped the one before.
    ringTimer = setTimeout(() => {
      incoming.value = null
      stopRinging()
    }, RING_MS)
    try {
      const a = new Audio(CALL_SOUND)
      a.volume = 0.7
      a.loop = true
      void a.play()?.catch(() => undefined)
      ringAudio = a
    } catch {
      /* no audio in this web view */
    }
    try {
      if (typeof Notification !== 'undefined' && Notification.permission === 'granted') {
        ringNote = new Notification(`${c.callerName} is calling`, {
          body: `${c.withVideo ? 'Video call' : 'Huddle'} · ${c.label}`,
        })
      }
    } catch {
      /* notifications refused by the web view */
    }
  }

  /** A huddle event from the chat socket. */
  function onEvent(e: RealtimeEvent): void {
    if (e.type === 'huddle.started') {
      const c = incomingFrom(e, huddleEnv.now())
      if (!c) return
      const me = session.user?.id ?? ''
      if (me && (c.callerId === me || member(e, 'user_id') === me)) return
      // Already in that huddle: nothing to answer.
      if (active.value?.channelId === c.channelId || inline.value?.channelId === c.channelId) return
      ring(c)
      void reloadChannel(c.channelId, true)
      return
    }
    if (e.type === 'huddle.ended' || e.type === 'huddle.session_created') {
      const channelId = memberText(e, 'channel_id')
      if (e.type === 'huddle.ended' && incoming.value && incoming.value.channelId === channelId) decline()
      if (channelId) void reloadChannel(channelId, true)
      if (mineLoaded) void loadMine()
    }
  }

  async function accept(): Promise<void> {
    const c = incoming.value
    if (!c) return
    stopRinging()
    incoming.value = null
    try {
      await navigate?.(c.channelId)
    } catch (e) {
      console.warn('[huddle] could not open the channel:', errorText(e))
    }
    await join(c.channelId, c.label, c.withVideo, c.roomName)
  }

  function decline(): void {
    stopRinging()
    incoming.value = null
  }

  // ---- the huddle link --------------------------------------------------------------------------

  function savePending(workspaceId: string, channelId: string): void {
    storage.setItem(PENDING_KEY, JSON.stringify({ workspaceId, channelId, at: huddleEnv.now() }))
  }

  /** Joins a waiting huddle link once its channel is open; a stale or broken one is dropped. */
  async function takePending(openChannelId: string, label: string): Promise<boolean> {
    const text = storage.getItem(PENDING_KEY)
    if (!text) return false
    const p = parsePending(text, huddleEnv.now())
    if (!p) {
      storage.removeItem(PENDING_KEY)
      return false
    }
    if (p.channelId !== openChannelId) return false
    storage.removeItem(PENDING_KEY)
    await join(p.channelId, label)
    return true
  }

  // ---- sessions ---------------------------------------------------------------------------------

  const loadedChannels = new Set<string>()
  let mineLoaded = false

  async function loadChannel(channelId: string): Promise<HuddleSession[]> {
    loadedChannels.add(channelId)
    listError.value = ''
    try {
      const s = sessions(await GetChannelHuddles(session.accessToken(), channelId))
      byChannel.value = { ...byChannel.value, [channelId]: s }
      return s
    } catch (e) {
      listError.value = errorText(e, 'Could not load huddles')
      throw e
    }
  }

  function reloadChannel(channelId: string, onlyIfLoaded: boolean): Promise<unknown> {
    if (onlyIfLoaded && !loadedChannels.has(channelId)) return Promise.resolve()
    return loadChannel(channelId).catch(() => undefined)
  }

  async function loadMine(): Promise<HuddleSession[]> {
    mineLoaded = true
    listError.value = ''
    try {
      mine.value = sessions(await GetMyHuddles(session.accessToken()))
      return mine.value
    } catch (e) {
      listError.value = errorText(e, 'Could not load huddles')
      throw e
    }
  }

  /** The record, chat, artifacts and event log of one session; a part that fails stays empty. */
  async function loadDetail(id: string): Promise<SessionDetail> {
    const t = session.accessToken()
    const [s, m, a, ev] = await Promise.allSettled([
      GetHuddleSessionDetail(t, id),
      GetHuddleMessages(t, id),
      GetHuddleArtifacts(t, id),
      GetHuddleEvents(t, id),
    ])
    if (s.status === 'rejected') throw s.reason
    const rec = s.value && typeof s.value === 'object' ? (s.value as Record<string, unknown>) : null
    // The record may come alone or beside its parts.
    const sess = (rec && typeof rec.session === 'object' ? rec.session : rec) as HuddleSession | null
    const d: SessionDetail = {
      session: sess,
      messages: m.status === 'fulfilled' ? list(m.value) : [],
      artifacts: a.status === 'fulfilled' ? list(a.value) : [],
      events: ev.status === 'fulfilled' ? list(ev.value) : [],
    }
    details.value = { ...details.value, [id]: d }
    return d
  }

  /** The running session of a channel, if its list shows one. */
  function running(channelId: string): HuddleSession | null {
    return (byChannel.value[channelId] ?? []).find((s) => !s.ended_at) ?? null
  }

  // ---- start and stop ---------------------------------------------------------------------------

  function onStorage(e: StorageEvent): void {
    if (e.key === ACTIVE_KEY || e.key === null) refreshActive()
  }

  /** Called once by the main window's call component. */
  function startListening(nav: (channelId: string) => void | Promise<void>): void {
    navigate = nav
    if (offs.length) return
    offs.push(
      watch(
        () => live.huddleEvents,
        (now, before) => {
          const seen = new Set(before ?? [])
          for (const k of now) if (!seen.has(k)) onEvent(k.payload)
        },
      ),
      on('huddle:window-closed', () => {
        // A closed window holds no call, even when its page could not clear its mark on the way out.
        if (!inline.value) storage.removeItem(ACTIVE_KEY)
        refreshActive()
        for (const id of loadedChannels) void reloadChannel(id, true)
      }),
      session.onSignOut(() => {
        decline()
        leave()
        byChannel.value = {}
        mine.value = []
        details.value = {}
        loadedChannels.clear()
        mineLoaded = false
      }),
    )
    window.addEventListener('storage', onStorage)
    offs.push(() => window.removeEventListener('storage', onStorage))
  }

  function stopListening(): void {
    offs.splice(0).forEach((f) => f())
    stopRinging()
    clearInterval(inlinePoll)
    navigate = null
  }

  return {
    incoming,
    active,
    inline,
    inlineShown,
    starting,
    error,
    byChannel,
    mine,
    listError,
    details,
    start,
    join,
    accept,
    decline,
    leave,
    showRunning,
    inlineReady,
    savePending,
    takePending,
    loadChannel,
    loadMine,
    loadDetail,
    running,
    refreshActive,
    startListening,
    stopListening,
    onEvent,
  }
})
