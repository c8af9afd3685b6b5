// Other people's pointers over a shared board, and the sending of one's own.

export const POINTER_COLOURS = ['#ef4444', '#f97316', '#eab308', '#22c55e', '#06b6d4', '#3b82f6', '#8b5cf6', '#ec4899']
export const SEND_EVERY_MS = 50
export const STALE_AFTER_MS = 5000
export const SWEEP_EVERY_MS = 2000

/** A colour per user: a 32-bit string hash (×31 + code) picks one of eight. */
export function pointerColour(userId: string): string {
  let h = 0
  for (let i = 0; i < userId.length; i++) h = (Math.imul(h, 31) + userId.charCodeAt(i)) | 0
  return POINTER_COLOURS[Math.abs(h) % POINTER_COLOURS.length]
}

/** The name others see: display name, else e-mail address, else "Unknown". */
export function pointerName(user: { display_name?: string; email?: string } | null | undefined): string {
  return user?.display_name || user?.email || 'Unknown'
}

export interface RemotePointer {
  userId: string
  name: string
  x: number
  y: number
  colour: string
  at: number
}

export class PointerTracker {
  private byUser = new Map<string, RemotePointer>()

  /** From a "board.cursor_move" event's data; false when it names no user or position. */
  update(data: unknown, now: number): boolean {
    if (!data || typeof data !== 'object') return false
    const d = data as Record<string, unknown>
    const userId = typeof d.user_id === 'string' ? d.user_id : ''
    if (!userId || typeof d.x !== 'number' || typeof d.y !== 'number') return false
    if (!Number.isFinite(d.x) || !Number.isFinite(d.y)) return false
    const name = typeof d.user_name === 'string' && d.user_name ? d.user_name : 'Unknown'
    this.byUser.set(userId, { userId, name, x: d.x, y: d.y, colour: pointerColour(userId), at: now })
    return true
  }

  /** Drops pointers that have not moved for longer than the limit; true when one went. */
  sweep(now: number): boolean {
    let gone = false
    for (const [id, p] of this.byUser) {
      if (now - p.at > STALE_AFTER_MS) {
        this.byUser.delete(id)
        gone = true
      }
    }
    return gone
  }

  clear(): void {
    this.byUser.clear()
  }

  list(): RemotePointer[] {
    return [...this.byUser.values()]
  }
}

/** At most one send per interval, always with the latest value; the last one is never lost. */
export class LatestThrottle<T> {
  private pending: T | undefined
  private has = false
  private last = -Infinity
  private timer: ReturnType<typeof setTimeout> | null = null

  constructor(
    private readonly send: (v: T) => void,
    private readonly every = SEND_EVERY_MS,
    private readonly now: () => number = Date.now,
  ) {}

  push(v: T): void {
    this.pending = v
    this.has = true
    const wait = this.last + this.every - this.now()
    if (wait <= 0) this.flush()
    else if (!this.timer) this.timer = setTimeout(() => this.flush(), wait)
  }

  private flush(): void {
    if (this.timer) clearTimeout(this.timer)
    this.timer = null
    if (!this.has) return
    this.has = false
    this.last = this.now()
    this.send(this.pending as T)
  }

  cancel(): void {
    if (this.timer) clearTimeout(this.timer)
    this.timer = null
    this.has = false
  }
}
