// What the page last showed, kept so that the next start can show it at once (and offline): the
// workspaces, the current workspace's channels, DMs and unread counts, and the newest page of the
// channels opened most recently. Everything here is pure; the stores decide when to save and restore.
// The snapshot is bounded in entries and in bytes, and every part of it ages out.

export const START_CACHE_KEY = 'dalvo:message-cache'
export const START_CACHE_VERSION = 1

export const LIMITS = {
  workspaces: 50,
  channels: 500,
  dms: 200,
  /** Channels whose newest page is kept, most recently opened first. */
  pages: 6,
  /** Messages kept per page (the newest ones). */
  messagesPerPage: 50,
  /** The whole snapshot as stored. Pages go, oldest first, until it fits. */
  bytes: 1_500_000,
} as const

/** A snapshot older than this is not shown at all: the lists would mislead more than help. */
export const MAX_AGE_MS = 30 * 24 * 3600_000
/** A channel's page older than this is dropped even when the lists are still shown. */
export const PAGE_MAX_AGE_MS = 7 * 24 * 3600_000

export interface CachedPage {
  channelId: string
  savedAt: number
  total: number
  messages: unknown[]
}

export interface Unread {
  channels: Record<string, number>
  mentions: Record<string, number>
  workspaces: Record<string, number>
}

export interface StartSnapshot<W = unknown, C = unknown, D = unknown, U = unknown> {
  v: number
  userId: string
  user: U | null
  savedAt: number
  workspaces: W[]
  workspaceId: string
  channels: C[]
  dms: D[]
  joined: string[]
  unread: Unread
  /** Most recently opened first. */
  pages: CachedPage[]
}

export function emptySnapshot(userId: string, now: number): StartSnapshot {
  return {
    v: START_CACHE_VERSION,
    userId,
    user: null,
    savedAt: now,
    workspaces: [],
    workspaceId: '',
    channels: [],
    dms: [],
    joined: [],
    unread: { channels: {}, mentions: {}, workspaces: {} },
    pages: [],
  }
}

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v)
const arr = (v: unknown): unknown[] => (Array.isArray(v) ? v : [])
const str = (v: unknown): string => (typeof v === 'string' ? v : '')

function counts(v: unknown): Record<string, number> {
  const out: Record<string, number> = {}
  if (!isObj(v)) return out
  for (const [k, n] of Object.entries(v))
    if (typeof n === 'number' && Number.isFinite(n) && n > 0) out[k] = Math.floor(n)
  return out
}

/** Records with a string id only; at most `max`. */
function records(v: unknown, max: number): Record<string, unknown>[] {
  return arr(v)
    .filter((x): x is Record<string, unknown> => isObj(x) && typeof x.id === 'string' && x.id !== '')
    .slice(0, max)
}

/**
 * The stored snapshot, or null when there is none worth showing: unreadable, another version,
 * another user (when the user is known), or too old. Pages too old, or of channels no longer
 * listed, are left out.
 */
export function parseSnapshot(raw: string | null, now: number, userId = ''): StartSnapshot | null {
  if (!raw) return null
  let v: unknown
  try {
    v = JSON.parse(raw)
  } catch {
    return null
  }
  if (!isObj(v) || v.v !== START_CACHE_VERSION) return null
  const owner = str(v.userId)
  if (!owner || (userId && owner !== userId)) return null
  const savedAt = Number(v.savedAt)
  // A clock set back makes a snapshot from "the future": treat it as too old to trust.
  if (!Number.isFinite(savedAt) || savedAt > now + 60_000 || now - savedAt > MAX_AGE_MS) return null
  const channels = records(v.channels, LIMITS.channels)
  const dms = records(v.dms, LIMITS.dms)
  const known = new Set([...channels, ...dms].map((c) => c.id as string))
  const unread = isObj(v.unread) ? v.unread : {}
  const pages: CachedPage[] = []
  for (const p of arr(v.pages)) {
    if (pages.length >= LIMITS.pages) break
    if (!isObj(p)) continue
    const id = str(p.channelId)
    const at = Number(p.savedAt)
    if (!id || !known.has(id) || pages.some((x) => x.channelId === id)) continue
    if (!Number.isFinite(at) || at > now + 60_000 || now - at > PAGE_MAX_AGE_MS) continue
    pages.push({
      channelId: id,
      savedAt: at,
      total: Math.max(0, Number(p.total) || 0),
      messages: records(p.messages, LIMITS.messagesPerPage),
    })
  }
  return {
    v: START_CACHE_VERSION,
    userId: owner,
    user: isObj(v.user) ? v.user : null,
    savedAt,
    workspaces: records(v.workspaces, LIMITS.workspaces),
    workspaceId: str(v.workspaceId),
    channels,
    dms,
    joined: arr(v.joined).filter((x): x is string => typeof x === 'string' && known.has(x)),
    unread: {
      channels: counts(unread.channels),
      mentions: counts(unread.mentions),
      workspaces: counts(unread.workspaces),
    },
    pages,
  }
}

/**
 * The newest messages of a channel, put first among the pages; the least recently opened go past
 * the bound. `messages` are in the page's order (oldest first); the newest are kept.
 */
export function rememberPage(
  s: StartSnapshot,
  channelId: string,
  messages: readonly unknown[],
  total: number,
  now: number,
): StartSnapshot {
  if (!channelId) return s
  const kept = messages.slice(Math.max(0, messages.length - LIMITS.messagesPerPage))
  const page: CachedPage = { channelId, savedAt: now, total: Math.max(0, total), messages: kept }
  return { ...s, pages: [page, ...s.pages.filter((p) => p.channelId !== channelId)].slice(0, LIMITS.pages) }
}

/** The lists of the current workspace as they are now; pages of channels no longer listed go. */
export function withLists<W, C extends { id: string }, D extends { id: string }>(
  s: StartSnapshot,
  lists: { workspaces: W[]; workspaceId: string; channels: C[]; dms: D[]; joined: Iterable<string>; unread: Unread },
  now: number,
): StartSnapshot {
  const channels = lists.channels.slice(0, LIMITS.channels)
  const dms = lists.dms.slice(0, LIMITS.dms)
  const known = new Set([...channels, ...dms].map((c) => c.id))
  // Pages belong to one workspace's lists: another workspace's pages go with its lists.
  const pages = s.workspaceId === lists.workspaceId ? s.pages.filter((p) => known.has(p.channelId)) : []
  return {
    ...s,
    savedAt: now,
    workspaces: lists.workspaces.slice(0, LIMITS.workspaces),
    workspaceId: lists.workspaceId,
    channels,
    dms,
    joined: [...lists.joined].filter((id) => known.has(id)),
    unread: {
      channels: counts(lists.unread.channels),
      mentions: counts(lists.unread.mentions),
      workspaces: counts(lists.unread.workspaces),
    },
    pages,
  }
}

/** The snapshot as stored, within the byte bound: the least recently opened pages go first, then the lists. */
export function serialize(s: StartSnapshot, maxBytes: number = LIMITS.bytes): string | null {
  let cur = s
  for (;;) {
    const text = JSON.stringify(cur)
    // UTF-16 code units: what the browser's storage counts against its quota.
    if (text.length <= maxBytes) return text
    if (cur.pages.length > 0) cur = { ...cur, pages: cur.pages.slice(0, -1) }
    else return null
  }
}

/** How long ago, in words, for the "possibly stale" mark. */
export function staleLabel(savedAt: number, now: number): string {
  const min = Math.max(0, Math.round((now - savedAt) / 60_000))
  if (min < 1) return 'just now'
  if (min < 60) return `${min} min ago`
  const h = Math.round(min / 60)
  if (h < 48) return `${h} h ago`
  return `${Math.round(h / 24)} days ago`
}
