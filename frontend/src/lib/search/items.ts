// The rows of the search dialog, built from the quick search's hits or from the three full
// searches, in the order the list shows them.
import type {
  ChannelSearchResult,
  MessageSearchResult,
  QuickSearchItem,
  UserSearchResult,
} from '../../host/generated/bindings'

export type SearchRow =
  | { key: string; kind: 'full'; query: string }
  | { key: string; kind: 'channel'; id: string; name: string; subtitle: string; private: boolean }
  | { key: string; kind: 'dm'; id: string; name: string; subtitle: string }
  | { key: string; kind: 'user'; id: string; name: string; subtitle: string; avatar: string; status: string }
  | {
      key: string
      kind: 'message'
      id: string
      channelId: string
      parentId: string | null
      author: string
      highlight: string
      created: string
    }
  | { key: string; kind: 'more'; offset: number }

export interface FullResults {
  messages: MessageSearchResult[]
  messageTotal: number
  channels: ChannelSearchResult[]
  people: UserSearchResult[]
}

/** Page sizes the platform is asked for. */
export const QUICK_LIMIT = 15
export const MESSAGE_LIMIT = 20
export const CHANNEL_LIMIT = 10
export const PEOPLE_LIMIT = 20

/** Full searches need some text; the quick search runs for an empty one too. */
export function wantsFull(query: string): boolean {
  return query.trim() !== ''
}

export function quickRows(query: string, items: readonly QuickSearchItem[] | null): SearchRow[] {
  const rows: SearchRow[] = []
  if (wantsFull(query)) rows.push({ key: 'full', kind: 'full', query: query.trim() })
  for (const it of items ?? []) {
    if (it.type === 'channel')
      rows.push({
        key: `c:${it.id}`,
        kind: 'channel',
        id: it.id,
        name: it.name,
        subtitle: it.subtitle ?? '',
        private: it.icon === '🔒',
      })
    else if (it.type === 'dm')
      rows.push({ key: `d:${it.id}`, kind: 'dm', id: it.id, name: it.name, subtitle: it.subtitle ?? '' })
    else if (it.type === 'user')
      rows.push({
        key: `u:${it.id}`,
        kind: 'user',
        id: it.id,
        name: it.name,
        subtitle: it.subtitle ?? '',
        avatar: it.avatar_url ?? '',
        status: it.status ?? '',
      })
  }
  return rows
}

export function fullRows(r: FullResults): SearchRow[] {
  const rows: SearchRow[] = []
  for (const c of r.channels)
    rows.push({
      key: `c:${c.channel.id}`,
      kind: 'channel',
      id: c.channel.id,
      name: c.channel.name,
      subtitle: c.channel.description,
      private: c.channel.type === 'private',
    })
  for (const p of r.people)
    rows.push({
      key: `u:${p.user.id}`,
      kind: 'user',
      id: p.user.id,
      name: p.user.display_name || p.user.full_name || p.user.email,
      subtitle: p.user.email,
      avatar: p.user.avatar_url,
      status: p.user.status,
    })
  for (const m of r.messages)
    rows.push({
      key: `m:${m.message.id}`,
      kind: 'message',
      id: m.message.id,
      channelId: m.message.channel_id,
      parentId: m.message.parent_id,
      author: m.message.user?.display_name || m.message.user?.email || 'Someone',
      highlight: m.highlight,
      created: m.message.created,
    })
  if (r.messages.length < r.messageTotal) rows.push({ key: 'more', kind: 'more', offset: r.messages.length })
  return rows
}

/**
 * The platform's highlight as safe markup: the text escaped, only its <mark> pairs kept. The
 * platform escapes already; this holds when it does not.
 */
export function highlightHtml(highlight: string): string {
  const decoded = highlight
    .replace(/<mark>/g, '\u0001')
    .replace(/<\/mark>/g, '\u0002')
    .replace(/<[^>]*>/g, '')
    .replace(/&#(\d+);/g, (_, n) => String.fromCodePoint(Number(n)))
    .replace(/&lt;/g, '<')
    .replace(/&gt;/g, '>')
    .replace(/&quot;/g, '"')
    .replace(/&#39;|&apos;/g, "'")
    .replace(/&amp;/g, '&')
  const esc = decoded.replace(
    /[&<>"']/g,
    (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]!,
  )
  return esc.replace(/\u0001/g, '<mark>').replace(/\u0002/g, '</mark>')
}

const RECENT_MAX = 8

/** Recent searches, newest first, each once (compared without case), at most eight. */
export function addRecent(list: readonly string[], query: string): string[] {
  const q = query.trim()
  if (!q) return list.slice(0, RECENT_MAX)
  return [q, ...list.filter((x) => x.toLowerCase() !== q.toLowerCase())].slice(0, RECENT_MAX)
}

export function parseRecent(text: string | null): string[] {
  try {
    const v: unknown = JSON.parse(text ?? '[]')
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string').slice(0, RECENT_MAX) : []
  } catch {
    return []
  }
}
