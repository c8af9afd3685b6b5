import type { ApiRouter, Ctx } from '../context.ts'
import { objectBody, str } from '../http.ts'
import { sha256 } from '../util.ts'
import { userView } from '../views.ts'
import { readImageUpload } from './uploads.ts'

const PROFILE_FIELDS: [string, number, boolean][] = [
  // member, longest, may be empty
  ['display_name', 80, false],
  ['full_name', 120, true],
  ['custom_status', 200, true],
  ['timezone', 64, true],
  ['locale', 16, true],
]

function me(ctx: Ctx) {
  return userView(ctx.user, ctx.app.store)
}

function setAvatar(ctx: Ctx, url: string) {
  ctx.app.dropUpload(ctx.user.avatar_url)
  ctx.user.avatar_url = url
  ctx.app.store.changed()
  return me(ctx)
}

export function registerUsers(r: ApiRouter): void {
  r.add('GET', '/users/me', me)

  r.add('PUT', '/users/me', async (ctx) => {
    const body = objectBody(await ctx.json())
    const changes: Record<string, string> = {}
    for (const [key, max, mayBeEmpty] of PROFILE_FIELDS) {
      if (body[key] === undefined) continue
      changes[key] = str(body, key, { required: !mayBeEmpty, max }).trim()
    }
    Object.assign(ctx.user, changes)
    ctx.app.store.changed()
    return me(ctx)
  })

  r.add('PUT', '/users/me/status', async (ctx) => {
    const status = str(objectBody(await ctx.json()), 'status', { required: true, max: 32 }).trim()
    ctx.user.status = status
    ctx.app.store.changed()
    ctx.app.realtime.toAllChat('presence.change', { user_id: ctx.user.id, data: { user_id: ctx.user.id, status } })
    return me(ctx)
  })

  r.add('PUT', '/users/me/avatar', async (ctx) => {
    const file = await readImageUpload(ctx, 'avatar')
    return setAvatar(ctx, ctx.app.saveUpload(file.name, file.mime, file.data))
  })

  r.add('DELETE', '/users/me/avatar', (ctx) => setAvatar(ctx, ''))

  // "Random" and "generated" avatars are patterns this server draws itself, so nothing leaves the machine.
  r.add('POST', '/users/me/avatar', (ctx) => setAvatar(ctx, `/avatars/${ctx.app.store.rng.code(10)}.svg`))

  r.add('PATCH', '/users/me/avatar', async (ctx) => {
    const body = objectBody(await ctx.json())
    const prompt = str(body, 'prompt', { required: true, max: 1000 })
    str(body, 'workspace_id', { max: 100 })
    return setAvatar(ctx, `/avatars/${sha256(prompt).slice(0, 16)}.svg`)
  })
}
