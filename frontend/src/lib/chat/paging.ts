// Paging of a channel's history. Pages come newest first with an offset counted from the newest
// top-level message; the page keeps the messages oldest first.
import type { Message } from './shapes'
import { timeOf } from './groups'

export const PAGE_SIZE = 50
/**
 * Pages overlap by this many messages: a message deleted since the last page shifts the
 * offsets by one, and the overlap keeps that from skipping a message.
 */
export const PAGE_OVERLAP = 5

export interface History {
  messages: Message[]
  /** Total of top-level messages as the server last said. */
  total: number
  /** Whether older messages may exist. */
  hasMore: boolean
}

export function emptyHistory(): History {
  return { messages: [], total: 0, hasMore: true }
}

/** Offset of the next older page for `h`. */
export function nextOffset(h: History): number {
  const confirmed = h.messages.filter((m) => !m.pending && !m.failed && !m.parent_id).length
  return Math.max(0, confirmed - PAGE_OVERLAP)
}

function byTime(a: Message, b: Message): number {
  return timeOf(a) - timeOf(b)
}

function unchanged(list: readonly Message[], page: readonly Message[]): boolean {
  if (page.length === 0) return true
  const have = new Map<string, Message>()
  // Pages come from the newest end; looking at the tail is enough to find them.
  for (let i = list.length - 1; i >= 0 && have.size < page.length * 4 + 64; i--) have.set(list[i]!.id, list[i]!)
  return page.every((m) => {
    if (!m || !m.id || m.parent_id) return true
    const h = have.get(m.id)
    return !!h && !h.pending && (m.modified ?? '') <= (h.modified ?? '') && m.content === h.content
  })
}

/**
 * Messages of `page` merged into `list` (both any order), oldest first, each id once. When
 * the page brings nothing new, `list` itself comes back, so views built on it stay as they are.
 */
export function mergeMessages(list: readonly Message[], page: readonly Message[]): Message[] {
  if (unchanged(list, page)) return list as Message[]
  const byId = new Map<string, Message>()
  for (const m of list) byId.set(m.id, m)
  for (const m of page) {
    if (!m || !m.id || m.parent_id) continue
    const had = byId.get(m.id)
    // A page fetched earlier must not undo a newer change that arrived live.
    if (!had || (m.modified ?? '') >= (had.modified ?? '')) byId.set(m.id, had?.pending ? m : { ...had, ...m })
  }
  const all = [...byId.values()]
  // Stable sort: already ordered input stays as it is.
  return all.sort(byTime)
}

/** `h` after a page fetched with `limit` has arrived. */
export function applyPage(h: History, page: readonly Message[] | null, count: number, limit: number): History {
  const got = page ?? []
  const before = h.messages.length
  const messages = mergeMessages(h.messages, got)
  const added = messages.length - before
  const topLevel = messages.filter((m) => !m.pending && !m.failed).length
  // No more when the page came short, when nothing new came, or when all are here.
  const hasMore = got.length >= limit && added > 0 && topLevel < count
  return { messages, total: count, hasMore }
}

/** Adds or replaces one message (live event or own send). */
export function upsertMessage(h: History, m: Message): History {
  const i = h.messages.findIndex((x) => x.id === m.id)
  if (i >= 0) {
    const messages = h.messages.slice()
    messages[i] = { ...messages[i]!, ...m, pending: false, failed: undefined }
    return { ...h, messages }
  }
  const messages = h.messages.slice()
  // New messages normally come last; keep the order by time when one does not.
  const t = timeOf(m)
  let at = messages.length
  while (at > 0 && timeOf(messages[at - 1]!) > t && !messages[at - 1]!.pending) at--
  messages.splice(at, 0, m)
  return { ...h, messages, total: h.total + 1 }
}

export function removeMessage(h: History, id: string): History {
  const messages = h.messages.filter((m) => m.id !== id)
  return messages.length === h.messages.length ? h : { ...h, messages, total: Math.max(0, h.total - 1) }
}
