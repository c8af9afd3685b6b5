// Channel resources: one shared Markdown page per channel, saved with a version check, with its edit
// history; every save is announced to the channel's subscribers as "resource.update".
import type { ApiRouter } from '../context.ts'
import { ApiError, badRequest, forbidden, objectBody, queryInt } from '../http.ts'
import type { App } from '../app.ts'
import type { ChannelRec, ResourceRec } from '../store.ts'

export const MAX_RESOURCE_CHARS = 200_000

function resourceOf(app: App, channel: ChannelRec): ResourceRec {
  return (
    app.store.data.resources?.[channel.id] ?? {
      channel: channel.id,
      content: '',
      version: 0,
      updated_by: null,
      updated_at: null,
    }
  )
}

function saveBody(raw: unknown): { content: string; version: number } {
  const b = objectBody(raw)
  if (typeof b.content !== 'string') throw badRequest('content must be a string', 'VALIDATION_ERROR')
  if (b.content.length > MAX_RESOURCE_CHARS)
    throw badRequest(`content is longer than ${MAX_RESOURCE_CHARS} characters`, 'VALIDATION_ERROR')
  if (typeof b.version !== 'number' || !Number.isInteger(b.version) || b.version < 0)
    throw badRequest('version must be a whole number', 'VALIDATION_ERROR')
  return { content: b.content, version: b.version }
}

/** Turns the channel's resource page on (the demo data has none); used by the dev endpoint. */
export function enableResources(app: App, channelId: string): boolean {
  const ch = app.store.channel(channelId)
  if (!ch) return false
  ch.resources_enabled = true
  app.store.changed()
  return true
}

export function registerResources(r: ApiRouter): void {
  r.add('GET', '/channels/:id/resource', (ctx) => resourceOf(ctx.app, ctx.app.requireChannel(ctx.params.id, ctx.user)))

  r.add('PUT', '/channels/:id/resource', async (ctx) => {
    const ch = ctx.app.requireChannel(ctx.params.id, ctx.user)
    if (!ctx.app.store.channelMember(ch.id, ctx.user.id)) throw forbidden('Join the channel to edit its resource')
    const { content, version } = saveBody(await ctx.json())
    const current = resourceOf(ctx.app, ch)
    if (version !== current.version)
      throw new ApiError(
        409,
        'VERSION_CONFLICT',
        `Version conflict: the resource is at version ${current.version}, the edit started from ${version}`,
      )
    const now = ctx.app.now()
    const next: ResourceRec = {
      channel: ch.id,
      content,
      version: current.version + 1,
      updated_by: ctx.user.id,
      updated_at: now,
    }
    const data = ctx.app.store.data
    ;(data.resources ??= {})[ch.id] = next
    ;(data.resource_edits ??= []).push({
      id: ctx.app.store.id(),
      channel: ch.id,
      version: next.version,
      content,
      user_id: ctx.user.id,
      created: now,
    })
    ctx.app.store.changed()
    ctx.app.realtime.broadcast(ch.id, 'resource.update', { channel_id: ch.id, data: next })
    return next
  })

  r.add('GET', '/channels/:id/resource/history', (ctx) => {
    const ch = ctx.app.requireChannel(ctx.params.id, ctx.user)
    const limit = queryInt(ctx.query, 'limit', 20, 1, 200)
    const offset = queryInt(ctx.query, 'offset', 0, 0, 1_000_000)
    const edits = (ctx.app.store.data.resource_edits ?? []).filter((e) => e.channel === ch.id).reverse()
    return { edits: edits.slice(offset, offset + limit), total: edits.length }
  })
}
