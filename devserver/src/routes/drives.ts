// Drives under /workspaces/:ws/drives/ (paths end with "/"): drives, their files and agents' access.
import type { ApiRouter, Ctx } from '../context.ts'
import { DRIVE_FILE_LIMIT, Drives } from '../drives.ts'
import { RawReply, objectBody, parseMultipart } from '../http.ts'
import { bodyObject } from '../boards.ts'

const W = '/workspaces/:ws/drives/'
const D = `${W}:drive/`
const F = `${D}files/:file/`

const drives = (ctx: Ctx) => new Drives(ctx.app)
const body = async (ctx: Ctx) => objectBody(bodyObject(await ctx.json()))

export function registerDrives(r: ApiRouter): void {
  r.add('GET', W, (ctx) => drives(ctx).list(ctx.params.ws, ctx.user))
  r.add('POST', W, async (ctx) => {
    const ds = drives(ctx)
    return ds.view(ds.create(ctx.params.ws, ctx.user, await body(ctx)))
  })
  r.add('GET', D, (ctx) => {
    const ds = drives(ctx)
    return ds.view(ds.drive(ctx.params.ws, ctx.params.drive, ctx.user))
  })
  r.add('PUT', D, async (ctx) => {
    const ds = drives(ctx)
    return ds.view(ds.update(ds.manage(ctx.params.ws, ctx.params.drive, ctx.user), await body(ctx)))
  })
  r.add('DELETE', D, (ctx) => {
    const ds = drives(ctx)
    ds.remove(ds.manage(ctx.params.ws, ctx.params.drive, ctx.user))
    return { deleted: true }
  })

  r.add('GET', `${D}files/`, (ctx) => {
    const ds = drives(ctx)
    return ds.listFiles(ds.drive(ctx.params.ws, ctx.params.drive, ctx.user))
  })
  r.add('POST', `${D}files/`, async (ctx) => {
    const ds = drives(ctx)
    const d = ds.write(ctx.params.ws, ctx.params.drive, ctx.user)
    const parts = parseMultipart(ctx.req.headers['content-type'], await ctx.raw(DRIVE_FILE_LIMIT + 64 * 1024))
    return ds.fileView(ds.upload(d, ctx.user, parts), d.workspace_id)
  })
  r.add('DELETE', F, (ctx) => {
    const ds = drives(ctx)
    const d = ds.write(ctx.params.ws, ctx.params.drive, ctx.user)
    ds.deleteFile(d, ds.file(d, ctx.params.file))
    return { deleted: true }
  })
  r.add('GET', `${F}download`, (ctx) => {
    const ds = drives(ctx)
    const f = ds.file(ds.drive(ctx.params.ws, ctx.params.drive, ctx.user), ctx.params.file)
    const data = ds.bytes(f)
    return new RawReply(
      200,
      {
        'Content-Type': 'application/octet-stream',
        'Content-Length': data.length,
        'Content-Disposition': `attachment; filename*=UTF-8''${encodeURIComponent(f.name)}`,
        'X-Content-Type-Options': 'nosniff',
        'Content-Security-Policy': 'sandbox',
        'Cache-Control': 'no-store',
      },
      data,
    )
  })

  r.add('POST', `${D}agents/`, async (ctx) => {
    const ds = drives(ctx)
    return ds.grant(ds.manage(ctx.params.ws, ctx.params.drive, ctx.user), ctx.user, await body(ctx))
  })
  r.add('DELETE', `${D}agents/:bot/`, (ctx) => {
    const ds = drives(ctx)
    ds.revoke(ds.manage(ctx.params.ws, ctx.params.drive, ctx.user), ctx.params.bot)
    return { revoked: true }
  })
}
