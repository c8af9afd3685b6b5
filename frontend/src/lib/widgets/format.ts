// What the widget renderers compute from a widget's members: counted-up key figures, poll
// percentages, bar widths and colours, column counts, previews, and which addresses may be loaded.
import type { PollOption, PollTextResponse } from './types'

/** A member as display text: texts as they are, numbers and flags written out, anything else empty. */
export function textOf(v: unknown): string {
  if (typeof v === 'string') return v
  if (typeof v === 'number' || typeof v === 'boolean') return String(v)
  return ''
}

// ---- key figures ----

export interface KpiNumber {
  prefix: string
  target: number
  decimals: number
  commas: boolean
  suffix: string
}

const KPI_TEXT = /^([^\d]*?)(\d(?:[\d,]*\d)?(?:\.\d+)?)([^\d]*)$/

/** A KPI value that counts up, or null for a text shown unchanged. */
export function parseKpiValue(v: unknown): KpiNumber | null {
  if (typeof v === 'number') {
    if (!Number.isFinite(v)) return null
    const s = String(Math.abs(v))
    if (/e/i.test(s)) return null
    const dot = s.indexOf('.')
    return {
      prefix: v < 0 ? '-' : '',
      target: Math.abs(v),
      decimals: dot < 0 ? 0 : s.length - dot - 1,
      commas: false,
      suffix: '',
    }
  }
  if (typeof v !== 'string') return null
  const m = KPI_TEXT.exec(v)
  if (!m) return null
  const digits = m[2]
  const dot = digits.indexOf('.')
  const commas = digits.includes(',')
  if (commas && !/^\d{1,3}(,\d{3})*(\.\d+)?$/.test(digits)) return null
  const target = Number(digits.replace(/,/g, ''))
  if (!Number.isFinite(target)) return null
  return { prefix: m[1], target, decimals: dot < 0 ? 0 : digits.length - dot - 1, commas, suffix: m[3] }
}

/** The figure at `x` (between 0 and the target) written like the original value. */
export function formatKpi(k: KpiNumber, x: number): string {
  let s = x.toFixed(k.decimals)
  if (k.commas) {
    const [whole, frac] = s.split('.')
    s = whole.replace(/\B(?=(\d{3})+(?!\d))/g, ',') + (frac !== undefined ? `.${frac}` : '')
  }
  return k.prefix + s + k.suffix
}

/** The count-up at a fraction `t` of its run (ease-out); the whole value from 1 on. */
export function countUp(k: KpiNumber, t: number): string {
  if (!(t < 1)) return formatKpi(k, k.target)
  const eased = 1 - Math.pow(1 - Math.max(0, t), 3)
  return formatKpi(k, k.target * eased)
}

export function trendMark(trend: unknown): { mark: string; kind: 'up' | 'down' | 'flat' } {
  if (trend === 'up') return { mark: '▲', kind: 'up' }
  if (trend === 'down') return { mark: '▼', kind: 'down' }
  return { mark: '●', kind: 'flat' }
}

/** Columns of the KPI grid: two for up to two metrics, three for three, else two (four when wide). */
export function kpiColumns(count: number, wide: boolean): number {
  if (count <= 2) return 2
  if (count === 3) return 3
  return wide ? 4 : 2
}

// ---- polls ----

function votesOf(o: PollOption | unknown): number {
  const v = (o as PollOption | null)?.votes
  return typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : 0
}

/** Each option's share in whole per cent, against `total` when given, else against the sum of the votes. */
export function pollPercents(options: readonly unknown[], total?: unknown): number[] {
  const base =
    typeof total === 'number' && Number.isFinite(total) && total > 0
      ? total
      : options.reduce<number>((n, o) => n + votesOf(o), 0)
  return options.map((o) => (base > 0 ? Math.round((votesOf(o) * 100) / base) : 0))
}

export function pollVoteTotal(options: readonly unknown[], total?: unknown): number {
  if (typeof total === 'number' && Number.isFinite(total) && total >= 0) return total
  return options.reduce<number>((n, o) => n + votesOf(o), 0)
}

function timeOf(r: PollTextResponse): number {
  const c = r?.createdAt
  const t = typeof c === 'number' ? c : typeof c === 'string' ? Date.parse(c) : NaN
  return Number.isNaN(t) ? -Infinity : t
}

/** Open-text answers newest first; answers without a time keep their order at the end. */
export function newestFirst(responses: readonly PollTextResponse[]): PollTextResponse[] {
  return responses
    .map((r, i) => ({ r, i, t: timeOf(r) }))
    .sort((a, b) => b.t - a.t || a.i - b.i)
    .map((x) => x.r)
}

export function voterName(r: PollTextResponse): string {
  const v = r?.voter
  if (typeof v === 'string') return v
  return textOf(v?.displayName)
}

// ---- progress bars ----

export const BAR_PALETTE = ['#4f7cff', '#2eb67d', '#ecb22e', '#e01e5a', '#9b59b6', '#36c5f0'] as const

/** A bar's value in per cent, held between 0 and 100; a value that is no number counts as 0. */
export function barPercent(v: unknown): number {
  const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() ? Number(v) : NaN
  if (!Number.isFinite(n)) return 0
  return Math.min(100, Math.max(0, n))
}

export function barColor(color: unknown, index: number): string {
  return typeof color === 'string' && color.trim() ? color : BAR_PALETTE[index % BAR_PALETTE.length]
}

// ---- e-mail, contact, timeline ----

export const EMAIL_PREVIEW_CHARS = 60

/** The folded form of a message body: its first 60 characters. */
export function emailPreview(body: unknown): string {
  const chars = Array.from(textOf(body))
  return chars.length > EMAIL_PREVIEW_CHARS ? chars.slice(0, EMAIL_PREVIEW_CHARS).join('') + '…' : chars.join('')
}

export function avatarOf(avatar: unknown): { image: string } | { text: string } {
  const a = textOf(avatar)
  if (!a) return { text: '👤' }
  if (a.startsWith('http')) return { image: a }
  return { text: a }
}

export function timelineStatus(s: unknown): 'done' | 'active' | 'pending' {
  return s === 'done' || s === 'active' ? s : 'pending'
}

// ---- addresses ----

/**
 * The address a web page widget may show in its frame: an absolute http(s) address of another
 * origin than the app's own. Anything else (javascript:, data:, a relative path, the app itself)
 * would run with the app's origin or beside it, so it is refused and the widget shows a link card.
 */
export function frameAddress(url: unknown, appOrigin: string): string | null {
  if (typeof url !== 'string') return null
  let u: URL
  try {
    u = new URL(url.trim())
  } catch {
    return null
  }
  if (u.protocol !== 'http:' && u.protocol !== 'https:') return null
  if (u.username || u.password) return null
  if (u.origin === appOrigin) return null
  return u.href
}

/** An image address to load: absolute http(s), or an inline raster or SVG image; else null. */
export function imageAddress(url: unknown): string | null {
  if (typeof url !== 'string') return null
  const s = url.trim()
  if (/^data:image\//i.test(s)) return s
  try {
    const u = new URL(s)
    return u.protocol === 'http:' || u.protocol === 'https:' ? u.href : null
  } catch {
    return null
  }
}

/** An address for a plain link (the link card): absolute http(s) only. */
export function linkAddress(url: unknown): string | null {
  const a = imageAddress(url)
  return a && !a.startsWith('data:') ? a : null
}
