// Reading an agent's progress out of its message: which steps show, their durations, and the
// phrases of a spinner that has no step to show yet.
import type { AgentStep, AgentWorker, Message } from './shapes'

export const WORKING_PHRASES = [
  'Thinking…',
  'Working on it…',
  'Processing…',
  'One moment…',
  'Cooking up a response…',
] as const
export const PHRASE_MS = 3000

/** "<1s", "42s", "2m", "1m 15s". */
export function formatDuration(seconds: number): string {
  if (!(seconds >= 1)) return '<1s'
  const s = Math.floor(seconds)
  if (s < 60) return `${s}s`
  const m = Math.floor(s / 60)
  const r = s % 60
  return r ? `${m}m ${r}s` : `${m}m`
}

/** Time elapsed in a running step: the same, but empty under one second. */
export function formatElapsed(seconds: number): string {
  return seconds >= 1 ? formatDuration(seconds) : ''
}

export function shownSteps(steps: readonly AgentStep[] | null | undefined): AgentStep[] {
  return (steps ?? []).filter((s) => s && s.tool !== '_thinking')
}

export function stepMark(status: string | undefined): string {
  return status === 'done' ? '✓' : status === 'error' ? '✗' : '•'
}

export function stepDuration(s: AgentStep): string {
  if (s.status !== 'done' || !s.started_at || !s.finished_at) return ''
  return formatDuration(s.finished_at - s.started_at)
}

export function workerSummary(w: AgentWorker): string {
  const n = shownSteps(w.steps).length
  const steps = n === 1 ? '1 step' : `${n} steps`
  return w.started_at && w.finished_at ? `${steps}, ${formatDuration(w.finished_at - w.started_at)}` : steps
}

export type Progress =
  | { kind: 'none' }
  | { kind: 'workers'; workers: AgentWorker[] }
  | { kind: 'steps'; done: AgentStep[]; current: AgentStep | null }
  | { kind: 'spinner' }
  | { kind: 'finished'; steps: AgentStep[] }

/** What the message shows of the agent's work. */
export function progressOf(m: Pick<Message, 'agent_working' | 'agent_steps' | 'agent_workers'>): Progress {
  if (m.agent_workers && m.agent_workers.length > 0) return { kind: 'workers', workers: m.agent_workers }
  const steps = shownSteps(m.agent_steps)
  if (m.agent_working) {
    if (steps.length === 0) return { kind: 'spinner' }
    const done = steps.filter((s) => s.status !== 'in_progress')
    const current = steps.length ? steps[steps.length - 1]! : null
    return { kind: 'steps', done, current: current && current.status === 'in_progress' ? current : current }
  }
  return steps.length > 1 ? { kind: 'finished', steps } : { kind: 'none' }
}

/** A phrase picked for one message: where in the list its spinner starts. */
export function phraseStart(messageId: string): number {
  let h = 0
  for (const ch of messageId) h = (h * 31 + ch.charCodeAt(0)) | 0
  return Math.abs(h) % WORKING_PHRASES.length
}

/** The routine a message came from, when it is a routine's output. */
export function routineOf(m: Pick<Message, 'metadata'>): { name: string } | null {
  const md = m.metadata
  if (!md || typeof md !== 'object' || !('routine_id' in md)) return null
  const name = typeof md.routine_name === 'string' && md.routine_name ? md.routine_name : 'Routine'
  return { name }
}
