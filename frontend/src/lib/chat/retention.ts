// How much of the conversations the user is not looking at stays in memory. A long session visits
// many channels and scrolls far back in some, while live traffic keeps adding to all of them: a
// conversation out of sight keeps only its newest page (reloaded, and older pages paged in again,
// when it is opened), and only the most recently opened ones keep anything at all.
import { PAGE_SIZE, type History } from './paging'

/** Top-level messages a conversation out of sight keeps. */
export const KEEP_HIDDEN = PAGE_SIZE
/** Conversations whose histories stay in memory, the most recently opened ones. */
export const MAX_HISTORIES = 24

/**
 * `h` with only its newest `keep` confirmed messages and every message still waiting to go or
 * failed (the user's own, never dropped). `h` itself when nothing goes.
 */
export function trimHistory(h: History, keep = KEEP_HIDDEN): History {
  let confirmed = 0
  for (const m of h.messages) if (!m.pending && !m.failed) confirmed++
  if (confirmed <= keep) return h
  let drop = confirmed - keep
  const messages = h.messages.filter((m) => m.pending || m.failed || drop-- <= 0)
  return { ...h, messages, hasMore: true }
}

/**
 * Most recently used ids, newest last, at most `max` of them. `touch` moves an id to the end and
 * returns the ids that fell out.
 */
export class RecentIds {
  private readonly order: string[] = []

  constructor(private readonly max = MAX_HISTORIES) {}

  touch(id: string, keep: (id: string) => boolean = () => false): string[] {
    const i = this.order.indexOf(id)
    if (i >= 0) this.order.splice(i, 1)
    this.order.push(id)
    const out: string[] = []
    // The oldest go first; one that must stay (a message still waiting to go) is skipped.
    for (let j = 0; this.order.length - out.length > this.max && j < this.order.length - 1; j++) {
      const old = this.order[j]!
      if (!keep(old)) out.push(old)
    }
    for (const o of out) this.order.splice(this.order.indexOf(o), 1)
    return out
  }

  forget(id: string): void {
    const i = this.order.indexOf(id)
    if (i >= 0) this.order.splice(i, 1)
  }

  clear(): void {
    this.order.length = 0
  }

  list(): readonly string[] {
    return this.order
  }
}
