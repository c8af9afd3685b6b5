// The window's focus as the host's notification gate needs it, the taskbar badge count, and
// the channel a notification asked for while the window was in the background.

export interface NavigateRequest {
  channel_id: string
  channel_name: string
  is_dm: boolean
  sender_name: string
}

export interface FocusHost {
  SetWindowFocused(focused: boolean): Promise<unknown>
  SetBadgeCount(count: number): Promise<unknown>
}

/** The four keys of a "notification:navigate" payload, or null without a channel. */
export function navigateRequest(payload: unknown): NavigateRequest | null {
  if (!payload || typeof payload !== 'object') return null
  const p = payload as Record<string, unknown>
  const s = (v: unknown) => (typeof v === 'string' ? v : '')
  const channel_id = s(p.channel_id)
  if (!channel_id) return null
  return { channel_id, channel_name: s(p.channel_name), is_dm: p.is_dm === true, sender_name: s(p.sender_name) }
}

export class FocusTracker {
  focused = false
  badge = 0
  pending: NavigateRequest | null = null

  constructor(
    private readonly host: FocusHost,
    private readonly navigate: (to: NavigateRequest) => void,
    private readonly warn: (what: string, e: unknown) => void = (w, e) => console.warn(`[focus] ${w}:`, e),
  ) {}

  private guard(what: string, p: () => Promise<unknown>): void {
    try {
      p().catch((e) => this.warn(what, e))
    } catch (e) {
      this.warn(what, e)
    }
  }

  /** Once at start with the window's focus as it is. */
  start(focused: boolean): void {
    this.focused = focused
    this.guard('SetWindowFocused', () => this.host.SetWindowFocused(focused))
  }

  focus(): void {
    this.focused = true
    this.guard('SetWindowFocused', () => this.host.SetWindowFocused(true))
    this.badge = 0
    this.guard('SetBadgeCount', () => this.host.SetBadgeCount(0))
    const to = this.pending
    this.pending = null
    if (to) this.navigate(to)
  }

  blur(): void {
    this.focused = false
    this.guard('SetWindowFocused', () => this.host.SetWindowFocused(false))
  }

  /** "notification:navigate": go now with the focus, else when the window next gains it. */
  request(payload: unknown): void {
    const to = navigateRequest(payload)
    if (!to) return
    if (this.focused) {
      this.pending = null
      this.navigate(to)
    } else {
      this.pending = to
    }
  }

  /** A new message was announced: one more on the badge, focus or not. */
  countMessage(): void {
    this.badge++
    const n = this.badge
    this.guard('SetBadgeCount', () => this.host.SetBadgeCount(n))
  }
}
