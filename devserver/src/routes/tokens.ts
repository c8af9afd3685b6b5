// The user's personal API tokens: listed without their secret, which is answered once, at creation.
// Kept in memory for the server's run (only a hash of each secret).
import { randomUUID } from 'node:crypto'
import type { App } from '../app.ts'
import type { ApiRouter, Ctx } from '../context.ts'
import { badRequest, int, notFound, objectBody, str } from '../http.ts'
import { iso, randomToken, sha256 } from '../util.ts'

interface TokenRec {
  id: string
  user_id: string
  name: string
  prefix: string
  hash: string
  created_at: string
  expires_at: string | null
}

const MAX_TOKENS_PER_USER = 50
const MAX_DAYS = 3650
const byApp = new WeakMap<App, TokenRec[]>()

function all(ctx: Ctx): TokenRec[] {
  let list = byApp.get(ctx.app)
  if (!list) byApp.set(ctx.app, (list = []))
  return list
}

function view(t: TokenRec) {
  return { id: t.id, name: t.name, prefix: t.prefix, created_at: t.created_at, expires_at: t.expires_at }
}

function mine(ctx: Ctx): TokenRec[] {
  return all(ctx).filter((t) => t.user_id === ctx.user.id)
}

export function registerTokens(r: ApiRouter): void {
  r.add('GET', '/users/me/api-tokens', (ctx) => ({ tokens: mine(ctx).map(view) }))

  r.add('POST', '/users/me/api-tokens', async (ctx) => {
    const body = objectBody(await ctx.json())
    const name = str(body, 'name', { required: true, max: 80 }).trim()
    const days = int(body, 'expires_in_days', 0)
    if (days < 0 || days > MAX_DAYS) throw badRequest(`expires_in_days must be between 0 and ${MAX_DAYS}`)
    if (mine(ctx).length >= MAX_TOKENS_PER_USER) throw badRequest('Too many API tokens; revoke one first')
    const secret = `zvk_${randomToken(24)}`
    const now = Date.now()
    const rec: TokenRec = {
      id: randomUUID(),
      user_id: ctx.user.id,
      name,
      prefix: secret.slice(0, 8),
      hash: sha256(secret),
      created_at: iso(now),
      expires_at: days ? iso(now + days * 86_400_000) : null,
    }
    all(ctx).push(rec)
    return { token: view(rec), secret }
  })

  r.add('DELETE', '/users/me/api-tokens/:id', (ctx) => {
    const list = all(ctx)
    const i = list.findIndex((t) => t.id === ctx.params.id && t.user_id === ctx.user.id)
    if (i < 0) throw notFound('API token not found')
    list.splice(i, 1)
    return { revoked: true }
  })
}
