// Rows of the message list: day separators, the unread marker and messages, where a message
// that follows one of the same author shortly after on the same day is shown without its
// author line.
import type { Message } from './shapes'

/** Gap after which a message of the same author starts a new group. */
export const GROUP_GAP_MS = 5 * 60 * 1000

export type Row =
  | { kind: 'day'; key: string; label: string }
  | { kind: 'unread'; key: string }
  | { kind: 'message'; key: string; message: Message; head: boolean }

const parsed = new WeakMap<object, number>()

/** Time of a message in ms (0 when its stamp does not parse); parsed once per record. */
export function timeOf(m: Pick<Message, 'created'>): number {
  const hit = parsed.get(m)
  if (hit !== undefined) return hit
  const t = Date.parse(m.created)
  const v = Number.isNaN(t) ? 0 : t
  parsed.set(m, v)
  return v
}

/** Local calendar days, computed without a Date per message while they stay in one day. */
class DayOf {
  private start = 0
  private end = -1
  private key = ''

  get(t: number): string {
    if (t >= this.start && t < this.end) return this.key
    const d = new Date(t)
    this.start = new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime()
    this.end = new Date(d.getFullYear(), d.getMonth(), d.getDate() + 1).getTime()
    this.key = `${d.getFullYear()}-${d.getMonth() + 1}-${d.getDate()}`
    return this.key
  }
}

function dayKey(t: number): string {
  return new DayOf().get(t)
}

const WEEKDAY = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday']
const MONTH = [
  'January',
  'February',
  'March',
  'April',
  'May',
  'June',
  'July',
  'August',
  'September',
  'October',
  'November',
  'December',
]

/** "Today", "Yesterday", "Monday, June 2", or with the year when it is not this year. */
export function dayLabel(t: number, now: number = Date.now()): string {
  const d = new Date(t)
  const today = new Date(now)
  const startOf = (x: Date) => new Date(x.getFullYear(), x.getMonth(), x.getDate()).getTime()
  const days = Math.round((startOf(today) - startOf(d)) / 86400000)
  if (days === 0) return 'Today'
  if (days === 1) return 'Yesterday'
  const base = `${WEEKDAY[d.getDay()]}, ${MONTH[d.getMonth()]} ${d.getDate()}`
  return d.getFullYear() === today.getFullYear() ? base : `${base}, ${d.getFullYear()}`
}

function author(m: Message): string {
  return m.user_id || m.user?.id || ''
}

/** Whether `m` continues the group of `prev` (no author line of its own). */
export function continues(prev: Message | undefined, m: Message): boolean {
  if (!prev) return false
  if (author(prev) !== author(m) || author(m) === '') return false
  if (prev.is_deleted || m.is_deleted) return false
  // Agent progress messages are cards of their own.
  if (prev.agent_working || m.agent_working) return false
  const a = timeOf(prev)
  const b = timeOf(m)
  if (dayKey(a) !== dayKey(b)) return false
  return b - a >= 0 && b - a <= GROUP_GAP_MS
}

export interface RowOptions {
  /** Id of the first unread message; the marker goes right before it. */
  unreadFrom?: string | null
  now?: number
}

/** Builds the rows for messages in display order (oldest first). */
export function buildRows(messages: readonly Message[], opts: RowOptions = {}): Row[] {
  const rows: Row[] = []
  const now = opts.now ?? Date.now()
  const days = new DayOf()
  let lastDay = ''
  let prev: Message | undefined
  let prevT = 0
  for (const m of messages) {
    const t = timeOf(m)
    const day = days.get(t)
    let broke = false
    if (day !== lastDay) {
      rows.push({ kind: 'day', key: `day:${day}`, label: dayLabel(t, now) })
      lastDay = day
      broke = true
    }
    if (opts.unreadFrom && m.id === opts.unreadFrom) {
      rows.push({ kind: 'unread', key: 'unread' })
      broke = true
    }
    // Same day is known here, so only author, state and gap decide.
    const head =
      broke ||
      !prev ||
      author(prev) !== author(m) ||
      author(m) === '' ||
      prev.is_deleted ||
      m.is_deleted ||
      !!prev.agent_working ||
      !!m.agent_working ||
      t - prevT < 0 ||
      t - prevT > GROUP_GAP_MS
    rows.push({ kind: 'message', key: m.id, message: m, head })
    prev = m
    prevT = t
  }
  return rows
}

/**
 * The message before which the unread marker stands: the oldest of the last `unread`
 * messages written by others. None when nothing is unread.
 */
export function firstUnreadId(messages: readonly Message[], unread: number, me: string): string | null {
  if (unread <= 0) return null
  let left = unread
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i]!
    if (author(m) === me) continue
    left--
    if (left === 0) return m.id
  }
  // More unread than loaded: the marker goes above everything loaded.
  const oldestOther = messages.find((m) => author(m) !== me)
  return oldestOther ? oldestOther.id : null
}
