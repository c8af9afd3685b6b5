// Texts of huddle records: when a session ran, for how long, and who said or did what.
import { clockTime, fullTime } from '../../lib/chat/time'
import type { HuddleSession } from '../../stores/huddles'

export function text(v: unknown): string {
  return typeof v === 'string' ? v : typeof v === 'number' ? String(v) : ''
}

export function when(v: unknown): string {
  const t = Date.parse(text(v))
  return Number.isFinite(t) ? fullTime(t) : ''
}

export function clock(v: unknown): string {
  const t = Date.parse(text(v))
  return Number.isFinite(t) ? clockTime(t) : ''
}

/** "1 h 5 min", "12 min", "40 s"; empty while it runs or when a time is missing. */
export function duration(s: HuddleSession): string {
  const a = Date.parse(text(s.started_at))
  const b = Date.parse(text(s.ended_at))
  if (!Number.isFinite(a) || !Number.isFinite(b) || b < a) return ''
  const secs = Math.round((b - a) / 1000)
  if (secs < 60) return `${secs} s`
  const mins = Math.floor(secs / 60)
  return mins < 60 ? `${mins} min` : `${Math.floor(mins / 60)} h ${mins % 60} min`
}

export function isLive(s: HuddleSession): boolean {
  return !s.ended_at && s.status !== 'ended'
}

/** Names of the people who took part, each once. */
export function participantNames(s: HuddleSession): string[] {
  const names = new Set<string>()
  for (const p of Array.isArray(s.participants) ? s.participants : []) {
    if (!p || typeof p !== 'object') continue
    const o = p as Record<string, unknown>
    const n = text(o.display_name) || text(o.name) || text(o.user_id)
    if (n) names.add(n)
  }
  return [...names]
}

/** Who an entry of the chat or event log belongs to. */
export function whoOf(o: Record<string, unknown>): string {
  return (
    text(o.sender_name) || text(o.display_name) || text(o.created_by_name) || text(o.user_name) || text(o.user_id) || ''
  )
}

const EVENT_TEXT: Record<string, string> = {
  started: 'started the huddle',
  joined: 'joined',
  left: 'left',
  ended: 'The huddle ended',
  recording_started: 'started recording',
  recording_stopped: 'stopped recording',
  artifact: 'saved an artifact',
}

export function eventText(o: Record<string, unknown>): string {
  const type = text(o.event_type) || text(o.type)
  return EVENT_TEXT[type] ?? type.replace(/_/g, ' ')
}
