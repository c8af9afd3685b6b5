// Task boards under /workspaces/:ws/boards, and the resolution of agents' pending actions.
import { Boards, bodyObject } from '../boards.ts'
import type { ApiRouter, Ctx } from '../context.ts'
import { badRequest } from '../http.ts'

const W = '/workspaces/:ws/boards'
const B = `${W}/:board`
const T = `${B}/tasks/:task`

const boards = (ctx: Ctx) => new Boards(ctx.app)
const body = async (ctx: Ctx) => bodyObject(await ctx.json())
const board = (ctx: Ctx, need: 'viewer' | 'editor' | 'admin' = 'viewer') =>
  boards(ctx).board(ctx.params.ws, ctx.params.board, ctx.user, need)

export function registerBoards(r: ApiRouter): void {
  r.add('GET', W, (ctx) => ({ boards: boards(ctx).list(ctx.params.ws, ctx.user) }))
  r.add('POST', W, async (ctx) => {
    const bs = boards(ctx)
    return bs.detail(bs.create(ctx.params.ws, ctx.user, await body(ctx)), ctx.user.id)
  })
  r.add('GET', B, (ctx) => boards(ctx).detail(board(ctx), ctx.user.id))
  r.add('PUT', B, async (ctx) => {
    const bs = boards(ctx)
    return bs.boardView(bs.update(board(ctx, 'admin'), await body(ctx)), ctx.user.id)
  })
  r.add('DELETE', B, (ctx) => {
    const bs = boards(ctx)
    const b = board(ctx, 'admin')
    if (bs.role(b.id, ctx.user.id) !== 'owner') throw badRequest('Only the board owner can delete it')
    bs.remove(b)
    return { deleted: true }
  })

  // --- members ---
  r.add('GET', `${B}/members`, (ctx) => ({ members: boards(ctx).members(board(ctx).id) }))
  r.add('POST', `${B}/members`, async (ctx) => boards(ctx).addMember(board(ctx, 'admin'), await body(ctx)))
  r.add('DELETE', `${B}/members/:user`, (ctx) => {
    boards(ctx).removeMember(board(ctx), ctx.user, ctx.params.user)
    return { removed: true }
  })

  // --- columns ---
  r.add('POST', `${B}/columns`, async (ctx) => boards(ctx).createColumn(board(ctx, 'editor'), await body(ctx)))
  r.add('PUT', `${B}/columns/reorder`, async (ctx) => boards(ctx).reorderColumns(board(ctx, 'editor'), await body(ctx)))
  r.add('PUT', `${B}/columns/:column`, async (ctx) => {
    const bs = boards(ctx)
    const b = board(ctx, 'editor')
    return bs.updateColumn(b, bs.column(b.id, ctx.params.column), await body(ctx))
  })
  r.add('DELETE', `${B}/columns/:column`, (ctx) => {
    const bs = boards(ctx)
    const b = board(ctx, 'editor')
    bs.deleteColumn(b, bs.column(b.id, ctx.params.column))
    return { deleted: true }
  })

  // --- tasks ---
  r.add('POST', `${B}/tasks`, async (ctx) => boards(ctx).createTask(board(ctx, 'editor'), ctx.user, await body(ctx)))
  r.add('GET', `${B}/tasks/archived`, (ctx) => boards(ctx).archived(board(ctx)))
  r.add('PUT', T, async (ctx) => {
    const bs = boards(ctx)
    const b = board(ctx, 'editor')
    return bs.updateTask(b, bs.task(b.id, ctx.params.task), await body(ctx))
  })
  r.add('DELETE', T, (ctx) => {
    const bs = boards(ctx)
    const b = board(ctx, 'editor')
    bs.deleteTask(b, bs.task(b.id, ctx.params.task))
    return { deleted: true }
  })
  r.add('PUT', `${T}/move`, async (ctx) => {
    const bs = boards(ctx)
    const b = board(ctx, 'editor')
    return bs.moveTask(b, bs.task(b.id, ctx.params.task), await body(ctx))
  })
  r.add('POST', `${T}/archive`, async (ctx) => {
    const bs = boards(ctx)
    const b = board(ctx, 'editor')
    const action = (await body(ctx)).action ?? 'archive'
    if (action !== 'archive' && action !== 'unarchive') throw badRequest('action must be archive or unarchive')
    return bs.archive(b, bs.task(b.id, ctx.params.task), action === 'archive')
  })
  r.add('POST', `${B}/auto-archive`, (ctx) => boards(ctx).autoArchive(board(ctx, 'editor')))
  r.add('GET', `${T}/comments`, (ctx) => {
    const bs = boards(ctx)
    const b = board(ctx)
    return { comments: bs.comments(bs.task(b.id, ctx.params.task)) }
  })
  r.add('POST', `${T}/comments`, async (ctx) => {
    const bs = boards(ctx)
    const b = board(ctx, 'editor')
    return bs.comment(bs.task(b.id, ctx.params.task), ctx.user, await body(ctx))
  })

  // --- AI and agents ---
  r.add('POST', `${W}/ai/improve-task`, async (ctx) => boards(ctx).improve(ctx.params.ws, ctx.user, await body(ctx)))
  // What the platform's agents call to propose a change that waits for a person's approval.
  r.add('POST', `${B}/pending-actions`, async (ctx) => boards(ctx).propose(board(ctx, 'editor'), await body(ctx)))
  r.add('POST', '/board/pending-actions/:action/resolve', async (ctx) =>
    boards(ctx).resolve(ctx.params.action, ctx.user, await body(ctx)),
  )
}
