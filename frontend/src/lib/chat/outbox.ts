// Messages written while the server cannot be reached: kept in order and delivered once each when it
// is back. Pure: the store hands in the sending function and tells when to try again.

export interface OutboxTarget {
  channelId: string
  isDM: boolean
  workspaceId: string
}

export interface OutboxItem {
  /** The page's own id of the message shown as pending (local:N). */
  localId: string
  target: OutboxTarget
  content: string
  queuedAt: number
  /**
   * Sent with every attempt of this message: a send whose answer was lost (time-out, dropped reply)
   * may have reached the server, and the server keeps one message per key, so a retry adds none.
   */
  clientId: string
}

/** A fresh key for one message written here. */
export function newClientId(): string {
  const b = new Uint8Array(16)
  globalThis.crypto.getRandomValues(b)
  return Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('')
}

/**
 * Whether a failed send may go again later: the server or the way to it was gone (no connection,
 * time-out, reset, a 5xx). An answer the server gave on purpose (403, 404, 422…) is final.
 */
export function isTransient(e: unknown): boolean {
  const m = e instanceof Error ? e.message : typeof e === 'string' ? e : ''
  if (/status 5\d\d\b|\b50[234]\b.*(gateway|unavailable)|service unavailable/i.test(m)) return true
  return /connection refused|couldn't connect|could not connect|failed to connect|timed out|timeout|connection reset|reset by peer|empty reply|recv failure|send failure|network|failed to fetch|host unreachable|server returned nothing|transfer closed|partial file|data rewind wasn't possible/i.test(
    m,
  )
}

export interface OutboxHooks {
  /** Sends one message; resolves once the server has it. */
  send(item: OutboxItem): Promise<void>
  /** A message the server refused for good: it leaves the queue. */
  failed?(item: OutboxItem, e: unknown): void
  /** The queue's length changed. */
  changed?(size: number): void
}

export class Outbox {
  private items: OutboxItem[] = []
  private flushing: Promise<boolean> | null = null

  constructor(private readonly hooks: OutboxHooks) {}

  get size(): number {
    return this.items.length
  }

  list(): readonly OutboxItem[] {
    return this.items
  }

  has(localId: string): boolean {
    return this.items.some((i) => i.localId === localId)
  }

  add(item: OutboxItem): void {
    if (this.has(item.localId)) return
    this.items.push(item)
    this.hooks.changed?.(this.items.length)
  }

  remove(localId: string): void {
    const before = this.items.length
    this.items = this.items.filter((i) => i.localId !== localId)
    if (this.items.length !== before) this.hooks.changed?.(this.items.length)
  }

  /**
   * Sends the queue in order, one at a time. Stops at the first transient failure (that message and
   * those after it stay); a final refusal drops only that message. Calls while a flush runs share it,
   * so a message is never sent twice. Resolves true when the queue is empty.
   */
  flush(): Promise<boolean> {
    if (!this.flushing) this.flushing = this.run().finally(() => (this.flushing = null))
    return this.flushing
  }

  private async run(): Promise<boolean> {
    while (this.items.length > 0) {
      const item = this.items[0]!
      try {
        await this.hooks.send(item)
      } catch (e) {
        if (isTransient(e)) return false
        this.hooks.failed?.(item, e)
      }
      this.remove(item.localId)
    }
    return true
  }
}
