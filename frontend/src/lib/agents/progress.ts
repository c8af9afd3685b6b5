// Stopping an agent's work and showing its live preview: what an interrupt leaves of the progress
// message, and the preview's address, frame rules and probe.
import type { Message } from '../chat/shapes'

/** The newest message of this bot that is still working, if any. */
export function newestWorking(messages: readonly Message[], botUserId: string): Message | null {
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i]!
    if (m.agent_working && (!botUserId || m.user_id === botUserId)) return m
  }
  return null
}

/**
 * The message after a successful interrupt: a named worker becomes cancelled and the message
 * works on only while another worker still runs; without a worker the whole message stops.
 */
export function afterInterrupt(m: Message, workerId: string): Message {
  if (!workerId) return { ...m, agent_working: false }
  const workers = (m.agent_workers ?? []).map((w) =>
    w.worker_id === workerId && w.status === 'running'
      ? { ...w, status: 'cancelled', finished_at: w.finished_at ?? Math.floor(Date.now() / 1000) }
      : w,
  )
  return {
    ...m,
    agent_workers: workers,
    agent_working: !!m.agent_working && workers.some((w) => w.status === 'running'),
  }
}

export interface PreviewInfo {
  url: string
  sandboxId: string
}

/** The preview a message offers: one with an address that is active. */
export function previewOf(m: Pick<Message, 'preview'>): PreviewInfo | null {
  const p = m.preview
  if (!p || !p.active || typeof p.url !== 'string' || !p.url) return null
  return { url: p.url, sandboxId: typeof p.sandbox_id === 'string' ? p.sandbox_id : '' }
}

/** Only web addresses are shown, opened or copied; anything else (javascript:, data:) is refused. */
export function webAddress(s: unknown): string | null {
  if (typeof s !== 'string' || !s) return null
  try {
    const u = new URL(s)
    return u.protocol === 'http:' || u.protocol === 'https:' ? u.href : null
  } catch {
    return null
  }
}

/** The address to show: the sandbox's `preview_url` (with the viewer's access), else the message's. */
export function previewAddress(reply: unknown, fallback: string): string | null {
  const r = reply && typeof reply === 'object' ? (reply as Record<string, unknown>) : {}
  return webAddress(r.preview_url) ?? webAddress(fallback)
}

/** The same address with a fresh "t" parameter, so that a reload is never served from a cache. */
export function withFreshT(url: string, now: number): string {
  const u = new URL(url)
  u.searchParams.set('t', String(now))
  return u.href
}

/**
 * The frame's sandbox: the preview's scripts run with its own origin, which is never the app's;
 * a preview that would share the app's origin gets an opaque origin instead.
 */
export function frameSandbox(url: string, appOrigin: string): string {
  const base = 'allow-scripts allow-forms allow-popups allow-popups-to-escape-sandbox'
  let origin: string
  try {
    origin = new URL(url).origin
  } catch {
    return base
  }
  return origin === appOrigin ? base : `${base} allow-same-origin`
}

export const PROBE_TRIES = 30
export const PROBE_DELAY_MS = 2000

export interface ProbeDeps {
  /** Resolves when the address answers at all, rejects when it cannot be reached. */
  reach(url: string): Promise<unknown>
  sleep(ms: number): Promise<void>
  /** Stops probing (the panel closed). */
  cancelled?(): boolean
}

/** Probes the address up to 30 times, 2 seconds apart, until it answers; true when it did. */
export async function probeUntilUp(url: string, deps: ProbeDeps, tries = PROBE_TRIES): Promise<boolean> {
  for (let i = 0; i < tries; i++) {
    if (deps.cancelled?.()) return false
    try {
      await deps.reach(url)
      return true
    } catch {
      /* not up yet */
    }
    if (i < tries - 1) await deps.sleep(PROBE_DELAY_MS)
  }
  return false
}
