// Agents: bot users with a sandbox each. The sandbox has a life cycle (creating, running, suspended,
// stopped), a working directory on disk that its terminal runs in, and a small live page that the
// agent's work changes (the preview). Every change of state is announced to the workspace's people.
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import type { App } from './app.ts'
import { ApiError, badRequest, forbidden, notFound } from './http.ts'
import type { AgentRec, ChannelRec, MessageRec, UserRec } from './store.ts'
import { randomToken } from './util.ts'

export const SANDBOX_STATES = ['creating', 'running', 'suspended', 'stopped'] as const

/** The loop profiles an agent may run with; the UI shows them when an agent is created. */
export const LOOP_PROFILES: Record<string, { label: string; description: string; max_steps: number }> = {
  default: { label: 'Balanced', description: 'Plans, then works step by step', max_steps: 25 },
  coder: { label: 'Coder', description: 'Builds and runs code in its sandbox, with a live preview', max_steps: 60 },
  researcher: { label: 'Researcher', description: 'Reads widely before it answers', max_steps: 40 },
  quick: { label: 'Quick', description: 'Answers at once with few steps', max_steps: 5 },
}

const MAX_SANDBOX_MB = 16 * 1024

/** The page a sandbox serves while its agent builds something. */
export interface SandboxPage {
  title: string
  sections: string[]
  building: boolean
  version: number
}

/** What the demo agent offers the lifecycle: stopping its work. */
export interface AgentRunner {
  /** Stops the agent's work in a channel (one worker when `workerId` is given); false when nothing ran. */
  interrupt(agent: AgentRec, channelId: string, workerId: string, by: UserRec | null): boolean
  /** Stops every run of the agent (suspend, restart, respin, delete). */
  stopAll(agent: AgentRec, reason: string): void
  /** Works on a prompt in a channel (a routine's run): `done` gets the final message, or null when stopped. */
  respond(agent: AgentRec, channel: ChannelRec, prompt: string, extra: RunExtra): void
}

/** What a routine's run adds to the agent's message. */
export interface RunExtra {
  metadata: Record<string, unknown>
  /** A first line of the content, before the answer. */
  header: string
  done: (msg: MessageRec | null, stopped: boolean) => void
}

/** What a terminal offers the lifecycle: ending the shells of a sandbox. */
export type SandboxListener = (sandboxId: string, state: string, reason: string) => void

const services = new WeakMap<App, Agents>()

export function agentsOf(app: App): Agents {
  let a = services.get(app)
  if (!a) services.set(app, (a = new Agents(app)))
  return a
}

export class Agents {
  runner: AgentRunner | null = null
  private listeners = new Set<SandboxListener>()
  private pages = new Map<string, SandboxPage>()
  private tokens = new Map<string, string>()
  private timers = new Set<NodeJS.Timeout>()
  private root: string | null = null
  /** Pause between a state change and the next one (creating → running and the like). */
  transitionMs = 300

  constructor(private app: App) {
    this.transitionMs = Math.max(20, Math.min(app.opts.agentDelayMs, 1000))
    // A change cut short by a restart of the server (a data file) has finished by now.
    for (const a of app.store.data.agents ?? []) {
      if (a.state !== 'creating' && a.state !== 'stopped') continue
      a.state = 'running'
      a.respin_status = 'running'
    }
  }

  list(): AgentRec[] {
    const data = this.app.store.data
    if (!data.agents) {
      // A data file from before agents: the seeded demo agent becomes one again.
      data.agents = []
      const demo = this.app.store.userByEmail('agent@zavik.test')
      const ws = demo && data.workspace_members.find((m) => m.user_id === demo.id)
      const owner = ws && this.app.store.workspace(ws.workspace_id)?.owner
      if (demo && ws && owner) this.adopt(demo, ws.workspace_id, owner, 'The demo agent')
    }
    return data.agents
  }

  // --- lookups and access ---------------------------------------------------

  byId(id: string): AgentRec | undefined {
    return this.list().find((a) => a.id === id)
  }

  byUser(userId: string): AgentRec | undefined {
    return this.list().find((a) => a.bot_user_id === userId)
  }

  bySandbox(sandboxId: string): AgentRec | undefined {
    return this.list().find((a) => a.sandbox_id === sandboxId)
  }

  /** The agent in that workspace; members see it, guests do not. */
  require(workspaceId: string, botId: string, user: UserRec): AgentRec {
    const { member } = this.app.requireWorkspace(workspaceId, user)
    if (member.role === 'guest') throw forbidden('Guests cannot manage agents')
    const a = this.byId(botId)
    if (!a || a.workspace_id !== workspaceId) throw notFound('Agent not found')
    return a
  }

  requireSandbox(sandboxId: string, user: UserRec): AgentRec {
    const a = this.bySandbox(sandboxId)
    if (!a) throw notFound('Sandbox not found')
    const member = this.app.store.membership(a.workspace_id, user.id)
    if (!member) throw notFound('Sandbox not found')
    if (member.role === 'guest') throw forbidden('Guests cannot use sandboxes')
    return a
  }

  /** May the user open this sandbox's terminal? */
  mayUseSandbox(sandboxId: string, user: UserRec): boolean {
    try {
      this.requireSandbox(sandboxId, user)
      return true
    } catch (e) {
      if (e instanceof ApiError) return false
      throw e
    }
  }

  view(a: AgentRec) {
    const u = this.app.store.user(a.bot_user_id)
    const origin = this.app.store.origin
    const avatar = u?.avatar_url ?? ''
    return {
      id: a.id,
      bot_app_id: a.id,
      bot_user_id: a.bot_user_id,
      workspace_id: a.workspace_id,
      name: a.name,
      display_name: u?.display_name ?? a.name,
      description: a.description,
      avatar_url: avatar && avatar.startsWith('/') ? origin + avatar : avatar,
      webhook_url: a.webhook_url,
      llm_model: a.llm_model,
      llm_connector_id: a.llm_connector_id,
      loop_profile: a.loop_profile,
      is_huddle_agent: a.is_huddle_agent,
      source_channel_id: a.source_channel_id,
      sandbox_size_mb: a.sandbox_size_mb,
      sandbox_id: a.sandbox_id,
      status: a.state,
      sandbox_status: a.state,
      dm_channel_id: this.dmWith(a, a.created_by)?.id ?? null,
      created_by: a.created_by,
      created: a.created,
    }
  }

  /** The direct message between the agent and a person, when there is one. */
  dmWith(a: AgentRec, userId: string): ChannelRec | undefined {
    const s = this.app.store
    return s.data.channels.find(
      (c) =>
        c.type === 'dm' &&
        c.workspace_id === a.workspace_id &&
        s.channelMembers(c.id).length === 2 &&
        !!s.channelMember(c.id, a.bot_user_id) &&
        !!s.channelMember(c.id, userId),
    )
  }

  // --- creation ----------------------------------------------------------------

  /** Makes the agent's user, its record and its sandbox; `running` skips the creating phase (seed data). */
  create(workspaceId: string, by: UserRec, body: Record<string, unknown>, running = false): AgentRec {
    const s = this.app.store
    const text = (k: string, max = 2000) => {
      const v = body[k]
      if (v === undefined || v === null) return ''
      if (typeof v !== 'string') throw badRequest(`${k} must be a string`, 'VALIDATION_ERROR')
      if (v.length > max) throw badRequest(`${k} is too long`, 'VALIDATION_ERROR')
      return v.trim()
    }
    const name = text('name', 80)
    if (!name) throw badRequest('name is required', 'VALIDATION_ERROR')
    const profile = text('loop_profile', 40)
    if (profile && !LOOP_PROFILES[profile]) throw badRequest(`Unknown loop profile "${profile}"`, 'VALIDATION_ERROR')
    const size = body.sandbox_size_mb
    if (
      size !== undefined &&
      (typeof size !== 'number' || !Number.isInteger(size) || size <= 0 || size > MAX_SANDBOX_MB)
    )
      throw badRequest(`sandbox_size_mb must be an integer from 1 to ${MAX_SANDBOX_MB}`, 'VALIDATION_ERROR')
    const huddle = body.is_huddle_agent
    if (huddle !== undefined && typeof huddle !== 'boolean')
      throw badRequest('is_huddle_agent must be a boolean', 'VALIDATION_ERROR')
    const webhook = text('webhook_url')
    if (webhook && !/^https?:\/\/\S+$/i.test(webhook)) throw badRequest('webhook_url must be an http(s) address')
    const sourceChannel = text('source_channel_id', 100)
    if (sourceChannel) {
      const ch = this.app.requireChannel(sourceChannel, by)
      if (ch.workspace_id !== workspaceId) throw badRequest('source_channel_id is not a channel of this workspace')
    }

    const now = this.app.now()
    const id = s.id()
    const local = `agent-${id.slice(0, 8)}`
    const user: UserRec = {
      id: s.id(),
      email: `${local}@bots.zavik.test`,
      display_name: name,
      full_name: name,
      avatar_url: '',
      status: 'online',
      custom_status: '',
      timezone: 'UTC',
      locale: 'en',
      email_verified: true,
      is_bot: true,
      bot_app_id: id,
      password_hash: null,
      created: now,
    }
    s.data.users.push(user)
    s.data.workspace_members.push({ workspace_id: workspaceId, user_id: user.id, role: 'member', joined_at: now })
    const rec: AgentRec = {
      id,
      workspace_id: workspaceId,
      bot_user_id: user.id,
      name,
      description: text('description'),
      webhook_url: webhook,
      llm_model: text('llm_model', 200) || 'zavik-default',
      llm_connector_id: text('llm_connector_id', 100),
      loop_profile: profile || 'default',
      is_huddle_agent: huddle === true,
      source_channel_id: sourceChannel,
      sandbox_size_mb: typeof size === 'number' ? size : 1024,
      sandbox_id: s.id(),
      state: running ? 'running' : 'creating',
      respin_status: running ? 'running' : 'pending',
      created_by: by.id,
      created: now,
    }
    this.list().push(rec)

    // The creator gets a direct message with the agent; a source channel gets the agent as a member.
    if (!by.is_bot) {
      const dm: ChannelRec = {
        id: s.id(),
        workspace_id: workspaceId,
        name: `dm-${id.slice(0, 8)}`,
        slug: `dm-${id.slice(0, 8)}`,
        description: '',
        topic: '',
        type: 'dm',
        is_default: false,
        is_archived: false,
        resources_enabled: false,
        is_meeting: false,
        created_by: by.id,
        created: now,
      }
      s.data.channels.push(dm)
      this.app.addChannelMember(dm, by.id)
      this.app.addChannelMember(dm, user.id)
    }
    if (sourceChannel) this.app.addChannelMember(s.channel(sourceChannel)!, user.id)
    this.resetPage(rec)
    s.changed()
    if (!running) {
      this.announce(rec, 'created')
      this.after(() => this.setState(rec, 'running', 'ready'))
    }
    return rec
  }

  /** Makes an existing bot user an agent with a running sandbox (the seeded demo agent). */
  adopt(user: UserRec, workspaceId: string, createdBy: string, description: string): AgentRec {
    const existing = this.byUser(user.id)
    if (existing) return existing
    const s = this.app.store
    const rec: AgentRec = {
      id: user.bot_app_id ?? (user.bot_app_id = s.id()),
      workspace_id: workspaceId,
      bot_user_id: user.id,
      name: user.display_name,
      description,
      webhook_url: '',
      llm_model: 'zavik-default',
      llm_connector_id: '',
      loop_profile: 'coder',
      is_huddle_agent: false,
      source_channel_id: '',
      sandbox_size_mb: 1024,
      sandbox_id: s.id(),
      state: 'running',
      respin_status: 'running',
      created_by: createdBy,
      created: user.created,
    }
    this.list().push(rec)
    s.changed()
    return rec
  }

  // --- life cycle -----------------------------------------------------------------

  private after(fn: () => void, ms = this.transitionMs): void {
    const t = setTimeout(() => {
      this.timers.delete(t)
      try {
        fn()
      } catch (e) {
        console.error('devserver: agent lifecycle failed:', e)
      }
    }, ms)
    this.timers.add(t)
  }

  private setState(a: AgentRec, state: string, event: string): void {
    if (!this.byId(a.id)) return
    a.state = state
    if (state === 'running') a.respin_status = 'running'
    this.app.store.changed()
    for (const l of this.listeners) l(a.sandbox_id, state, event)
    this.announce(a, event)
  }

  /** Tells every person of the workspace that the agent changed (the UI reloads its bots). */
  private announce(a: AgentRec, event: string): void {
    const data = {
      workspace_id: a.workspace_id,
      bot_app_id: a.id,
      bot_user_id: a.bot_user_id,
      sandbox_id: a.sandbox_id,
      status: a.state,
      event,
    }
    for (const m of this.app.store.workspaceMembers(a.workspace_id)) {
      if (this.app.store.user(m.user_id)?.is_bot) continue
      this.app.realtime.toUser(m.user_id, 'workspace.bot_updated', { data })
    }
  }

  onSandbox(l: SandboxListener): () => void {
    this.listeners.add(l)
    return () => this.listeners.delete(l)
  }

  suspend(a: AgentRec): void {
    if (a.state === 'suspended') return
    if (a.state !== 'running') throw new ApiError(409, 'CONFLICT', `Sandbox is ${a.state}`)
    this.runner?.stopAll(a, 'The sandbox was suspended.')
    this.setState(a, 'suspended', 'suspended')
  }

  resume(a: AgentRec): void {
    if (a.state === 'running') return
    if (a.state !== 'suspended') throw new ApiError(409, 'CONFLICT', `Sandbox is ${a.state}`)
    this.setState(a, 'running', 'resumed')
  }

  /** Stops everything in the sandbox and starts it again; its files stay. */
  restart(a: AgentRec): void {
    if (a.state === 'creating') throw new ApiError(409, 'CONFLICT', 'Sandbox is still being created')
    this.runner?.stopAll(a, 'The sandbox was restarted.')
    this.setState(a, 'stopped', 'restarting')
    this.after(() => this.setState(a, 'running', 'restarted'))
  }

  /** A fresh sandbox with a clean workspace, made in the background. */
  respin(a: AgentRec): void {
    this.runner?.stopAll(a, 'The sandbox was respun.')
    a.respin_status = 'pending'
    this.setState(a, 'creating', 'respinning')
    this.wipeWorkdir(a)
    this.resetPage(a)
    this.after(() => this.setState(a, 'running', 'respun'), this.transitionMs * 2)
  }

  /** Removes the agent with its sandbox; its past messages stay, its memberships go. */
  remove(a: AgentRec): void {
    this.runner?.stopAll(a, 'The agent was deleted.')
    this.setState(a, 'stopped', 'deleted')
    const s = this.app.store
    s.data.agents = this.list().filter((x) => x.id !== a.id)
    s.data.workspace_members = s.data.workspace_members.filter((m) => m.user_id !== a.bot_user_id)
    s.data.channel_members = s.data.channel_members.filter((m) => m.user_id !== a.bot_user_id)
    s.data.routines = (s.data.routines ?? []).filter((r) => r.bot_app_id !== a.id)
    const u = s.user(a.bot_user_id)
    if (u) u.status = 'offline'
    this.wipeWorkdir(a)
    this.pages.delete(a.sandbox_id)
    s.changed()
  }

  interrupt(a: AgentRec, channelId: string, workerId: string, by: UserRec): boolean {
    const ch = this.app.requireChannel(channelId, by)
    if (ch.workspace_id !== a.workspace_id) throw badRequest('channel_id is not a channel of this workspace')
    return this.runner?.interrupt(a, ch.id, workerId, by) ?? false
  }

  // --- the sandbox's files and page ---------------------------------------------------

  /** The sandbox's working directory, made on first use: under the data directory, never in a home. */
  workdir(a: AgentRec): string {
    if (!this.root) {
      const file = this.app.opts.dataFile
      if (file) {
        this.root = file + '.sandboxes'
        mkdirSync(this.root, { recursive: true, mode: 0o700 })
      } else this.root = mkdtempSync(join(tmpdir(), 'zv-devserver-sandboxes-'))
    }
    const dir = join(this.root, a.sandbox_id.replace(/[^A-Za-z0-9-]/g, ''), 'workspace')
    mkdirSync(dir, { recursive: true, mode: 0o700 })
    return dir
  }

  private wipeWorkdir(a: AgentRec): void {
    if (!this.root) return
    rmSync(join(this.root, a.sandbox_id.replace(/[^A-Za-z0-9-]/g, '')), { recursive: true, force: true })
  }

  page(a: AgentRec): SandboxPage {
    let p = this.pages.get(a.sandbox_id)
    if (!p)
      this.pages.set(a.sandbox_id, (p = { title: `${a.name}'s sandbox`, sections: [], building: false, version: 0 }))
    return p
  }

  private resetPage(a: AgentRec): void {
    this.pages.set(a.sandbox_id, { title: `${a.name}'s sandbox`, sections: [], building: false, version: 0 })
  }

  changePage(a: AgentRec, change: (p: SandboxPage) => void): void {
    const p = this.page(a)
    change(p)
    p.version++
  }

  /** The preview's address without access, as it stands in messages. */
  previewUrl(a: AgentRec): string {
    return `${this.app.store.origin}/sandbox-preview/${a.sandbox_id}/`
  }

  /** Kept in memory only, so seeded data stays the same from run to run and a token ends with the server. */
  previewToken(a: AgentRec): string {
    let t = this.tokens.get(a.sandbox_id)
    if (!t) this.tokens.set(a.sandbox_id, (t = randomToken()))
    return t
  }

  /** The address that carries access for the viewer. */
  previewAccessUrl(a: AgentRec): string {
    return `${this.previewUrl(a)}?token=${this.previewToken(a)}`
  }

  close(): void {
    for (const t of this.timers) clearTimeout(t)
    this.timers.clear()
    if (this.root && !this.app.opts.dataFile) rmSync(this.root, { recursive: true, force: true })
    this.root = null
  }
}

const esc = (s: string) =>
  s.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]!)

/**
 * GET /sandbox-preview/<sandbox>/ with the access token: a small page that follows the agent's work,
 * polling its own state as JSON (?format=json) every second.
 */
export function servePreview(
  app: App,
  path: string,
  query: URLSearchParams,
): { status: number; headers: Record<string, string>; body: string } | null {
  const m = /^\/sandbox-preview\/([^/]+)\/$/.exec(path)
  if (!m) return null
  const plain = (status: number, text: string) => ({
    status,
    headers: { 'Content-Type': 'text/plain; charset=utf-8', 'Cache-Control': 'no-store' },
    body: text,
  })
  const agents = agentsOf(app)
  const a = agents.bySandbox(decodeURIComponent(m[1]))
  if (!a) return plain(404, 'No such sandbox')
  if (query.get('token') !== agents.previewToken(a)) return plain(403, 'This preview needs an access token')
  const p = agents.page(a)
  const state = { title: p.title, sections: p.sections, building: p.building, version: p.version, status: a.state }
  if (query.get('format') === 'json') {
    return {
      status: 200,
      headers: { 'Content-Type': 'application/json; charset=utf-8', 'Cache-Control': 'no-store' },
      body: JSON.stringify(state),
    }
  }
  const sections = p.sections.map((s) => `<section>${esc(s)}</section>`).join('')
  const body = `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>${esc(p.title)}</title>
<style>body{font:15px system-ui,sans-serif;margin:0;background:#f6f7fb;color:#1d2433}header{background:#3b5bdb;color:#fff;padding:16px 20px}
main{padding:16px 20px}section{background:#fff;border-radius:8px;padding:12px 14px;margin:0 0 10px;box-shadow:0 1px 2px #0002}
#status{font-size:13px;opacity:.85}</style></head><body>
<header><h1 id="title">${esc(p.title)}</h1><div id="status">${esc(a.state)}${p.building ? ' · building…' : ''}</div></header>
<main id="main" data-version="${p.version}">${sections || '<p>Nothing built yet.</p>'}</main>
<script>
const main=document.getElementById('main');let v=${p.version}
async function tick(){try{const r=await fetch(location.pathname+location.search+'&format=json',{cache:'no-store'});if(!r.ok)return
const s=await r.json();document.getElementById('status').textContent=s.status+(s.building?' · building…':'')
if(s.version===v)return;v=s.version;main.dataset.version=String(v);document.getElementById('title').textContent=s.title
main.replaceChildren(...(s.sections.length?s.sections.map(t=>{const e=document.createElement('section');e.textContent=t;return e}):[Object.assign(document.createElement('p'),{textContent:'Nothing built yet.'})]))}catch{}}
setInterval(tick,1000)
</script></body></html>`
  return {
    status: 200,
    headers: {
      'Content-Type': 'text/html; charset=utf-8',
      'Cache-Control': 'no-store',
      'Content-Security-Policy':
        "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; connect-src 'self'",
      'X-Content-Type-Options': 'nosniff',
    },
    body,
  }
}
