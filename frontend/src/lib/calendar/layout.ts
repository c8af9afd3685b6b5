// Calendar maths, pure and in local time: the month grid, week and day columns, where a timed event
// sits in a day and beside which overlapping events it is drawn, the range asked of the server, and
// the event members sent to it.
export const DAY_MS = 86_400_000

export interface CalEvent {
  id: string
  title: string
  start: Date
  end: Date
  allDay: boolean
  description: string
  location: string
  attendees: string[]
  link: string
}

export function startOfDay(d: Date): Date {
  return new Date(d.getFullYear(), d.getMonth(), d.getDate())
}

export function addDays(d: Date, n: number): Date {
  return new Date(d.getFullYear(), d.getMonth(), d.getDate() + n, d.getHours(), d.getMinutes())
}

export function sameDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate()
}

/** Monday of the week holding `d` (weeks start on Monday). */
export function startOfWeek(d: Date): Date {
  const day = startOfDay(d)
  return addDays(day, -((day.getDay() + 6) % 7))
}

/** Six weeks of days covering the month of `d`, from the Monday on or before its first day. */
export function monthGrid(d: Date): Date[][] {
  let cur = startOfWeek(new Date(d.getFullYear(), d.getMonth(), 1))
  const weeks: Date[][] = []
  for (let w = 0; w < 6; w++) {
    const week: Date[] = []
    for (let i = 0; i < 7; i++) {
      week.push(cur)
      cur = addDays(cur, 1)
    }
    weeks.push(week)
  }
  return weeks
}

export function weekDays(d: Date): Date[] {
  const first = startOfWeek(d)
  return Array.from({ length: 7 }, (_, i) => addDays(first, i))
}

/** What the server is asked for a month: local midnight of its first day to that of the next month's seventh. */
export function monthRange(d: Date): { timeMin: string; timeMax: string } {
  const min = new Date(d.getFullYear(), d.getMonth(), 1)
  const max = new Date(d.getFullYear(), d.getMonth() + 1, 7)
  return { timeMin: min.toISOString(), timeMax: max.toISOString() }
}

/** The months whose ranges a visible span needs (a week can straddle two). */
export function monthsFor(days: Date[]): Date[] {
  const out: Date[] = []
  for (const d of days) {
    const m = new Date(d.getFullYear(), d.getMonth(), 1)
    if (!out.some((x) => x.getTime() === m.getTime())) out.push(m)
  }
  return out
}

/** Whether the event shows on `day` (an event ending exactly at midnight does not reach that day). */
export function onDay(e: CalEvent, day: Date): boolean {
  const from = startOfDay(day).getTime()
  const to = addDays(startOfDay(day), 1).getTime()
  const s = e.start.getTime()
  const end = Math.max(e.end.getTime(), s + 1)
  return s < to && end > from
}

export function eventsOn(events: CalEvent[], day: Date): CalEvent[] {
  return events
    .filter((e) => onDay(e, day))
    .sort(
      (a, b) =>
        Number(b.allDay) - Number(a.allDay) || a.start.getTime() - b.start.getTime() || a.title.localeCompare(b.title),
    )
}

export interface Placed {
  event: CalEvent
  /** Minutes from the day's midnight to the top, and the height in minutes (at least 15). */
  top: number
  height: number
  /** Column among overlapping events and how many columns the group has. */
  column: number
  columns: number
}

/** Timed events of a day laid out in columns: events that overlap share the width. */
export function dayLayout(events: CalEvent[], day: Date): Placed[] {
  const dayStart = startOfDay(day).getTime()
  const timed = events
    .filter((e) => !e.allDay && onDay(e, day))
    .map((e) => {
      const top = Math.max(0, (e.start.getTime() - dayStart) / 60_000)
      const bottom = Math.min(1440, (e.end.getTime() - dayStart) / 60_000)
      return { event: e, top, height: Math.max(15, bottom - top), column: 0, columns: 1 }
    })
    .sort((a, b) => a.top - b.top || b.height - a.height)
  let group: Placed[] = []
  let groupEnd = -1
  const close = () => {
    const n = Math.max(1, ...group.map((p) => p.column + 1))
    for (const p of group) p.columns = n
    group = []
  }
  for (const p of timed) {
    if (p.top >= groupEnd) {
      close()
      groupEnd = -1
    }
    const taken = new Set(group.filter((q) => q.top + q.height > p.top).map((q) => q.column))
    let col = 0
    while (taken.has(col)) col++
    p.column = col
    group.push(p)
    groupEnd = Math.max(groupEnd, p.top + p.height)
  }
  close()
  return timed
}

// ---- server records --------------------------------------------------------------------------

type Obj = Record<string, unknown>
const str = (v: unknown) => (typeof v === 'string' ? v : '')

/** A date-only value is local midnight; other values are instants. */
function when(v: unknown): { date: Date; dateOnly: boolean } | null {
  const o = v && typeof v === 'object' ? (v as Obj) : null
  const raw = o ? str(o.dateTime) || str(o.date) : str(v)
  if (!raw) return null
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(raw)
  if (m) return { date: new Date(+m[1], +m[2] - 1, +m[3]), dateOnly: true }
  const t = new Date(raw)
  return Number.isNaN(t.getTime()) ? null : { date: t, dateOnly: false }
}

export function readEvent(raw: unknown): CalEvent | null {
  const o = (raw && typeof raw === 'object' ? raw : {}) as Obj
  const id = str(o.id)
  const s = when(o.start ?? o.start_time)
  const e = when(o.end ?? o.end_time) ?? s
  if (!id || !s || !e) return null
  const allDay = o.all_day === true || (s.dateOnly && e.dateOnly)
  const attendees = Array.isArray(o.attendees)
    ? o.attendees.map((a) => (typeof a === 'string' ? a : str((a as Obj)?.email))).filter(Boolean)
    : Array.isArray(o.attendee_emails)
      ? o.attendee_emails.map(str).filter(Boolean)
      : []
  return {
    id,
    title: str(o.title) || str(o.summary) || '(No title)',
    start: s.date,
    end: e.date.getTime() < s.date.getTime() ? s.date : e.date,
    allDay,
    description: str(o.description),
    location: str(o.location),
    attendees,
    link: str(o.meeting_link) || str(o.hangoutLink),
  }
}

export function readEvents(reply: unknown): CalEvent[] {
  const o = (reply && typeof reply === 'object' ? reply : {}) as Obj
  const list = Array.isArray(reply) ? reply : Array.isArray(o.events) ? o.events : []
  return list.map(readEvent).filter((e): e is CalEvent => e !== null)
}

export interface EventForm {
  title: string
  allDay: boolean
  /** "YYYY-MM-DD" for whole days, else "YYYY-MM-DDTHH:MM" in local time. */
  start: string
  end: string
  description: string
  location: string
  attendees: string
  link: string
}

const pad = (n: number) => String(n).padStart(2, '0')
export const dateInput = (d: Date) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`
export const timeInput = (d: Date) => `${dateInput(d)}T${pad(d.getHours())}:${pad(d.getMinutes())}`

/** Parses a form value as local time. */
function localValue(v: string): Date | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})(?:T(\d{2}):(\d{2}))?$/.exec(v.trim())
  if (!m) return null
  return new Date(+m[1], +m[2] - 1, +m[3], m[4] ? +m[4] : 0, m[5] ? +m[5] : 0)
}

export function formFor(e: CalEvent | null, day: Date = new Date()): EventForm {
  if (!e) {
    const start = new Date(day.getFullYear(), day.getMonth(), day.getDate(), 9, 0)
    return {
      title: '',
      allDay: false,
      start: timeInput(start),
      end: timeInput(new Date(start.getTime() + 3_600_000)),
      description: '',
      location: '',
      attendees: '',
      link: '',
    }
  }
  // A whole-day event ends at the midnight after its last day; the form shows that last day.
  const lastDay = e.allDay ? addDays(e.end, e.end.getTime() > e.start.getTime() ? -1 : 0) : e.end
  return {
    title: e.title,
    allDay: e.allDay,
    start: e.allDay ? dateInput(e.start) : timeInput(e.start),
    end: e.allDay ? dateInput(lastDay) : timeInput(e.end),
    description: e.description,
    location: e.location,
    attendees: e.attendees.join(', '),
    link: '',
  }
}

/**
 * The members sent to the server. Whole days go as dates with the end after the last day;
 * times as UTC instants. Throws the text the form shows.
 */
export function eventData(f: EventForm, update: boolean): Record<string, unknown> {
  const title = f.title.trim()
  if (!title) throw new Error('Give the event a title')
  const s = localValue(f.start)
  const e = localValue(f.end)
  if (!s || !e) throw new Error('Give the event a start and an end')
  let start_time: string
  let end_time: string
  if (f.allDay) {
    const last = startOfDay(e)
    if (last.getTime() < startOfDay(s).getTime()) throw new Error('The event ends before it starts')
    start_time = dateInput(s)
    end_time = dateInput(addDays(last, 1))
  } else {
    if (e.getTime() <= s.getTime()) throw new Error('The event ends before it starts')
    start_time = s.toISOString()
    end_time = e.toISOString()
  }
  const out: Record<string, unknown> = { title, all_day: f.allDay, start_time, end_time }
  let description = f.description.trim()
  const link = f.link.trim()
  if (update && link) description = description ? `${description}\n\nJoin meeting: ${link}` : `Join meeting: ${link}`
  if (description || update) out.description = description
  if (f.location.trim() || update) out.location = f.location.trim()
  const attendees = f.attendees
    .split(/[,;\s]+/)
    .map((a) => a.trim())
    .filter(Boolean)
  for (const a of attendees) if (!/^[^@\s]+@[^@\s]+$/.test(a)) throw new Error(`Invalid address: ${a}`)
  if (attendees.length > 0) out.attendee_emails = attendees
  return out
}
