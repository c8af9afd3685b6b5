// The huddle this page is in: joining (host join info or the main window's broadcast), the room
// with its participants and media, and the state the participants keep in step over the room's
// data messages (share pad, reactions, chat, music, recording, drawing, moving to another device).
import { defineStore } from 'pinia'
import { computed, ref, shallowRef } from 'vue'
import { call } from '../host/bridge'
import { CloseHuddleWindow, FocusMainWindow, GetHuddleJoinInfo, LogFromJS } from '../host/bindings'
import { errorText } from '../lib/errors'
import { KEYS, storage } from '../lib/storage'
import { isObject, type Widget } from '../lib/widgets'
import {
  addChatLine,
  addReaction,
  applyData,
  applyMessage,
  artifactOf,
  colorFor,
  emptyData,
  encodeData,
  expire,
  reactionSound,
  stateSync,
  widgetsToKeep,
  type ChatLine,
  type DataMessage,
  type Effect,
  type HuddleData,
  type PadContent,
  type Self,
} from '../lib/huddle/dataMessages'
import { PLAYLIST, playSound, stateFor } from '../lib/huddle/music'
import {
  CONNECT_TIMEOUT_MS,
  TIMEOUT_MESSAGE,
  roomKindOf,
  type DeviceChoice,
  type HuddleRoom,
  type RoomParticipant,
} from '../lib/huddle/room'
import { useSessionStore } from './session'

export const HUDDLE_CHANNEL = 'dalvo-huddle'
export const ACTIVE_KEY = 'dalvo-huddle-active'
export const REACTION_SOUNDS_KEY = 'dalvo_reaction_sounds'

export interface JoinRequest {
  roomName: string
  displayName: string
  withVideo: boolean
  channelId: string
  label: string
}

export type Phase = 'waiting' | 'connecting' | 'connected' | 'failed' | 'ended'

export interface TokenReply {
  token?: unknown
  url?: unknown
  transport?: unknown
  session_id?: unknown
  identity?: unknown
}

/** How a room is made for a token reply; tests replace it. */
export type RoomFactory = (kind: 'livekit' | 'devserver') => Promise<HuddleRoom>

const defaultRooms: RoomFactory = async (kind) => {
  if (kind === 'devserver') return new (await import('../lib/huddle/devRoom')).DevRoom()
  return new (await import('../lib/huddle/livekitRoom')).LiveKitRoom()
}

/** A join request from the broadcast channel or the host, or null when it lacks a room. */
export function joinRequestOf(v: unknown): JoinRequest | null {
  if (!isObject(v)) return null
  const room = v.roomName ?? v.room_name
  if (typeof room !== 'string' || !room) return null
  const s = (x: unknown) => (typeof x === 'string' ? x : '')
  return {
    roomName: room,
    displayName: s(v.displayName ?? v.display_name),
    withVideo: (v.withVideo ?? v.with_video) === true,
    channelId: s(v.channelId ?? v.channel_id),
    label: s(v.label),
  }
}

export const useHuddleRoomStore = defineStore('huddleRoom', () => {
  const session = useSessionStore()
  const phase = ref<Phase>('waiting')
  const error = ref('')
  const join = ref<JoinRequest | null>(null)
  const sessionId = ref('')
  const participants = shallowRef<RoomParticipant[]>([])
  const speakers = ref<string[]>([])
  const data = shallowRef<HuddleData>(emptyData())
  const micOn = ref(false)
  const cameraOn = ref(false)
  const screenOn = ref(false)
  const devices = ref<MediaDeviceInfo[]>([])
  const chosen = ref<DeviceChoice>({})
  const reconnecting = ref(false)
  const endedReason = ref('')
  const reactionSounds = ref(storage.getItem(REACTION_SOUNDS_KEY) !== 'false')

  let room: HuddleRoom | null = null
  let rooms: RoomFactory = defaultRooms
  let everConnected = false
  let channel: BroadcastChannel | null = null
  let ticker: ReturnType<typeof setInterval> | undefined
  let started = false
  /** Participants seen so far; one not among them joined after us. */
  let known = new Set<string>()
  const offs: (() => void)[] = []

  const header = computed(() => (join.value?.label ? `Huddle · ${join.value.label}` : 'Huddle'))
  const selfIdentity = computed(() => room?.localIdentity() ?? '')
  const userId = computed(() => session.user?.id ?? selfIdentity.value.split(':')[0] ?? '')
  const isAdmin = computed(() => !!data.value.pad.adminId && data.value.pad.adminId === userId.value)
  const music = computed(() => data.value.music)
  const musicController = computed(() => data.value.music?.controllerId === selfIdentity.value)

  function self(): Self {
    const identity = room?.localIdentity() ?? ''
    return {
      identity,
      userId: userId.value,
      displayName: join.value?.displayName ?? '',
      // The room identity is "user:device"; the part after the user is this device.
      deviceId: identity.includes(':') ? identity.slice(identity.indexOf(':') + 1) : identity,
      now: Date.now(),
      random: Math.random,
      reactionSounds: reactionSounds.value,
    }
  }

  function log(level: 'INFO' | 'ERROR', text: string): void {
    ;(level === 'ERROR' ? console.error : console.info)(`[Huddle] ${text}`)
    void LogFromJS(level, `[Huddle] ${text}`).catch(() => {})
  }

  function run(effects: Effect[]): void {
    for (const e of effects) {
      if (e.kind === 'sound') playSound(e.src, 0.4)
      else if (e.kind === 'send') void send(e.message, e.to)
      else if (e.kind === 'log') log('INFO', e.text)
      else if (e.kind === 'leave') {
        endedReason.value = e.reason
        void leave()
      }
    }
  }

  async function send(m: DataMessage, to?: string[]): Promise<void> {
    try {
      await room?.publishData(encodeData(m), { to })
    } catch (e) {
      log('ERROR', `sending "${m.type}" failed: ${errorText(e)}`)
    }
  }

  /** Applies one of our own messages here (as the others will) and sends it. */
  function act(m: DataMessage, to?: string[]): void {
    const r = applyMessage(data.value, m, selfIdentity.value, self())
    if (typeof r !== 'string') {
      data.value = r.data
      run(r.effects.filter((e) => e.kind !== 'sound'))
    }
    void send(m, to)
  }

  function onData(payload: string, from: string): void {
    const r = applyData(data.value, payload, from, self())
    data.value = r.data
    run(r.effects)
  }

  function refresh(): void {
    if (!room) return
    const ps = room.participants()
    participants.value = ps
    if (phase.value === 'connected') {
      for (const p of ps) if (!p.isLocal && !known.has(p.identity)) welcome(p.identity)
    }
    known = new Set(ps.map((p) => p.identity))
    const me = ps.find((p) => p.isLocal)
    micOn.value = !!me?.micOn
    cameraOn.value = !!me?.cameraOn
    screenOn.value = !!me?.screenOn
  }

  function markActive(on: boolean): void {
    if (on && join.value) {
      storage.setItem(ACTIVE_KEY, JSON.stringify({ channelId: join.value.channelId, roomLabel: join.value.label }))
    } else storage.removeItem(ACTIVE_KEY)
  }

  /** Once per page: log forwarding, session, host join info, the broadcast channel. */
  async function start(opts: { rooms?: RoomFactory } = {}): Promise<void> {
    if (opts.rooms) rooms = opts.rooms
    if (started) return
    started = true
    session.start()
    if (typeof BroadcastChannel !== 'undefined') {
      channel = new BroadcastChannel(HUDDLE_CHANNEL)
      channel.onmessage = (e: MessageEvent) => {
        const m = e.data as { type?: unknown; payload?: unknown } | null
        if (m?.type === 'join-huddle') {
          const j = joinRequestOf(m.payload)
          if (j) void connect(j)
        } else if (m?.type === 'leave-huddle') void leave()
      }
    }
    ticker = setInterval(() => {
      const next = expire(data.value, Date.now())
      if (next !== data.value) data.value = next
    }, 250)
    await session.load()
    void session.loadUser()
    let info: unknown = null
    try {
      info = await GetHuddleJoinInfo()
    } catch (e) {
      log('ERROR', `GetHuddleJoinInfo failed: ${errorText(e)}`)
    }
    const j = joinRequestOf(info)
    if (j && j.displayName) await connect(j)
  }

  /** Joins unless a join is already under way or done. */
  async function connect(j: JoinRequest): Promise<void> {
    if (phase.value === 'connecting' || phase.value === 'connected') return
    join.value = j
    phase.value = 'connecting'
    error.value = ''
    endedReason.value = ''
    try {
      const access = storage.getItem(KEYS.accessToken) ?? ''
      if (!access) throw new Error('Not authenticated — please log in first')
      let reply: TokenReply
      try {
        reply = ((await call('main.App.GetLiveKitToken', access, j.roomName, j.displayName, j.channelId)) ??
          {}) as TokenReply
      } catch (e) {
        throw new Error(`Failed to get call token: ${rawText(e)}`)
      }
      const url = typeof reply.url === 'string' ? reply.url : ''
      const token = typeof reply.token === 'string' ? reply.token : ''
      if (!url) throw new Error('The media server address (LiveKit URL) is not configured')
      sessionId.value = typeof reply.session_id === 'string' ? reply.session_id : ''
      const kind = roomKindOf(reply)
      const r = await rooms(kind)
      room = r
      offs.push(
        r.on('participants', refresh),
        r.on('speakers', (ids) => (speakers.value = ids)),
        r.on('data', onData),
        r.on('reconnecting', (on) => (reconnecting.value = on)),
        r.on('reconnected', () => void send({ type: 'sharepad', action: 'request-sync' })),
        r.on('disconnected', (reason) => onGone(r, reason)),
      )
      try {
        await r.connect(url, token, { timeoutMs: CONNECT_TIMEOUT_MS })
      } catch (e) {
        // The media server's own time-out message names it; the simulator's room says the same.
        const m = rawText(e)
        throw new Error(/timed out/i.test(m) ? TIMEOUT_MESSAGE : `Could not connect to the media server: ${m}`)
      }
      everConnected = true
      known = new Set(r.participants().map((p) => p.identity))
      phase.value = 'connected'
      markActive(true)
      log('INFO', `joined ${j.roomName} as ${r.localIdentity()}`)
      refresh()
      void send({ type: 'sharepad', action: 'request-sync' })
      await Promise.allSettled([mediaOn('mic', true), j.withVideo ? mediaOn('camera', true) : Promise.resolve()])
      void listDevices()
    } catch (e) {
      // The join's own messages are already worded for the user.
      error.value = rawText(e) || 'Could not join the huddle'
      phase.value = 'failed'
      log('ERROR', `join failed: ${error.value}`)
      const r = room
      room = null
      offs.splice(0).forEach((f) => f())
      void r?.disconnect().catch(() => {})
    }
  }

  function onGone(r: HuddleRoom, reason: string): void {
    if (room !== r) return
    room = null
    offs.splice(0).forEach((f) => f())
    phase.value = 'ended'
    markActive(false)
    participants.value = []
    log('INFO', `left the huddle (${reason})`)
    if (everConnected) void CloseHuddleWindow().catch(() => {})
  }

  async function mediaOn(kind: 'mic' | 'camera' | 'screen', on: boolean): Promise<void> {
    if (!room) return
    try {
      if (kind === 'mic') await room.setMicrophone(on)
      else if (kind === 'camera') await room.setCamera(on)
      else await room.setScreenShare(on)
    } catch (e) {
      log('ERROR', `${kind} ${on ? 'on' : 'off'} failed: ${errorText(e)}`)
    }
    refresh()
  }

  const toggleMic = () => mediaOn('mic', !micOn.value)
  const toggleCamera = () => mediaOn('camera', !cameraOn.value)
  const toggleScreen = () => mediaOn('screen', !screenOn.value)

  async function listDevices(): Promise<void> {
    try {
      devices.value = (await navigator.mediaDevices?.enumerateDevices()) ?? []
    } catch {
      devices.value = []
    }
  }

  async function chooseDevice(kind: keyof DeviceChoice, deviceId: string): Promise<void> {
    chosen.value = { ...chosen.value, [kind]: deviceId }
    try {
      await room?.switchDevice(kind, deviceId)
    } catch (e) {
      log('ERROR', `device switch failed: ${errorText(e)}`)
    }
    refresh()
  }

  /** Leaves: keeps the share pad's worthwhile widgets, leaves the room and closes the window. */
  async function leave(): Promise<void> {
    const r = room
    if (r) {
      await saveArtifacts()
      room = null
      offs.splice(0).forEach((f) => f())
      await r.disconnect().catch(() => {})
    }
    if (phase.value !== 'failed') phase.value = 'ended'
    participants.value = []
    markActive(false)
    await CloseHuddleWindow().catch((e) => log('ERROR', `CloseHuddleWindow failed: ${errorText(e)}`))
  }

  function focusChat(): void {
    void FocusMainWindow().catch((e) => log('ERROR', `FocusMainWindow failed: ${errorText(e)}`))
  }

  // ---- platform requests of the huddle session -------------------------------------------

  async function platform(path: string, body?: unknown): Promise<unknown> {
    if (!sessionId.value) throw new Error('no huddle session')
    const res = await fetch(`${session.apiBase}/realtime/huddles/${encodeURIComponent(sessionId.value)}${path}`, {
      method: body === undefined ? 'GET' : 'POST',
      headers: {
        Authorization: `Bearer ${storage.getItem(KEYS.accessToken) ?? ''}`,
        ...(body === undefined ? {} : { 'Content-Type': 'application/json' }),
      },
      body: body === undefined ? undefined : JSON.stringify(body),
    })
    const env = (await res.json().catch(() => null)) as { data?: unknown; error?: { message?: string } } | null
    if (!res.ok) throw new Error(env?.error?.message || `HTTP ${res.status}`)
    return env && typeof env === 'object' && 'data' in env ? env.data : env
  }

  async function saveArtifacts(): Promise<void> {
    const keep = widgetsToKeep(data.value.pad)
    const by = join.value?.displayName ?? ''
    await Promise.allSettled(
      keep.map((w) =>
        platform('/artifacts/create', artifactOf(w, by)).catch((e) =>
          log('ERROR', `saving widget ${w.id} failed: ${errorText(e)}`),
        ),
      ),
    )
  }

  // ---- reactions and chat -------------------------------------------------------------------

  function react(emoji: string): void {
    const s = self()
    const color = colorFor(s.userId || s.identity)
    data.value = addReaction(data.value, { emoji, senderId: s.identity, senderName: s.displayName, color }, s)
    const sound = reactionSound(emoji)
    if (sound && reactionSounds.value) playSound(sound, 0.4)
    void send({
      type: 'huddle_reaction',
      emoji,
      senderId: s.identity,
      senderName: s.displayName,
      senderColor: color,
      timestamp: s.now,
      withSound: true,
    })
  }

  function setReactionSounds(on: boolean): void {
    reactionSounds.value = on
    storage.setItem(REACTION_SOUNDS_KEY, on ? 'true' : 'false')
  }

  async function sendChat(content: string): Promise<void> {
    const text = content.trim()
    if (!text) return
    const s = self()
    const line: ChatLine = {
      id: '',
      localId: `l-${s.now}-${Math.floor(Math.random() * 1e9)}`,
      senderId: s.identity,
      senderName: s.displayName,
      content: text,
      messageType: 'text',
      metadata: null,
      timestamp: s.now,
      pending: true,
    }
    data.value = addChatLine(data.value, line)
    void send({
      type: 'huddle_chat',
      senderId: s.identity,
      senderName: s.displayName,
      content: text,
      messageType: 'text',
      metadata: null,
      timestamp: s.now,
    })
    try {
      const stored = (await platform('/messages/send', { content: text, message_type: 'text', metadata: null })) as {
        id?: unknown
      } | null
      const id = typeof stored?.id === 'string' ? stored.id : ''
      data.value = {
        ...data.value,
        chat: data.value.chat.map((l) => (l.localId === line.localId ? { ...l, id, pending: false } : l)),
      }
    } catch (e) {
      log('ERROR', `storing the chat line failed: ${errorText(e)}`)
    }
  }

  async function openChat(open: boolean): Promise<void> {
    data.value = { ...data.value, chatOpen: open, chatUnread: open ? 0 : data.value.chatUnread }
    if (!open || !sessionId.value) return
    try {
      const stored = await platform('/messages')
      let d = data.value
      for (const m of Array.isArray(stored) ? stored : []) {
        if (!isObject(m) || typeof m.id !== 'string' || typeof m.content !== 'string') continue
        if (d.chat.some((l) => l.id === m.id)) continue
        const ts = typeof m.created === 'string' ? Date.parse(m.created) || 0 : 0
        // A line of ours still pending with the same text is this one.
        const mine = d.chat.find((l) => l.pending && l.content === m.content && l.senderId === selfIdentity.value)
        if (mine) continue
        // A line that arrived over the room carries no id yet: the stored one is that line.
        const sender = typeof m.sender_id === 'string' ? m.sender_id : ''
        const relayed = d.chat.find(
          (l) =>
            !l.id &&
            !l.pending &&
            l.content === m.content &&
            (l.senderId === sender || l.senderId.startsWith(`${sender}:`) || l.senderName === m.sender_name),
        )
        if (relayed) {
          d = { ...d, chat: d.chat.map((l) => (l === relayed ? { ...l, id: m.id as string } : l)) }
          continue
        }
        d = addChatLine(d, {
          id: m.id,
          localId: `s-${m.id}`,
          senderId: typeof m.sender_id === 'string' ? m.sender_id : '',
          senderName: typeof m.sender_name === 'string' ? m.sender_name : '',
          content: m.content,
          messageType: typeof m.message_type === 'string' ? m.message_type : 'text',
          metadata: m.metadata ?? null,
          timestamp: ts,
          pending: false,
        })
      }
      data.value = d
    } catch (e) {
      log('ERROR', `loading the huddle chat failed: ${errorText(e)}`)
    }
  }

  // ---- share pad -----------------------------------------------------------------------------

  const me = () => ({ id: userId.value, displayName: join.value?.displayName ?? '' })

  function padActivate(mode: 'open' | 'moderated'): void {
    act({ type: 'sharepad', action: 'activate', mode, adminId: userId.value, adminName: me().displayName })
  }
  const padDeactivate = () => act({ type: 'sharepad', action: 'deactivate' })
  const padMode = (mode: 'open' | 'moderated') => act({ type: 'sharepad', action: 'mode-change', mode })
  const padClear = () => act({ type: 'sharepad', action: 'clear' })

  function padShare(url: string, title = ''): void {
    const content: PadContent = { contentType: guessType(url), url, title: title || url, sender: me() }
    const pad = data.value.pad
    if (pad.active && pad.mode === 'moderated' && !isAdmin.value) {
      void send({ type: 'sharepad', action: 'submit', submission: { id: `${Date.now()}-${me().id}`, content } })
      return
    }
    act({ type: 'sharepad', action: 'show', content })
  }

  function padApprove(submissionId: string): void {
    const sub = data.value.pad.queue.find((q) => q.id === submissionId)
    if (!sub) return
    data.value = { ...data.value, pad: { ...data.value.pad, queue: data.value.pad.queue.filter((q) => q !== sub) } }
    act({ type: 'sharepad', action: 'show', content: sub.content })
  }

  function padReject(submissionId: string): void {
    act({ type: 'sharepad', action: 'queue-reject', submissionId })
  }

  function addWidget(widget: Widget, id = `${userId.value}-${widget.type}-${Date.now()}`): void {
    act({
      type: 'sharepad',
      action: 'widget-add',
      widget: { id, widget, agentId: userId.value, agentName: me().displayName },
    })
  }
  const removeWidget = (widgetId: string) => act({ type: 'sharepad', action: 'widget-remove', widgetId })
  const clearWidgets = () => act({ type: 'sharepad', action: 'widget-clear' })

  function likeWidget(widgetId: string, liked: boolean): void {
    act({
      type: 'sharepad',
      action: 'widget-like',
      widgetId,
      userId: userId.value,
      liked,
      displayName: me().displayName,
    })
  }

  function vote(pollId: string, optionIndex: number, anonymous = false): void {
    act({ type: 'sharepad', action: 'poll-vote', pollId, optionIndex, voter: me(), anonymous })
  }

  function textResponse(pollId: string, text: string): void {
    const m = me()
    act({
      type: 'sharepad',
      action: 'poll-text-response',
      pollId,
      response: {
        id: `${m.id}-${Date.now()}`,
        text,
        voter: { userId: m.id, displayName: m.displayName },
        createdAt: new Date().toISOString(),
      },
    })
  }

  /** The administrator hands its pad to everyone (also to a page that joined late). */
  function syncPad(to?: string[]): void {
    if (isAdmin.value) void send(stateSync(data.value.pad), to)
  }

  // ---- music -------------------------------------------------------------------------------

  const controller = () => ({ id: selfIdentity.value, name: join.value?.displayName ?? '' })

  function musicStart(index = 0): void {
    act({
      type: 'musak',
      action: 'start',
      state: stateFor(index, controller(), Date.now(), music.value?.volume ?? 0.5),
    })
  }

  function musicToggle(): void {
    const m = music.value
    if (!m) return musicStart(0)
    const state = { ...m, playing: !m.playing, controllerId: selfIdentity.value, controllerName: controller().name }
    state.capturedAt = Date.now()
    act({ type: 'musak', action: 'start', state })
  }

  function musicSkip(step: 1 | -1): void {
    const m = music.value
    const i = (m?.trackIndex ?? -1) + step
    const state = stateFor(i, controller(), Date.now(), m?.volume ?? 0.5)
    // We take control, so the message applies here as a controller's would elsewhere.
    data.value = { ...data.value, music: state }
    void send({ type: 'musak', action: step === 1 ? 'next' : 'prev', state })
  }

  function musicStop(): void {
    act({ type: 'musak', action: 'stop', state: music.value })
  }

  function musicVolume(volume: number): void {
    const m = music.value
    if (!m) return
    act({ type: 'musak', action: 'volume', state: { ...m, volume } })
  }

  /** The controller's state to one page that joined late. */
  function musicSyncTo(identity: string): void {
    if (musicController.value && music.value) {
      void send({ type: 'musak', action: 'state-sync', state: { ...music.value, capturedAt: Date.now() } }, [identity])
    }
  }

  // ---- recording, device switch, drawing --------------------------------------------------

  async function setRecording(on: boolean): Promise<void> {
    try {
      const r = (await platform(on ? '/recording/start' : '/recording/stop', {})) as { status?: unknown } | null
      const want = on ? 'recording_started' : 'recording_stopped'
      if (r?.status === want) act({ type: 'recording', action: on ? 'started' : 'stopped' })
    } catch (e) {
      error.value = errorText(e)
      log('ERROR', `recording ${on ? 'start' : 'stop'} failed: ${error.value}`)
    }
  }

  function thisDeviceOnly(): void {
    const s = self()
    void send({ type: 'switch_device', targetUserId: s.userId, sourceDeviceId: s.deviceId })
  }

  function drawMessage(type: 'draw:start' | 'draw:move' | 'draw:end', m: Record<string, unknown>): void {
    act({ type, senderPid: selfIdentity.value, senderName: join.value?.displayName ?? '', ...m })
  }

  /** Welcomes a participant who joined after us with what they missed. */
  function welcome(identity: string): void {
    syncPad([identity])
    musicSyncTo(identity)
  }

  function stop(): void {
    clearInterval(ticker)
    channel?.close()
    channel = null
  }

  return {
    phase,
    error,
    join,
    header,
    sessionId,
    participants,
    speakers,
    data,
    micOn,
    cameraOn,
    screenOn,
    devices,
    chosen,
    reconnecting,
    endedReason,
    reactionSounds,
    selfIdentity,
    userId,
    isAdmin,
    music,
    musicController,
    playlist: PLAYLIST,
    start,
    connect,
    leave,
    stop,
    focusChat,
    toggleMic,
    toggleCamera,
    toggleScreen,
    listDevices,
    chooseDevice,
    react,
    setReactionSounds,
    sendChat,
    openChat,
    padActivate,
    padDeactivate,
    padMode,
    padClear,
    padShare,
    padReject,
    padApprove,
    addWidget,
    removeWidget,
    clearWidgets,
    likeWidget,
    vote,
    textResponse,
    syncPad,
    musicStart,
    musicToggle,
    musicSkip,
    musicStop,
    musicVolume,
    setRecording,
    thisDeviceOnly,
    drawMessage,
    welcome,
    onData,
  }
})

function rawText(e: unknown): string {
  return e instanceof Error ? e.message : typeof e === 'string' ? e : ''
}

function guessType(url: string): string {
  if (/\.(mp3|wav|ogg|flac|aac|m4a|opus)(\?.*)?$/i.test(url)) return 'audio'
  if (/\.(png|jpe?g|gif|webp|svg)(\?.*)?$/i.test(url)) return 'image'
  if (/\.(mp4|webm|mov)(\?.*)?$/i.test(url)) return 'video'
  return 'link'
}
