// Canvases under /workspaces/:ws/canvases: the canvas, its elements and its members.
import { Canvases, bodyObject } from '../canvases.ts'
import type { ApiRouter, Ctx } from '../context.ts'
import { forbidden } from '../http.ts'

const W = '/workspaces/:ws/canvases'
const C = `${W}/:canvas`

const canvases = (ctx: Ctx) => new Canvases(ctx.app)
const body = async (ctx: Ctx) => bodyObject(await ctx.json())
const canvas = (ctx: Ctx, need: 'viewer' | 'editor' | 'owner' = 'viewer') =>
  canvases(ctx).canvas(ctx.params.ws, ctx.params.canvas, ctx.user, need)

export function registerCanvases(r: ApiRouter): void {
  r.add('GET', W, (ctx) => ({ canvases: canvases(ctx).list(ctx.params.ws, ctx.user) }))
  r.add('POST', W, async (ctx) => {
    const cs = canvases(ctx)
    return cs.detail(cs.create(ctx.params.ws, ctx.user, await body(ctx)), ctx.user.id)
  })
  r.add('GET', C, (ctx) => canvases(ctx).detail(canvas(ctx), ctx.user.id))
  r.add('PUT', C, async (ctx) => {
    const cs = canvases(ctx)
    return cs.view(cs.update(canvas(ctx, 'editor'), ctx.user, await body(ctx)), ctx.user.id)
  })
  r.add('DELETE', C, (ctx) => {
    canvases(ctx).remove(canvas(ctx, 'owner'), ctx.user)
    return { deleted: true }
  })

  r.add('POST', `${C}/elements`, async (ctx) => {
    const cs = canvases(ctx)
    return cs.elementView(cs.createElement(canvas(ctx, 'editor'), ctx.user, await body(ctx)))
  })
  r.add('PUT', `${C}/elements/:element`, async (ctx) => {
    const cs = canvases(ctx)
    const c = canvas(ctx, 'editor')
    return cs.elementView(cs.updateElement(c, cs.element(c, ctx.params.element), ctx.user, await body(ctx)))
  })
  r.add('DELETE', `${C}/elements/:element`, (ctx) => {
    const cs = canvases(ctx)
    const c = canvas(ctx, 'editor')
    cs.deleteElement(c, cs.element(c, ctx.params.element), ctx.user)
    return { deleted: true }
  })

  r.add('GET', `${C}/members`, (ctx) => ({ members: canvases(ctx).members(canvas(ctx).id) }))
  r.add('POST', `${C}/members`, async (ctx) =>
    canvases(ctx).addMember(canvas(ctx, 'editor'), ctx.user, await body(ctx)),
  )
  r.add('DELETE', `${C}/members/:user`, (ctx) => {
    const cs = canvases(ctx)
    // Anyone may leave; removing someone else takes an editor.
    const c = canvas(ctx, ctx.params.user === ctx.user.id ? 'viewer' : 'editor')
    if (ctx.params.user !== ctx.user.id && cs.members(c.id).every((m) => m.user_id !== ctx.user.id))
      throw forbidden('Only members of the canvas can remove others')
    cs.removeMember(c, ctx.user, ctx.params.user)
    return { removed: true }
  })
}
