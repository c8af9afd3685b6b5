// The messages the pages of one huddle send each other over the room's data channel, and what
// each does to the huddle's state when it arrives. `applyData` is pure: it returns the new state
// and the effects (sounds, replies, leaving) for the caller to carry out.
import { isKnownWidget, isObject, type PollWidget, type Widget } from '../widgets'

export const MAX_FLOATING = 30
export const FLOAT_MS = 3000
export const TILE_MARK_MS = 2500
export const TEXT_RESPONSE_MAX = 500

const AUDIO_EXT = /\.(mp3|wav|ogg|flac|aac|m4a|opus)(\?.*)?$/i

export interface Sender {
  id: string
  displayName: string
}

export interface PadContent {
  contentType: string
  url: string
  title: string
  sender: Sender
  [k: string]: unknown
}

export interface Submission {
  id: string
  content: PadContent
  [k: string]: unknown
}

export interface PlaybackState {
  playing: boolean
  currentTime: number
  volume: number
  duration: number
  controllerId: string
  controllerName: string
  capturedAt: number
}

export interface PadWidget {
  id: string
  widget: Widget
  agentId: string
  agentName: string
  content?: unknown
  /** userId → display name of everyone who likes it. */
  likes: Record<string, string>
}

export interface SharePad {
  active: boolean
  mode: 'open' | 'moderated'
  adminId: string
  adminName: string
  content: PadContent | null
  queue: Submission[]
  widgets: PadWidget[]
  playback: PlaybackState | null
  /** Submissions of ours the administrator declined. */
  declined: string[]
}

export interface Reaction {
  key: string
  emoji: string
  senderId: string
  senderName: string
  color: string
  left: number
  until: number
}

export interface ChatLine {
  /** The stored line's id; empty while the line is pending. */
  id: string
  localId: string
  senderId: string
  senderName: string
  content: string
  messageType: string
  metadata: unknown
  timestamp: number
  pending: boolean
}

export interface MusicState {
  playing: boolean
  currentTime: number
  volume: number
  duration: number
  trackIndex: number
  trackId: string
  trackTitle: string
  trackArtist: string
  controllerId: string
  controllerName: string
  capturedAt: number
  playlist: unknown[]
  loop: boolean
}

export interface Stroke {
  strokeId: string
  targetPid: string
  senderPid: string
  senderName: string
  color: string
  points: [number, number][]
  done: boolean
}

export interface HuddleData {
  pad: SharePad
  reactions: Reaction[]
  /** identity → the reaction shown on that participant's tile. */
  tileMarks: Record<string, { emoji: string; until: number }>
  chat: ChatLine[]
  chatOpen: boolean
  chatUnread: number
  music: MusicState | null
  recording: boolean
  strokes: Stroke[]
}

/** Who the page is. */
export interface Self {
  /** The room identity of this page. */
  identity: string
  userId: string
  displayName: string
  deviceId: string
  now: number
  random: () => number
  reactionSounds: boolean
}

export type Effect =
  | { kind: 'sound'; src: string }
  | { kind: 'send'; message: DataMessage; to?: string[] }
  | { kind: 'leave'; reason: string }
  | { kind: 'log'; text: string }

export type DataMessage = { type: string; [k: string]: unknown }

export function emptyPad(): SharePad {
  return {
    active: false,
    mode: 'open',
    adminId: '',
    adminName: '',
    content: null,
    queue: [],
    widgets: [],
    playback: null,
    declined: [],
  }
}

export function emptyData(): HuddleData {
  return {
    pad: emptyPad(),
    reactions: [],
    tileMarks: {},
    chat: [],
    chatOpen: false,
    chatUnread: 0,
    music: null,
    recording: false,
    strokes: [],
  }
}

export interface ReactionPreset {
  emoji: string
  label: string
  sound: string | null
}

export const REACTIONS: ReactionPreset[] = [
  { emoji: '👍', label: 'Thumbs up', sound: 'thumbsup' },
  { emoji: '👏', label: 'Clap', sound: 'clap' },
  { emoji: '😂', label: 'Laugh', sound: 'laugh' },
  { emoji: '❤️', label: 'Heart', sound: 'heart' },
  { emoji: '🎉', label: 'Celebrate', sound: 'celebrate' },
  { emoji: '🔥', label: 'Fire', sound: null },
  { emoji: '👀', label: 'Eyes', sound: null },
  { emoji: '🤔', label: 'Thinking', sound: null },
  { emoji: '💯', label: '100', sound: null },
  { emoji: '👋', label: 'Wave', sound: 'wave' },
  { emoji: '✅', label: 'Check', sound: null },
  { emoji: '😮', label: 'Wow', sound: 'wow' },
]

export function reactionSound(emoji: string): string | null {
  const p = REACTIONS.find((r) => r.emoji === emoji)
  return p?.sound ? `/sounds/reactions/${p.sound}.mp3` : null
}

/** A steady colour for a sender that sends none. */
export function colorFor(id: string): string {
  let h = 0
  for (const ch of id) h = (h * 31 + ch.codePointAt(0)!) >>> 0
  return `hsl(${h % 360}, 70%, 60%)`
}

export function isAudioContent(c: { contentType?: unknown; url?: unknown }): boolean {
  if (c.contentType === 'audio') return true
  return typeof c.url === 'string' && AUDIO_EXT.test(c.url.split('#')[0])
}

/** The message as sent: one JSON text. */
export function encodeData(m: DataMessage): string {
  return JSON.stringify(m)
}

/** The message in a payload, or null (logged by the caller) when it is no JSON object with a text `type`. */
export function decodeData(payload: string | Uint8Array): DataMessage | null {
  let text: string
  try {
    text = typeof payload === 'string' ? payload : new TextDecoder('utf-8', { fatal: true }).decode(payload)
  } catch {
    return null
  }
  let v: unknown
  try {
    v = JSON.parse(text)
  } catch {
    return null
  }
  if (!isObject(v) || typeof v.type !== 'string') return null
  return v as DataMessage
}

const text = (v: unknown, d = ''): string => (typeof v === 'string' ? v : d)
const num = (v: unknown, d = 0): number => (typeof v === 'number' && Number.isFinite(v) ? v : d)
const bool = (v: unknown, d = false): boolean => (typeof v === 'boolean' ? v : d)

function senderOf(v: unknown): Sender {
  const o = isObject(v) ? v : {}
  return { id: text(o.id), displayName: text(o.displayName) }
}

function contentOf(v: unknown): PadContent | null {
  if (!isObject(v)) return null
  return { ...v, contentType: text(v.contentType), url: text(v.url), title: text(v.title), sender: senderOf(v.sender) }
}

export function playbackOf(v: unknown): PlaybackState | null {
  if (!isObject(v)) return null
  return {
    playing: bool(v.playing),
    currentTime: num(v.currentTime),
    volume: num(v.volume, 0.8),
    duration: num(v.duration),
    controllerId: text(v.controllerId),
    controllerName: text(v.controllerName),
    capturedAt: num(v.capturedAt),
  }
}

export function musicOf(v: unknown): MusicState | null {
  if (!isObject(v)) return null
  return {
    playing: bool(v.playing),
    currentTime: num(v.currentTime),
    volume: num(v.volume, 0.5),
    duration: num(v.duration),
    trackIndex: Math.max(0, Math.floor(num(v.trackIndex))),
    trackId: text(v.trackId),
    trackTitle: text(v.trackTitle),
    trackArtist: text(v.trackArtist),
    controllerId: text(v.controllerId),
    controllerName: text(v.controllerName),
    capturedAt: num(v.capturedAt),
    playlist: Array.isArray(v.playlist) ? v.playlist : [],
    loop: bool(v.loop, true),
  }
}

function padWidgetOf(v: unknown): PadWidget | null {
  if (!isObject(v) || typeof v.id !== 'string' || !v.id || !isObject(v.widget) || !isKnownWidget(v.widget)) {
    return null
  }
  const w: PadWidget = {
    id: v.id,
    widget: normalisePoll(v.widget as Widget),
    agentId: text(v.agentId),
    agentName: text(v.agentName),
    likes: {},
  }
  if (v.content !== undefined) w.content = v.content
  if (isObject(v.likes)) {
    for (const [k, n] of Object.entries(v.likes)) if (typeof n === 'string') w.likes[k] = n
  }
  return w
}

function normalisePoll(w: Widget): Widget {
  if (w.type !== 'poll') return w
  return {
    ...w,
    options: Array.isArray(w.options) ? w.options : [],
    textResponses: Array.isArray(w.textResponses) ? w.textResponses : [],
    mode: typeof w.mode === 'string' && w.mode ? w.mode : 'choice',
  }
}

function submissionOf(v: unknown): Submission | null {
  if (!isObject(v)) return null
  const content = contentOf(v.content)
  if (!content) return null
  return { ...v, id: text(v.id), content }
}

function withPoll(pad: SharePad, pollId: string, f: (p: PollWidget) => PollWidget | null): SharePad | null {
  const i = pad.widgets.findIndex((w) => w.id === pollId && w.widget.type === 'poll')
  if (i < 0) return null
  const next = f(pad.widgets[i].widget as PollWidget)
  if (!next) return null
  const widgets = pad.widgets.slice()
  widgets[i] = { ...widgets[i], widget: next }
  return { ...pad, widgets }
}

/** Shows content on the pad; audio starts a shared player when none exists yet. */
function show(pad: SharePad, content: PadContent): SharePad {
  const next: SharePad = { ...pad, active: true, content }
  if (isAudioContent(content) && !pad.playback) {
    next.playback = {
      playing: false,
      currentTime: 0,
      volume: 0.8,
      duration: 0,
      controllerId: content.sender.id,
      controllerName: content.sender.displayName,
      capturedAt: 0,
    }
  }
  return next
}

interface Out {
  data: HuddleData
  effects: Effect[]
}

function sharePad(d: HuddleData, m: DataMessage, from: string, self: Self): Out | string {
  const pad = d.pad
  const effects: Effect[] = []
  const put = (p: SharePad): Out => ({ data: { ...d, pad: p }, effects })
  switch (m.action) {
    case 'activate': {
      const mode = m.mode === 'moderated' ? 'moderated' : 'open'
      return put({ ...emptyPad(), active: true, mode, adminId: text(m.adminId), adminName: text(m.adminName) })
    }
    case 'deactivate':
      return put({ ...emptyPad(), adminId: pad.adminId, adminName: pad.adminName })
    case 'mode-change': {
      if (m.mode !== 'open' && m.mode !== 'moderated') return 'unknown mode'
      let next: SharePad = { ...pad, mode: m.mode }
      if (pad.mode === 'moderated' && m.mode === 'open' && pad.queue.length) {
        const last = pad.queue[pad.queue.length - 1]
        next = { ...show(next, last.content), queue: [] }
        if (pad.adminId === self.userId)
          effects.push({ kind: 'send', message: { type: 'sharepad', action: 'show', content: last.content } })
      } else if (m.mode === 'open') {
        next.queue = []
      }
      return put(next)
    }
    case 'show': {
      const content = contentOf(m.content)
      if (!content) return 'show without content'
      return put(show(pad, content))
    }
    case 'clear':
      return put({ ...pad, content: null })
    case 'submit': {
      const s = submissionOf(m.submission)
      if (!s) return 'submit without content'
      if (pad.adminId !== self.userId) return put(pad)
      return put({ ...pad, queue: [...pad.queue, s] })
    }
    case 'queue-reject': {
      const id = text(m.submissionId)
      if (!id) return 'queue-reject without id'
      return put({ ...pad, queue: pad.queue.filter((q) => q.id !== id), declined: [...pad.declined, id] })
    }
    case 'playback': {
      const st = playbackOf(m.state)
      if (!st) return 'playback without state'
      return put({ ...pad, playback: st })
    }
    case 'widget-add': {
      const w = padWidgetOf(m.widget)
      if (!w) return 'widget-add with an invalid widget'
      if (m.content !== undefined && w.content === undefined) w.content = m.content
      const i = pad.widgets.findIndex((x) => x.id === w.id)
      const widgets = pad.widgets.slice()
      if (i >= 0) widgets[i] = w
      else widgets.push(w)
      return put({ ...pad, active: true, widgets })
    }
    case 'widget-remove':
      return put({ ...pad, widgets: pad.widgets.filter((w) => w.id !== m.widgetId) })
    case 'widget-clear':
      return put({ ...pad, widgets: [] })
    case 'widget-like': {
      const id = text(m.widgetId)
      const user = text(m.userId)
      if (!id || !user) return 'widget-like without widget or user'
      const widgets = pad.widgets.map((w) => {
        if (w.id !== id) return w
        const likes = { ...w.likes }
        if (m.liked === false) delete likes[user]
        else likes[user] = text(m.displayName)
        return { ...w, likes }
      })
      return put({ ...pad, widgets })
    }
    case 'poll-vote': {
      const idx = m.optionIndex
      if (typeof idx !== 'number' || !Number.isInteger(idx) || idx < 0) return 'poll-vote without option'
      const voter = senderOf(m.voter)
      const anonymous = m.anonymous === true
      const next = withPoll(pad, text(m.pollId), (p) => {
        if (idx >= p.options.length) return null
        const options = p.options.map((o, i) => {
          if (i !== idx) return o
          const voters = Array.isArray((o as { voters?: unknown }).voters)
            ? [...(o as { voters: unknown[] }).voters]
            : []
          if (!anonymous && voter.displayName) voters.push(voter.displayName)
          return { ...o, votes: num(o.votes) + 1, voters }
        })
        return { ...p, options, total: p.total !== undefined ? num(p.total) + 1 : undefined }
      })
      if (!next) return 'poll-vote for an unknown poll or option'
      return put(next)
    }
    case 'poll-text-response': {
      const r = isObject(m.response) ? m.response : null
      if (!r || typeof r.id !== 'string' || !r.id || typeof r.text !== 'string')
        return 'text response without id and text'
      const voter = isObject(r.voter)
        ? { userId: text(r.voter.userId), displayName: text(r.voter.displayName) }
        : undefined
      const response = {
        id: r.id,
        text: r.text.slice(0, TEXT_RESPONSE_MAX),
        voter,
        createdAt: r.createdAt as string | number,
      }
      const next = withPoll(pad, text(m.pollId), (p) =>
        p.textResponses.some((x) => x.id === response.id)
          ? null
          : { ...p, textResponses: [response, ...p.textResponses] },
      )
      if (!next) return 'text response for an unknown poll'
      return put(next)
    }
    case 'request-sync':
      if (pad.adminId && pad.adminId === self.userId && from) {
        effects.push({ kind: 'send', message: stateSync(pad), to: [from] })
      }
      return put(pad)
    case 'state-sync': {
      const widgets: PadWidget[] = []
      if (Array.isArray(m.activeWidgets)) {
        for (const w of m.activeWidgets) {
          const pw = padWidgetOf(w)
          if (pw) widgets.push(pw)
        }
      }
      return put({
        ...pad,
        active: bool(m.active),
        mode: m.mode === 'moderated' ? 'moderated' : 'open',
        adminId: text(m.adminId),
        adminName: text(m.adminName),
        content: contentOf(m.currentContent),
        widgets,
        playback: playbackOf(m.playbackState),
        queue: [],
      })
    }
    default:
      return 'unknown share pad action'
  }
}

/** The administrator's whole share pad, for a page that asks for it. */
export function stateSync(pad: SharePad): DataMessage {
  return {
    type: 'sharepad',
    action: 'state-sync',
    active: pad.active,
    mode: pad.mode,
    adminId: pad.adminId,
    adminName: pad.adminName,
    currentContent: pad.content,
    activeWidgets: pad.widgets,
    playbackState: pad.playback,
  }
}

function music(d: HuddleData, m: DataMessage, self: Self): Out | string {
  const st = musicOf(m.state)
  const controller = d.music?.controllerId === self.identity
  const take = (s: MusicState | null): Out => ({ data: { ...d, music: s }, effects: [] })
  switch (m.action) {
    case 'start':
    case 'state-sync':
      return st ? take(st) : 'music message without state'
    case 'sync':
      if (!st) return 'music message without state'
      return controller ? take(d.music) : take(st)
    case 'next':
    case 'prev':
      // Skipping hands control to whoever skipped: the new state names its controller, and every
      // other page follows it (the previous controller too, or the music would fall out of step).
      if (!st) return 'music message without state'
      return st.controllerId === self.identity ? take(d.music) : take(st)
    case 'volume': {
      const v = isObject(m.state) ? m.state.volume : m.volume
      if (typeof v !== 'number' || !d.music) return take(d.music)
      return take({ ...d.music, volume: Math.min(1, Math.max(0, v)) })
    }
    case 'stop':
      return take(d.music ? { ...d.music, playing: false } : null)
    default:
      return 'unknown music action'
  }
}

function strokeOf(m: DataMessage): Stroke | null {
  if (typeof m.strokeId !== 'string' || !m.strokeId || typeof m.targetPid !== 'string') return null
  const points: [number, number][] = []
  if (Array.isArray(m.points)) {
    for (const p of m.points) {
      if (Array.isArray(p) && typeof p[0] === 'number' && typeof p[1] === 'number') points.push([p[0], p[1]])
      else if (isObject(p) && typeof p.x === 'number' && typeof p.y === 'number') points.push([p.x, p.y])
    }
  }
  return {
    strokeId: m.strokeId,
    targetPid: m.targetPid,
    senderPid: text(m.senderPid),
    senderName: text(m.senderName),
    color: text(m.color, '#ff4757'),
    points,
    done: false,
  }
}

function draw(d: HuddleData, m: DataMessage): Out | string {
  const s = strokeOf(m)
  if (!s) return 'drawing without stroke'
  const i = d.strokes.findIndex((x) => x.strokeId === s.strokeId)
  const strokes = d.strokes.slice()
  if (m.type === 'draw:start' || i < 0) {
    if (i >= 0) strokes.splice(i, 1)
    strokes.push({ ...s, done: m.type === 'draw:end' })
  } else {
    const prev = strokes[i]
    strokes[i] = { ...prev, points: [...prev.points, ...s.points], done: m.type === 'draw:end' }
  }
  return { data: { ...d, strokes }, effects: [] }
}

/** Adds a floating reaction (and its tile mark), keeping at most MAX_FLOATING. */
export function addReaction(d: HuddleData, r: Omit<Reaction, 'key' | 'left' | 'until'>, self: Self): HuddleData {
  const reaction: Reaction = {
    ...r,
    key: `${r.senderId}-${self.now}-${Math.floor(self.random() * 1e9)}`,
    left: 20 + self.random() * 60,
    until: self.now + FLOAT_MS,
  }
  const reactions = [...d.reactions.filter((x) => x.until > self.now), reaction].slice(-MAX_FLOATING)
  const tileMarks = { ...d.tileMarks, [r.senderId]: { emoji: r.emoji, until: self.now + TILE_MARK_MS } }
  return { ...d, reactions, tileMarks }
}

/** Adds a chat line unless one with the same stored id is there; keeps the lines in time order. */
export function addChatLine(d: HuddleData, line: ChatLine): HuddleData {
  if (line.id && d.chat.some((l) => l.id === line.id)) return d
  const chat = [...d.chat, line].sort((a, b) => a.timestamp - b.timestamp)
  return { ...d, chat }
}

/**
 * Applies one received payload. `from` is the sender's room identity. A payload that does not
 * parse, or a message that does not hold together, leaves the state as it was and is logged.
 */
export function applyData(d: HuddleData, payload: string | Uint8Array, from: string, self: Self): Out {
  const m = decodeData(payload)
  if (!m) return { data: d, effects: [{ kind: 'log', text: 'ignored a huddle data message that does not parse' }] }
  const r = applyMessage(d, m, from, self)
  if (typeof r === 'string') return { data: d, effects: [{ kind: 'log', text: `ignored "${m.type}": ${r}` }] }
  return r
}

export function applyMessage(d: HuddleData, m: DataMessage, from: string, self: Self): Out | string {
  switch (m.type) {
    case 'sharepad':
      return sharePad(d, m, from, self)
    case 'huddle_reaction': {
      if (typeof m.emoji !== 'string' || !m.emoji) return 'reaction without emoji'
      const senderId = text(m.senderId, from)
      if (senderId === self.identity || senderId === self.userId) return { data: d, effects: [] }
      const data = addReaction(
        d,
        {
          emoji: m.emoji,
          senderId,
          senderName: text(m.senderName),
          color: text(m.senderColor) || colorFor(senderId),
        },
        self,
      )
      const effects: Effect[] = []
      const sound = reactionSound(m.emoji)
      if (sound && m.withSound !== false && self.reactionSounds) effects.push({ kind: 'sound', src: sound })
      return { data, effects }
    }
    case 'huddle_chat': {
      if (typeof m.content !== 'string') return 'chat line without content'
      const senderId = text(m.senderId, from)
      if (senderId === self.identity || senderId === self.userId) return { data: d, effects: [] }
      const ts = num(m.timestamp, self.now)
      const line: ChatLine = {
        id: text(m.id),
        localId: `r-${senderId}-${ts}`,
        senderId,
        senderName: text(m.senderName),
        content: m.content,
        messageType: text(m.messageType) || 'text',
        metadata: m.metadata ?? null,
        timestamp: ts,
        pending: false,
      }
      const data = addChatLine(d, line)
      return { data: { ...data, chatUnread: d.chatOpen ? d.chatUnread : d.chatUnread + 1 }, effects: [] }
    }
    case 'musak':
      return music(d, m, self)
    case 'recording':
      if (m.action !== 'started' && m.action !== 'stopped') return 'unknown recording action'
      return { data: { ...d, recording: m.action === 'started' }, effects: [] }
    case 'switch_device': {
      if (typeof m.targetUserId !== 'string' || typeof m.sourceDeviceId !== 'string')
        return 'switch without user or device'
      const leave = m.targetUserId === self.userId && m.sourceDeviceId !== self.deviceId
      return {
        data: d,
        effects: leave ? [{ kind: 'leave', reason: 'The huddle moved to another of your devices' }] : [],
      }
    }
    case 'draw:start':
    case 'draw:move':
    case 'draw:end':
      return draw(d, m)
    default:
      return 'unknown type'
  }
}

/** Drops floating reactions and tile marks whose time is over. */
export function expire(d: HuddleData, now: number): HuddleData {
  const reactions = d.reactions.filter((r) => r.until > now)
  const tileMarks: HuddleData['tileMarks'] = {}
  for (const [k, v] of Object.entries(d.tileMarks)) if (v.until > now) tileMarks[k] = v
  if (reactions.length === d.reactions.length && Object.keys(tileMarks).length === Object.keys(d.tileMarks).length) {
    return d
  }
  return { ...d, reactions, tileMarks }
}

/** Widgets worth keeping when the huddle ends: all but polls nobody answered. */
export function widgetsToKeep(pad: SharePad): PadWidget[] {
  return pad.widgets.filter((w) => {
    if (w.widget.type !== 'poll') return true
    const p = w.widget
    return p.options.some((o) => num(o.votes) > 0) || p.textResponses.length > 0
  })
}

/** The artifact saved for a share-pad widget when the page leaves. */
export function artifactOf(w: PadWidget, sharedBy: string): { artifact_type: string; title: string; content: string } {
  if (w.widget.type === 'poll') {
    const p = w.widget
    const anonymous = p.anonymous === true
    const options = p.options.map((o) => {
      const out: Record<string, unknown> = { label: text(o.label), votes: num(o.votes) }
      const voters = (o as { voters?: unknown }).voters
      if (!anonymous && Array.isArray(voters)) out.voters = voters
      return out
    })
    const totalVotes = options.reduce((s, o) => s + (o.votes as number), 0)
    return {
      artifact_type: 'poll',
      title: text(p.title) || text(p.question) || 'Poll',
      content: JSON.stringify({
        pollId: w.id,
        question: p.question,
        mode: p.mode,
        anonymous,
        multiSelect: p.multiSelect === true,
        options,
        textResponses: p.textResponses,
        totalVotes,
        totalTextResponses: p.textResponses.length,
        closed: p.closed === true,
      }),
    }
  }
  const title = text((w.widget as { title?: unknown }).title) || w.widget.type
  return {
    artifact_type: 'widget',
    title,
    content: JSON.stringify({
      widgetType: w.widget.type,
      widget: w.widget,
      sharedBy,
      agentName: w.agentName,
      connector: (w.widget as { connector?: unknown }).connector ?? null,
    }),
  }
}
