// What a channel missed while the socket was away: pages are fetched from the newest back until one
// reaches what the page already held, so every message posted meanwhile comes, not only the last page.
import type { Message } from './shapes'
import { timeOf } from './groups'
import { PAGE_OVERLAP } from './paging'

export interface GapPage {
  messages: Message[] | null
  count: number
}

/** Where the held history ends: its newest confirmed top-level messages, taken before any fetch. */
export interface GapAnchor {
  ids: ReadonlySet<string>
  /** Time of the newest of them (ms). */
  newest: number
}

export interface GapResult {
  /** Every message fetched, newest pages first (merge them by id). */
  messages: Message[]
  /** The server's latest count of top-level messages. */
  count: number
  /** False when the page cap was hit before reaching the held messages: a hole may remain. */
  complete: boolean
}

/** The anchor of a held list; null when nothing confirmed is held (one page is then enough). */
export function gapAnchor(held: readonly Message[]): GapAnchor | null {
  const ids = new Set<string>()
  let newest = -Infinity
  for (const m of held) {
    if (m.pending || m.failed || m.parent_id || !m.id) continue
    ids.add(m.id)
    newest = Math.max(newest, timeOf(m))
  }
  return ids.size ? { ids, newest } : null
}

/**
 * Fetches pages of `limit` from offset 0 back until a page holds an anchored message, or goes back
 * past the anchor's time (the newest held one was deleted meanwhile), or the history's start is
 * reached. Offsets follow the count, so messages arriving between two pages shift nothing out, and
 * consecutive pages overlap so that a deletion meanwhile skips none either.
 */
export async function fetchGap(
  anchor: GapAnchor | null,
  fetchPage: (offset: number, limit: number) => Promise<GapPage>,
  limit: number,
  maxPages: number,
): Promise<GapResult> {
  const out: Message[] = []
  let offset = 0
  let count = -1
  for (let n = 0; n < maxPages; n++) {
    const page = await fetchPage(offset, limit)
    const got = page.messages ?? []
    const grew = count < 0 ? 0 : page.count - count
    count = page.count
    out.push(...got)
    if (!anchor || got.length < limit) return { messages: out, count, complete: true }
    const reached = got.some(
      (m) => m && (anchor.ids.has(m.id) || (!m.parent_id && !Number.isNaN(timeOf(m)) && timeOf(m) < anchor.newest)),
    )
    if (reached) return { messages: out, count, complete: true }
    offset = Math.max(0, offset + got.length - PAGE_OVERLAP + grew)
  }
  return { messages: out, count: Math.max(count, 0), complete: false }
}
