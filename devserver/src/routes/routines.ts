// Routines under /workspaces/:ws/bots/routines/.
import type { ApiRouter, Ctx } from '../context.ts'
import { objectBody } from '../http.ts'
import { routinesOf } from '../routines.ts'

const W = '/workspaces/:ws/bots/routines'
const R = `${W}/:routine`

const routine = (ctx: Ctx) => routinesOf(ctx.app).require(ctx.params.ws, ctx.params.routine, ctx.user)

export function registerRoutines(r: ApiRouter): void {
  r.add('GET', `${W}/`, (ctx) => {
    const rs = routinesOf(ctx.app)
    rs.requireMember(ctx.params.ws, ctx.user)
    return {
      routines: rs
        .list()
        .filter((x) => x.workspace_id === ctx.params.ws)
        .map((x) => rs.view(x)),
    }
  })
  r.add('POST', `${W}/`, async (ctx) => {
    const rs = routinesOf(ctx.app)
    return { routine: rs.view(rs.create(ctx.params.ws, ctx.user, objectBody(await ctx.json()))) }
  })
  r.add('GET', `${R}/`, (ctx) => ({ routine: routinesOf(ctx.app).view(routine(ctx)) }))
  r.add('PATCH', `${R}/`, async (ctx) => {
    const rs = routinesOf(ctx.app)
    return { routine: rs.view(rs.update(routine(ctx), ctx.user, objectBody(await ctx.json()))) }
  })
  r.add('DELETE', `${R}/`, (ctx) => {
    const x = routine(ctx)
    routinesOf(ctx.app).remove(x)
    return { deleted: true, id: x.id }
  })
  r.add('POST', `${R}/fire/`, (ctx) => {
    const x = routine(ctx)
    const run = routinesOf(ctx.app).fire(x, 'manual')
    return { fired: true, routine_id: x.id, run }
  })
}
