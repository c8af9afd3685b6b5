// Connectors under /connectors/, /workspaces/:ws/connectors/ and /bots/:bot/connectors/, the user's
// SSH key, and an authorisation page of our own that plays the outside service: it asks the user to
// approve or deny and sends the browser back to the client's loopback address with the outcome.
import { agentsOf } from '../agents.ts'
import type { ApiRouter, Ctx } from '../context.ts'
import {
  CATALOGUE,
  addConnection,
  checkKey,
  connectionView,
  connectorDef,
  connectorState,
  decide,
  grant,
  keyHint,
  loopbackRedirect,
  newSSHKey,
  pendingAuth,
  removeConnection,
  requireOwnConnection,
  requireWorkspaceConnection,
  revoke,
  sshKeyOf,
  startAuthorisation,
} from '../connectors.ts'
import { RawReply, badRequest, forbidden, notFound, objectBody, str } from '../http.ts'

const MAX_FORM_BYTES = 4096

const esc = (s: string) =>
  s.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]!)

function html(status: number, body: string): RawReply {
  return new RawReply(
    status,
    {
      'Content-Type': 'text/html; charset=utf-8',
      'Cache-Control': 'no-store',
      // The page runs no script and may be framed by nobody. The form's answer redirects to the
      // client's loopback callback, which form-action must allow as well.
      'Content-Security-Policy':
        "default-src 'none'; style-src 'unsafe-inline'; form-action 'self' http://127.0.0.1:* http://localhost:*; frame-ancestors 'none'",
      'X-Frame-Options': 'DENY',
    },
    `<!DOCTYPE html><html lang="en"><head><meta charset="utf-8"><title>Authorise connector</title>
<style>body{font-family:system-ui,sans-serif;background:#f3f4f6;display:flex;align-items:center;justify-content:center;min-height:100vh;margin:0}
main{background:#fff;border-radius:10px;padding:28px 32px;max-width:420px;box-shadow:0 6px 24px rgba(0,0,0,.08)}
h1{font-size:1.2rem}button{font:inherit;padding:8px 18px;margin-right:8px;border-radius:6px;border:1px solid #888;cursor:pointer}
.approve{background:#2a6fdb;color:#fff;border-color:#2a6fdb}</style></head><body><main>${body}</main></body></html>`,
  )
}

const authPath = (id: string) => `/connectors/authorize/${id}`

function botOf(ctx: Ctx) {
  const bot = agentsOf(ctx.app).byId(ctx.params.bot)
  if (!bot) throw notFound('Agent not found')
  const member = ctx.app.store.membership(bot.workspace_id, ctx.user.id)
  if (!member) throw notFound('Agent not found')
  if (member.role === 'guest') throw forbidden('Guests cannot manage agents')
  return bot
}

export function registerConnectors(r: ApiRouter): void {
  r.add('GET', '/connectors/', () => CATALOGUE)

  r.add('GET', '/connectors/connections/', (ctx) =>
    connectorState(ctx.app)
      .connections.filter((c) => c.scope === 'personal' && c.user_id === ctx.user.id)
      .map((c) => connectionView(ctx.app, c)),
  )

  // An API key, or the start of an authorisation with a loopback redirect.
  r.add('POST', '/connectors/:slug/connect', async (ctx) => {
    const def = connectorDef(ctx.params.slug)
    if (!def.scopes.includes('personal')) throw badRequest(`${def.name} can only be connected for a workspace`)
    const body = objectBody(await ctx.json())
    if (def.auth_type === 'oauth') {
      const redirect = loopbackRedirect(str(body, 'redirect_uri', { required: true, max: 2048 }))
      const p = startAuthorisation(ctx.app, ctx.user.id, def.slug, redirect)
      return { url: ctx.app.store.origin + '/api/v1' + authPath(p.id), state: p.state }
    }
    const key = checkKey(body.api_key)
    const c = addConnection(ctx.app, {
      slug: def.slug,
      scope: 'personal',
      user_id: ctx.user.id,
      workspace_id: null,
      auth_type: 'api_key',
      key_hint: keyHint(key),
    })
    return connectionView(ctx.app, c)
  })

  // The outside service's page, opened in the user's browser (no bearer token there).
  r.add(
    'GET',
    '/connectors/authorize/:id',
    (ctx) => {
      const p = pendingAuth(ctx.app, ctx.params.id)
      if (!p) return html(404, '<h1>Link expired</h1><p>This authorisation link is no longer valid.</p>')
      const def = connectorDef(p.slug)
      const who = ctx.app.store.user(p.user_id)
      return html(
        200,
        `<h1>Connect ${esc(def.name)}</h1>
<p><strong>zavik</strong> asks for access to your ${esc(def.name)} account on behalf of ${esc(who?.email ?? 'you')}.</p>
<form method="post" action="/api/v1${authPath(p.id)}">
<button class="approve" name="decision" value="approve" type="submit">Approve</button>
<button name="decision" value="deny" type="submit">Deny</button>
</form>`,
      )
    },
    false,
  )

  r.add(
    'POST',
    '/connectors/authorize/:id',
    async (ctx) => {
      const p = pendingAuth(ctx.app, ctx.params.id)
      if (!p) return html(404, '<h1>Link expired</h1><p>This authorisation link is no longer valid.</p>')
      const form = new URLSearchParams((await ctx.raw(MAX_FORM_BYTES)).toString('utf8'))
      const decision = form.get('decision')
      if (decision !== 'approve' && decision !== 'deny') return html(400, '<h1>Choose Approve or Deny</h1>')
      const to = decide(ctx.app, p, decision === 'approve')
      return new RawReply(303, { Location: to, 'Cache-Control': 'no-store' }, '')
    },
    false,
  )

  r.add('DELETE', '/connectors/connections/:id', (ctx) => {
    removeConnection(ctx.app, requireOwnConnection(ctx.app, ctx.params.id, ctx.user.id).id)
    return { disconnected: true }
  })

  r.add('GET', '/connectors/connections/:id/status', (ctx) => {
    const c = requireOwnConnection(ctx.app, ctx.params.id, ctx.user.id)
    return { id: c.id, connector: c.slug, status: 'active', checked_at: ctx.app.now() }
  })

  r.add('GET', '/workspaces/:ws/connectors/', (ctx) => {
    ctx.app.requireWorkspace(ctx.params.ws, ctx.user)
    return connectorState(ctx.app)
      .connections.filter((c) => c.scope === 'workspace' && c.workspace_id === ctx.params.ws)
      .map((c) => connectionView(ctx.app, c))
  })

  r.add('POST', '/workspaces/:ws/connectors/:slug/connect', async (ctx) => {
    ctx.app.requireWorkspaceAdmin(ctx.params.ws, ctx.user)
    const def = connectorDef(ctx.params.slug)
    if (!def.scopes.includes('workspace') || def.auth_type !== 'api_key')
      throw badRequest(`${def.name} cannot be connected for a workspace with an API key`)
    const key = checkKey(objectBody(await ctx.json()).api_key)
    const c = addConnection(ctx.app, {
      slug: def.slug,
      scope: 'workspace',
      user_id: ctx.user.id,
      workspace_id: ctx.params.ws,
      auth_type: 'api_key',
      key_hint: keyHint(key),
    })
    return connectionView(ctx.app, c)
  })

  r.add('DELETE', '/workspaces/:ws/connectors/:id', (ctx) => {
    ctx.app.requireWorkspaceAdmin(ctx.params.ws, ctx.user)
    removeConnection(ctx.app, requireWorkspaceConnection(ctx.app, ctx.params.ws, ctx.params.id).id)
    return { disconnected: true }
  })

  r.add('GET', '/bots/:bot/connectors/', (ctx) => {
    const bot = botOf(ctx)
    return connectorState(ctx.app).grants.filter((g) => g.bot_app_id === bot.id)
  })

  // A grant on the user's own connection, or on a connection of the agent's workspace.
  r.add('POST', '/bots/:bot/connectors/', async (ctx) => {
    const bot = botOf(ctx)
    const id = str(objectBody(await ctx.json()), 'connection_id', { required: true, max: 100 })
    const c = connectorState(ctx.app).connections.find((x) => x.id === id)
    const mayUse =
      c &&
      ((c.scope === 'personal' && c.user_id === ctx.user.id) ||
        (c.scope === 'workspace' && c.workspace_id === bot.workspace_id))
    if (!c || !mayUse) throw notFound('Connection not found')
    const g = grant(ctx.app, bot.id, c.id, ctx.user.id)
    return { id: g.id, bot_app_id: g.bot_app_id, connection_id: g.connection_id, created_at: g.created_at }
  })

  r.add('DELETE', '/bots/:bot/connectors/:permission', (ctx) => {
    revoke(ctx.app, botOf(ctx).id, ctx.params.permission)
    return { revoked: true }
  })

  r.add('GET', '/connectors/ssh-key/', (ctx) => sshKeyOf(ctx.app, ctx.user.id, ctx.user.email))
  r.add('POST', '/connectors/ssh-key/regenerate', (ctx) => newSSHKey(ctx.app, ctx.user.id, ctx.user.email))
}
