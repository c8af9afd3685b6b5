import type { ApiRouter, Ctx } from '../context.ts'
import { badRequest, queryInt } from '../http.ts'
import type { UserRec } from '../store.ts'
import { abs, channelView, messageView, userView } from '../views.ts'

function terms(q: string): string[] {
  return q.toLowerCase().split(/\s+/).filter(Boolean)
}

/**
 * 0 when not every term occurs. Each term scores 1 when it starts a word (0.5 inside one), plus a
 * little for every further occurrence, and the text as a whole scores more when it starts with a term.
 */
function score(text: string, words: string[]): number {
  const t = text.toLowerCase()
  let s = 0
  for (const w of words) {
    let best = 0
    let count = 0
    for (let i = t.indexOf(w); i >= 0; i = t.indexOf(w, i + w.length)) {
      count++
      best = Math.max(best, i === 0 ? 1.2 : /[\p{L}\p{N}]/u.test(t[i - 1]!) ? 0.5 : 1)
    }
    if (!count) return 0
    s += best + Math.min(count - 1, 4) * 0.05
  }
  return Math.round((s / words.length) * 1000) / 1000
}

/** Best first; equal ranks newest first. */
function byRankThenNewest<T extends { rank: number; created: string }>(a: T, b: T): number {
  return b.rank - a.rank || (a.created < b.created ? 1 : a.created > b.created ? -1 : 0)
}

function escapeHtml(s: string): string {
  return s.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`)
}

/** The message text, escaped, with every search term wrapped in <mark>. */
function highlight(text: string, words: string[]): string {
  const esc = (w: string) => w.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')
  const re = new RegExp(`(${words.map(esc).join('|')})`, 'gi')
  return text
    .split(re)
    .map((part, i) => (i % 2 ? `<mark>${escapeHtml(part)}</mark>` : escapeHtml(part)))
    .join('')
}

function requiredQuery(ctx: Ctx): string[] {
  const words = terms(ctx.query.get('q') ?? '')
  if (!words.length) throw badRequest('q is required', 'VALIDATION_ERROR')
  return words
}

function userScore(u: UserRec, words: string[]): number {
  return Math.max(score(u.display_name, words), score(u.full_name, words), score(u.email, words))
}

export function registerSearch(r: ApiRouter): void {
  r.add('GET', '/workspaces/:id/search/quick', (ctx) => {
    const { ws } = ctx.app.requireWorkspace(ctx.params.id, ctx.user)
    const limit = queryInt(ctx.query, 'limit', 15, 1, 100)
    const words = terms(ctx.query.get('q') ?? '')
    const store = ctx.app.store
    const hits: { rank: number; item: unknown }[] = []
    for (const c of store.data.channels) {
      if (c.workspace_id !== ws.id || !ctx.app.canRead(c, ctx.user.id)) continue
      if (c.type === 'dm') {
        const members = store
          .channelMembers(c.id)
          .map((m) => store.user(m.user_id)!)
          .filter((u) => u && u.id !== ctx.user.id)
        const name = members.map((u) => u.display_name).join(', ')
        const rank = words.length ? score(name, words) : 0.1
        if (!rank) continue
        hits.push({
          rank,
          item: {
            type: 'dm',
            id: c.id,
            name,
            icon: null,
            avatar_url: members[0] ? abs(store, members[0].avatar_url) : null,
            status: null,
            subtitle: 'Direct message',
            members: members.map((u) => ({
              user_id: u.id,
              display_name: u.display_name,
              avatar_url: abs(store, u.avatar_url),
              is_bot: u.is_bot,
            })),
          },
        })
        continue
      }
      const rank = words.length ? score(c.name, words) : 0.2
      if (!rank) continue
      hits.push({
        rank: rank + 0.01,
        item: {
          type: 'channel',
          id: c.id,
          name: c.name,
          icon: c.type === 'private' ? '🔒' : '#',
          avatar_url: null,
          status: null,
          subtitle: c.description || null,
          members: null,
        },
      })
    }
    for (const m of store.workspaceMembers(ws.id)) {
      const u = store.user(m.user_id)
      if (!u) continue
      const rank = words.length ? userScore(u, words) : 0.15
      if (!rank) continue
      hits.push({
        rank,
        item: {
          type: 'user',
          id: u.id,
          name: u.display_name,
          icon: null,
          avatar_url: abs(store, u.avatar_url),
          status: u.status,
          subtitle: u.email,
          members: null,
        },
      })
    }
    hits.sort((a, b) => b.rank - a.rank)
    return { results: hits.slice(0, limit).map((h) => h.item) }
  })

  r.add('GET', '/workspaces/:id/search/messages', (ctx) => {
    const { ws } = ctx.app.requireWorkspace(ctx.params.id, ctx.user)
    const words = requiredQuery(ctx)
    const limit = queryInt(ctx.query, 'limit', 20, 1, 100)
    const offset = queryInt(ctx.query, 'offset', 0, 0, 1_000_000)
    const only = ctx.query.get('channel_id')
    if (only) ctx.app.requireChannel(only, ctx.user)
    const store = ctx.app.store
    const hits = []
    for (const c of store.data.channels) {
      if (c.workspace_id !== ws.id || (only && c.id !== only) || !ctx.app.canRead(c, ctx.user.id)) continue
      for (const m of store.channelMessages(c.id)) {
        if (m.is_deleted || m.encrypted) continue
        const rank = score(m.content, words)
        if (rank) hits.push({ m, rank, created: m.created })
      }
    }
    hits.sort(byRankThenNewest)
    return {
      results: hits.slice(offset, offset + limit).map(({ m, rank }) => ({
        message: messageView(store, m),
        highlight: highlight(m.content, words),
        rank,
      })),
      total: hits.length,
      limit,
      offset,
    }
  })

  r.add('GET', '/workspaces/:id/search/channels', (ctx) => {
    const { ws } = ctx.app.requireWorkspace(ctx.params.id, ctx.user)
    const words = requiredQuery(ctx)
    const limit = queryInt(ctx.query, 'limit', 10, 1, 100)
    const hits = ctx.app.store.data.channels
      .filter((c) => c.workspace_id === ws.id && c.type !== 'dm' && ctx.app.canRead(c, ctx.user.id))
      .map((c) => ({
        channel: channelView(ctx.app.store, c, ctx.user.id),
        rank: Math.max(score(c.name, words), score(c.description, words) / 2),
      }))
      .filter((h) => h.rank > 0)
      .sort((a, b) => b.rank - a.rank)
    return { results: hits.slice(0, limit) }
  })

  r.add('GET', '/workspaces/:id/search/users', (ctx) => {
    const { ws } = ctx.app.requireWorkspace(ctx.params.id, ctx.user)
    const words = requiredQuery(ctx)
    const limit = queryInt(ctx.query, 'limit', 20, 1, 100)
    const offset = queryInt(ctx.query, 'offset', 0, 0, 1_000_000)
    const store = ctx.app.store
    const hits = store
      .workspaceMembers(ws.id)
      .map((m) => store.user(m.user_id)!)
      .filter(Boolean)
      .map((u) => ({ user: userView(u, store), rank: userScore(u, words) }))
      .filter((h) => h.rank > 0)
      .sort((a, b) => b.rank - a.rank)
    return { results: hits.slice(offset, offset + limit), total: hits.length, limit, offset }
  })

  r.add('GET', '/users/search', (ctx) => {
    const words = requiredQuery(ctx)
    const limit = queryInt(ctx.query, 'limit', 20, 1, 100)
    const offset = queryInt(ctx.query, 'offset', 0, 0, 1_000_000)
    const store = ctx.app.store
    const users = store.data.users
      .map((u) => ({ u, rank: userScore(u, words) }))
      .filter((h) => h.rank > 0)
      .sort((a, b) => b.rank - a.rank)
      .slice(offset, offset + limit)
      .map((h) => userView(h.u, store))
    return { users }
  })
}
