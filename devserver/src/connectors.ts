// Connectors: a small catalogue of outside services, the user's and the workspaces' connections to
// them (by API key or by an authorisation in the browser), agents' grants on connections and the
// user's SSH key pair. Kept in memory for the server's run; a key is kept only as its last four
// characters.
import { createHash, generateKeyPairSync, randomUUID } from 'node:crypto'
import type { App } from './app.ts'
import { badRequest, notFound } from './http.ts'
import { iso, randomToken } from './util.ts'

export type AuthKind = 'oauth' | 'api_key'

export interface ConnectorDef {
  slug: string
  name: string
  description: string
  auth_type: AuthKind
  icon: string
  /** Where it may be connected: for the user, for a workspace, or both. */
  scopes: ('personal' | 'workspace')[]
}

export const CATALOGUE: ConnectorDef[] = [
  {
    slug: 'github',
    name: 'GitHub',
    description: 'Repositories, issues and pull requests',
    auth_type: 'oauth',
    icon: '🐙',
    scopes: ['personal'],
  },
  {
    slug: 'notion',
    name: 'Notion',
    description: 'Pages and databases',
    auth_type: 'oauth',
    icon: '📓',
    scopes: ['personal'],
  },
  {
    slug: 'linear',
    name: 'Linear',
    description: 'Issues and projects',
    auth_type: 'api_key',
    icon: '📐',
    scopes: ['personal', 'workspace'],
  },
  {
    slug: 'openai',
    name: 'OpenAI',
    description: 'Language models for agents',
    auth_type: 'api_key',
    icon: '🧠',
    scopes: ['personal', 'workspace'],
  },
  {
    slug: 'sentry',
    name: 'Sentry',
    description: 'Errors and performance issues',
    auth_type: 'api_key',
    icon: '🛰',
    scopes: ['workspace'],
  },
]

export interface ConnectionRec {
  id: string
  slug: string
  scope: 'personal' | 'workspace'
  user_id: string
  workspace_id: string | null
  auth_type: AuthKind
  key_hint: string
  created_at: string
}

export interface GrantRec {
  id: string
  bot_app_id: string
  connection_id: string
  granted_by: string
  created_at: string
}

export interface PendingAuth {
  id: string
  state: string
  slug: string
  user_id: string
  redirect_uri: string
  created_at: number
}

export interface SSHKeyRec {
  public_key: string
  fingerprint: string
  created_at: string
}

/** How long an authorisation page stays usable. */
export const AUTH_TTL_MS = 10 * 60_000
const MAX_KEY = 4096
const MAX_PENDING_PER_USER = 20

interface State {
  connections: ConnectionRec[]
  grants: GrantRec[]
  pending: Map<string, PendingAuth>
  sshKeys: Map<string, SSHKeyRec>
}
const byApp = new WeakMap<App, State>()

export function connectorState(app: App): State {
  let s = byApp.get(app)
  if (!s) byApp.set(app, (s = { connections: [], grants: [], pending: new Map(), sshKeys: new Map() }))
  return s
}

export function connectorDef(slug: string): ConnectorDef {
  const d = CATALOGUE.find((c) => c.slug === slug)
  if (!d) throw notFound('Connector not found')
  return d
}

/**
 * Only a loopback callback of the desktop client is accepted as a redirect: the authorisation page
 * must never send the outcome to another machine.
 */
export function loopbackRedirect(uri: string): string {
  let u: URL
  try {
    u = new URL(uri)
  } catch {
    throw badRequest('redirect_uri must be a loopback address')
  }
  const host = u.hostname
  if (u.protocol !== 'http:' || (host !== '127.0.0.1' && host !== 'localhost' && host !== '[::1]') || !u.port)
    throw badRequest('redirect_uri must be a loopback address')
  if (u.username || u.password || u.hash) throw badRequest('redirect_uri must be a loopback address')
  return u.toString()
}

export function keyHint(key: string): string {
  return key.length <= 4 ? '••••' : '••••' + key.slice(-4)
}

export function checkKey(key: unknown): string {
  if (typeof key !== 'string' || key.trim() === '') throw badRequest('API key is required')
  if (key.length > MAX_KEY) throw badRequest('API key is too long')
  return key
}

export function addConnection(
  app: App,
  f: Pick<ConnectionRec, 'slug' | 'scope' | 'user_id' | 'workspace_id' | 'auth_type' | 'key_hint'>,
): ConnectionRec {
  const s = connectorState(app)
  // One connection per connector and owner (the user, or the workspace): connecting again replaces it.
  const same = (c: ConnectionRec) =>
    c.slug === f.slug &&
    c.scope === f.scope &&
    (f.scope === 'workspace' ? c.workspace_id === f.workspace_id : c.user_id === f.user_id)
  for (const old of s.connections.filter(same)) removeConnection(app, old.id)
  const rec: ConnectionRec = { ...f, id: randomUUID(), created_at: iso(Date.now()) }
  s.connections.push(rec)
  return rec
}

export function removeConnection(app: App, id: string): void {
  const s = connectorState(app)
  s.connections = s.connections.filter((c) => c.id !== id)
  s.grants = s.grants.filter((g) => g.connection_id !== id)
}

export function connectionView(app: App, c: ConnectionRec) {
  const def = CATALOGUE.find((d) => d.slug === c.slug)
  const s = connectorState(app)
  return {
    id: c.id,
    connector: c.slug,
    connector_name: def?.name ?? c.slug,
    icon: def?.icon ?? '',
    scope: c.scope,
    workspace_id: c.workspace_id,
    auth_type: c.auth_type,
    key_hint: c.key_hint,
    status: 'active',
    created_at: c.created_at,
    grants: s.grants
      .filter((g) => g.connection_id === c.id)
      .map((g) => ({ id: g.id, bot_app_id: g.bot_app_id, created_at: g.created_at })),
  }
}

export function startAuthorisation(app: App, userId: string, slug: string, redirect: string): PendingAuth {
  const s = connectorState(app)
  const now = Date.now()
  for (const [id, p] of s.pending) if (now - p.created_at > AUTH_TTL_MS) s.pending.delete(id)
  const mine = [...s.pending.values()].filter((p) => p.user_id === userId)
  if (mine.length >= MAX_PENDING_PER_USER) s.pending.delete(mine[0].id)
  const p: PendingAuth = {
    id: randomToken(16),
    state: randomToken(16),
    slug,
    user_id: userId,
    redirect_uri: redirect,
    created_at: now,
  }
  s.pending.set(p.id, p)
  return p
}

/** The pending authorisation, still usable; each is decided once. */
export function pendingAuth(app: App, id: string): PendingAuth | null {
  const p = connectorState(app).pending.get(id)
  if (!p || Date.now() - p.created_at > AUTH_TTL_MS) return null
  return p
}

/** Approves or denies; answers the loopback address the browser goes to next. */
export function decide(app: App, p: PendingAuth, approve: boolean): string {
  connectorState(app).pending.delete(p.id)
  const u = new URL(p.redirect_uri)
  if (approve) {
    const c = addConnection(app, {
      slug: p.slug,
      scope: 'personal',
      user_id: p.user_id,
      workspace_id: null,
      auth_type: 'oauth',
      key_hint: '',
    })
    u.searchParams.set('status', 'success')
    u.searchParams.set('connector', p.slug)
    u.searchParams.set('connection_id', c.id)
  } else {
    u.searchParams.set('status', 'error')
    u.searchParams.set('connector', p.slug)
    u.searchParams.set('connector_error', 'access_denied')
  }
  return u.toString()
}

export function grant(app: App, botAppId: string, connectionId: string, userId: string): GrantRec {
  const s = connectorState(app)
  const existing = s.grants.find((g) => g.bot_app_id === botAppId && g.connection_id === connectionId)
  if (existing) return existing
  const g: GrantRec = {
    id: randomUUID(),
    bot_app_id: botAppId,
    connection_id: connectionId,
    granted_by: userId,
    created_at: iso(Date.now()),
  }
  s.grants.push(g)
  return g
}

export function revoke(app: App, botAppId: string, permissionId: string): void {
  const s = connectorState(app)
  const i = s.grants.findIndex((g) => g.id === permissionId && g.bot_app_id === botAppId)
  if (i < 0) throw notFound('Permission not found')
  s.grants.splice(i, 1)
}

/** The OpenSSH public-key line of an Ed25519 key: "ssh-ed25519 BASE64 comment". */
export function opensshPublicKey(raw: Buffer, comment: string): { line: string; fingerprint: string } {
  const str = (b: Buffer) => {
    const len = Buffer.alloc(4)
    len.writeUInt32BE(b.length)
    return Buffer.concat([len, b])
  }
  const blob = Buffer.concat([str(Buffer.from('ssh-ed25519')), str(raw)])
  const fingerprint = 'SHA256:' + createHash('sha256').update(blob).digest('base64').replace(/=+$/, '')
  return { line: `ssh-ed25519 ${blob.toString('base64')} ${comment}`, fingerprint }
}

export function newSSHKey(app: App, userId: string, comment: string): SSHKeyRec {
  const { publicKey } = generateKeyPairSync('ed25519')
  const jwk = publicKey.export({ format: 'jwk' }) as { x?: string }
  const raw = Buffer.from(jwk.x ?? '', 'base64url')
  const { line, fingerprint } = opensshPublicKey(raw, comment)
  const rec = { public_key: line, fingerprint, created_at: iso(Date.now()) }
  connectorState(app).sshKeys.set(userId, rec)
  return rec
}

export function sshKeyOf(app: App, userId: string, comment: string): SSHKeyRec {
  return connectorState(app).sshKeys.get(userId) ?? newSSHKey(app, userId, comment)
}

export function requireOwnConnection(app: App, id: string, userId: string): ConnectionRec {
  const c = connectorState(app).connections.find((x) => x.id === id && x.scope === 'personal')
  if (!c || c.user_id !== userId) throw notFound('Connection not found')
  return c
}

export function requireWorkspaceConnection(app: App, workspaceId: string, id: string): ConnectionRec {
  const c = connectorState(app).connections.find(
    (x) => x.id === id && x.scope === 'workspace' && x.workspace_id === workspaceId,
  )
  if (!c) throw notFound('Connection not found')
  return c
}
