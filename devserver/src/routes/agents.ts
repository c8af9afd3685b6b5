// Agents under /workspaces/:ws/bots/ and their sandboxes under /sandboxes/:id/.
import { LOOP_PROFILES, agentsOf } from '../agents.ts'
import type { ApiRouter, Ctx } from '../context.ts'
import { RawReply, forbidden, objectBody, str } from '../http.ts'

const W = '/workspaces/:ws/bots'
const A = `${W}/:bot`
const S = '/sandboxes/:sandbox'

const agent = (ctx: Ctx) => agentsOf(ctx.app).require(ctx.params.ws, ctx.params.bot, ctx.user)
const sandbox = (ctx: Ctx) => agentsOf(ctx.app).requireSandbox(ctx.params.sandbox, ctx.user)

/** 202 Accepted in the envelope: the work goes on in the background. */
const accepted = (data: unknown) =>
  new RawReply(
    202,
    { 'Content-Type': 'application/json; charset=utf-8', 'Cache-Control': 'no-store' },
    JSON.stringify({ success: true, data }),
  )

export function registerAgents(r: ApiRouter): void {
  r.add('GET', `${W}/`, (ctx) => {
    const { member } = ctx.app.requireWorkspace(ctx.params.ws, ctx.user)
    const agents = agentsOf(ctx.app)
    const list = member.role === 'guest' ? [] : agents.list().filter((a) => a.workspace_id === ctx.params.ws)
    return { bots: list.map((a) => agents.view(a)) }
  })
  r.add('POST', `${W}/`, async (ctx) => {
    const { member } = ctx.app.requireWorkspace(ctx.params.ws, ctx.user)
    if (member.role === 'guest') throw forbidden('Guest accounts cannot create agents')
    const agents = agentsOf(ctx.app)
    return agents.view(agents.create(ctx.params.ws, ctx.user, objectBody(await ctx.json())))
  })
  r.add('GET', `${W}/profiles/`, (ctx) => {
    ctx.app.requireWorkspace(ctx.params.ws, ctx.user)
    return { profiles: LOOP_PROFILES, default: 'default' }
  })
  r.add('GET', `${A}/`, (ctx) => agentsOf(ctx.app).view(agent(ctx)))
  r.add('DELETE', `${A}/`, (ctx) => {
    const a = agent(ctx)
    agentsOf(ctx.app).remove(a)
    return { deleted: true, id: a.id }
  })
  r.add('POST', `${A}/respin/`, (ctx) => {
    const a = agent(ctx)
    agentsOf(ctx.app).respin(a)
    return accepted({ status: a.respin_status, sandbox_id: a.sandbox_id })
  })
  r.add('GET', `${A}/respin/`, (ctx) => {
    const a = agent(ctx)
    return { status: a.respin_status, sandbox_status: a.state, sandbox_id: a.sandbox_id }
  })
  r.add('POST', `${A}/interrupt/`, async (ctx) => {
    const a = agent(ctx)
    const body = objectBody(await ctx.json())
    const channelId = str(body, 'channel_id', { required: true, max: 100 })
    const workerId = str(body, 'worker_id', { max: 100 })
    const stopped = agentsOf(ctx.app).interrupt(a, channelId, workerId, ctx.user)
    return { interrupted: stopped, channel_id: channelId, worker_id: workerId || null }
  })

  r.add('POST', `${S}/suspend/`, (ctx) => {
    const a = sandbox(ctx)
    agentsOf(ctx.app).suspend(a)
    return { sandbox_id: a.sandbox_id, status: a.state }
  })
  r.add('POST', `${S}/resume/`, (ctx) => {
    const a = sandbox(ctx)
    agentsOf(ctx.app).resume(a)
    return { sandbox_id: a.sandbox_id, status: a.state }
  })
  r.add('POST', `${S}/restart/`, (ctx) => {
    const a = sandbox(ctx)
    agentsOf(ctx.app).restart(a)
    return { sandbox_id: a.sandbox_id, status: a.state }
  })
  r.add('GET', `${S}/preview/`, (ctx) => {
    const agents = agentsOf(ctx.app)
    const a = sandbox(ctx)
    return {
      sandbox_id: a.sandbox_id,
      preview_url: agents.previewAccessUrl(a),
      url: agents.previewUrl(a),
      active: a.state === 'running',
      status: a.state,
    }
  })
}
