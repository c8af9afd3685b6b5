// Devices that can receive keys, and the session keys of encrypted DMs wrapped for each device.
import type { ApiRouter, Ctx } from '../context.ts'
import {
  activeDevices,
  callingDevice,
  deviceView,
  e2eData,
  parseEnvelopes,
  registerDevice,
  revokeDevice,
  sessionKeyFor,
  storeSessionKeys,
} from '../encryption.ts'
import { int, notFound, objectBody, queryInt, str } from '../http.ts'
import type { ChannelRec } from '../store.ts'

function requireDM(ctx: Ctx, id: string): ChannelRec {
  const ch = ctx.app.store.channel(id)
  if (!ch || ch.type !== 'dm' || !ctx.app.store.channelMember(ch.id, ctx.user.id)) {
    throw notFound('Direct message not found')
  }
  return ch
}

function sharesWorkspace(ctx: Ctx, userId: string): boolean {
  const mine = new Set(
    ctx.app.store.data.workspace_members.filter((m) => m.user_id === ctx.user.id).map((m) => m.workspace_id),
  )
  return ctx.app.store.data.workspace_members.some((m) => m.user_id === userId && mine.has(m.workspace_id))
}

export function registerEncryption(r: ApiRouter): void {
  r.add('POST', '/encryption/devices', async (ctx) => {
    const body = objectBody(await ctx.json())
    const name = str(body, 'device_name', { required: true, max: 100 }).trim()
    const type = str(body, 'device_type', { required: true, max: 20 })
    const key = str(body, 'public_key', { required: true, max: 200 })
    return deviceView(registerDevice(ctx.app, ctx.user, name, type, key))
  })

  r.add('GET', '/encryption/devices', (ctx) =>
    e2eData(ctx.app)
      .devices.filter((d) => d.user_id === ctx.user.id)
      .map(deviceView),
  )

  r.add('DELETE', '/encryption/devices/:id', (ctx) => {
    revokeDevice(ctx.app, ctx.user, ctx.params.id)
    return null
  })

  r.add('GET', '/encryption/devices/user/:id', (ctx) => {
    if (!ctx.app.store.user(ctx.params.id) || !sharesWorkspace(ctx, ctx.params.id)) throw notFound('User not found')
    return activeDevices(ctx.app, ctx.params.id).map(deviceView)
  })

  r.add('GET', '/encryption/dms/:id/session-key', (ctx) => {
    const dm = requireDM(ctx, ctx.params.id)
    const device = callingDevice(ctx.app, ctx.user, ctx.req.headers['x-device-id'])
    const version = ctx.query.has('key_version') ? queryInt(ctx.query, 'key_version', 1, 1, 1_000_000) : undefined
    return sessionKeyFor(ctx.app, dm, device, version)
  })

  r.add('POST', '/encryption/dms/:id/session-key', async (ctx) => {
    const dm = requireDM(ctx, ctx.params.id)
    const device = callingDevice(ctx.app, ctx.user, ctx.req.headers['x-device-id'])
    const body = objectBody(await ctx.json())
    const version = int(body, 'key_version', 0)
    return storeSessionKeys(ctx.app, dm, device, parseEnvelopes(body.keys ?? []), version)
  })
}
