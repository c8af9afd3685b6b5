// Routine schedules: the named presets, five-field cron expressions (minute, hour, day of month,
// month, day of week) checked field by field, their next runs, and a few words that say them.

export const PRESETS = {
  hourly: '0 * * * *',
  daily: '0 9 * * *',
  weekdays: '0 9 * * 1-5',
  weekly: '0 9 * * 1',
} as const
export type Preset = keyof typeof PRESETS
export const PRESET_NAMES = Object.keys(PRESETS) as Preset[]

export function isPreset(s: string): s is Preset {
  return Object.hasOwn(PRESETS, s)
}

/** The cron expression of a preset, or the text itself when it names none. */
export function presetCron(s: string): string {
  return isPreset(s) ? PRESETS[s] : s
}

/** The preset whose expression this is, if any. */
export function presetOf(cron: string): Preset | null {
  const norm = cron.trim().split(/\s+/).join(' ')
  return PRESET_NAMES.find((p) => PRESETS[p] === norm) ?? null
}

interface FieldDef {
  name: string
  min: number
  max: number
  names?: readonly string[]
}

const MONTHS = ['jan', 'feb', 'mar', 'apr', 'may', 'jun', 'jul', 'aug', 'sep', 'oct', 'nov', 'dec'] as const
const DAYS = ['sun', 'mon', 'tue', 'wed', 'thu', 'fri', 'sat'] as const

const FIELDS: readonly FieldDef[] = [
  { name: 'minute', min: 0, max: 59 },
  { name: 'hour', min: 0, max: 23 },
  { name: 'day of month', min: 1, max: 31 },
  { name: 'month', min: 1, max: 12, names: MONTHS },
  // 7 is Sunday as well as 0.
  { name: 'day of week', min: 0, max: 7, names: DAYS },
]

export interface Cron {
  minutes: Set<number>
  hours: Set<number>
  days: Set<number>
  months: Set<number>
  weekdays: Set<number>
  /** Whether day of month / day of week were restricted (cron ORs the two when both are). */
  dayRestricted: boolean
  weekdayRestricted: boolean
}

export type ParsedCron = { ok: true; cron: Cron } | { ok: false; error: string }

function value(text: string, f: FieldDef): number | null {
  const lower = text.toLowerCase()
  if (f.names) {
    const i = f.names.indexOf(lower as never)
    if (i >= 0) return f.name === 'month' ? i + 1 : i
  }
  if (!/^\d{1,2}$/.test(text)) return null
  return Number(text)
}

function parseField(text: string, f: FieldDef): Set<number> | string {
  const out = new Set<number>()
  for (const part of text.split(',')) {
    const m = /^([^/]+)(?:\/(\d+))?$/.exec(part)
    if (!m) return `${f.name}: "${part}" is not understood`
    const [, range, stepText] = m
    const step = stepText === undefined ? 1 : Number(stepText)
    if (step < 1) return `${f.name}: the step must be at least 1`
    let lo: number
    let hi: number
    if (range === '*') {
      lo = f.min
      hi = f.name === 'day of week' ? 6 : f.max
    } else {
      const bounds = range!.split('-')
      if (bounds.length > 2) return `${f.name}: "${part}" is not understood`
      const a = value(bounds[0]!, f)
      const b = bounds.length === 2 ? value(bounds[1]!, f) : a
      if (a === null || b === null) return `${f.name}: "${part}" is not understood`
      lo = a
      hi = stepText !== undefined && bounds.length === 1 ? f.max : b
      for (const v of [a, b]) {
        if (v < f.min || v > f.max) return `${f.name}: ${v} is outside ${f.min}–${f.max}`
      }
      if (lo > hi) return `${f.name}: the range ${part} runs backwards`
    }
    for (let v = lo; v <= hi; v += step) out.add(f.name === 'day of week' && v === 7 ? 0 : v)
  }
  return out
}

/** Parses a five-field cron expression (or a preset's name); the error names the field at fault. */
export function parseCron(text: string): ParsedCron {
  const parts = presetCron(text.trim()).split(/\s+/).filter(Boolean)
  if (parts.length !== 5)
    return { ok: false, error: `a schedule has 5 fields (minute hour day month weekday), not ${parts.length}` }
  const sets: Set<number>[] = []
  for (let i = 0; i < 5; i++) {
    const r = parseField(parts[i]!, FIELDS[i]!)
    if (typeof r === 'string') return { ok: false, error: r }
    sets.push(r)
  }
  return {
    ok: true,
    cron: {
      minutes: sets[0]!,
      hours: sets[1]!,
      days: sets[2]!,
      months: sets[3]!,
      weekdays: sets[4]!,
      dayRestricted: parts[2] !== '*' && !parts[2]!.startsWith('*/'),
      weekdayRestricted: parts[4] !== '*' && !parts[4]!.startsWith('*/'),
    },
  }
}

function dayMatches(c: Cron, d: Date): boolean {
  const dom = c.days.has(d.getDate())
  const dow = c.weekdays.has(d.getDay())
  if (c.dayRestricted && c.weekdayRestricted) return dom || dow
  return dom && dow
}

/** How far ahead to look before deciding that a schedule never fires (a 30 February); a 29 February
 * can be eight years away. */
const HORIZON_MS = 9 * 366 * 24 * 3600 * 1000

/** The next `count` times (local time) strictly after `from` at which the schedule fires. */
export function nextRuns(c: Cron, from: Date, count: number): Date[] {
  const out: Date[] = []
  const d = new Date(from.getTime())
  d.setSeconds(0, 0)
  d.setMinutes(d.getMinutes() + 1)
  const end = from.getTime() + HORIZON_MS
  while (out.length < count && d.getTime() <= end) {
    if (!c.months.has(d.getMonth() + 1)) {
      d.setMonth(d.getMonth() + 1, 1)
      d.setHours(0, 0, 0, 0)
    } else if (!dayMatches(c, d)) {
      d.setDate(d.getDate() + 1)
      d.setHours(0, 0, 0, 0)
    } else if (!c.hours.has(d.getHours())) {
      d.setHours(d.getHours() + 1, 0, 0, 0)
    } else if (!c.minutes.has(d.getMinutes())) {
      d.setMinutes(d.getMinutes() + 1, 0, 0)
    } else {
      out.push(new Date(d.getTime()))
      d.setMinutes(d.getMinutes() + 1, 0, 0)
    }
  }
  return out
}

const DAY_NAMES = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday']

function two(n: number): string {
  return String(n).padStart(2, '0')
}

/** A few words for the common shapes of schedule; the expression itself for the rest. */
export function describeCron(text: string): string {
  const p = parseCron(text)
  if (!p.ok) return ''
  const expr = presetCron(text.trim()).split(/\s+/)
  const [mi, h, dom, mon, dow] = expr as [string, string, string, string, string]
  const one = (s: string) => /^\d{1,2}$/.test(s)
  if (dom !== '*' || mon !== '*') return `cron ${expr.join(' ')}`
  if (one(mi) && h === '*' && dow === '*') return mi === '0' ? 'Every hour' : `Every hour at :${two(Number(mi))}`
  if (mi === '*' && h === '*' && dow === '*') return 'Every minute'
  const everyN = /^\*\/(\d+)$/.exec(mi)
  if (everyN && h === '*' && dow === '*') return `Every ${everyN[1]} minutes`
  if (one(mi) && one(h)) {
    const at = `at ${two(Number(h))}:${two(Number(mi))}`
    if (dow === '*') return `Every day ${at}`
    if (dow === '1-5') return `Weekdays ${at}`
    if (one(dow)) return `Every ${DAY_NAMES[Number(dow) % 7]} ${at}`
  }
  return `cron ${expr.join(' ')}`
}
