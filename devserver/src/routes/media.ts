// The workspace relays of the GIF search and of the map lookups (geocode, directions, map token),
// answered from what the devserver itself holds, and the GIF files they point to.
import type { ApiRouter, Ctx } from '../context.ts'
import { ApiError, RawReply, badRequest, notFound, queryInt } from '../http.ts'
import {
  gifCatalogue,
  gifView,
  geocode,
  gridRoute,
  mapToken,
  parseCoordinates,
  placeFeature,
  searchGifs,
  SPEEDS,
} from '../media.ts'

const member = (ctx: Ctx) => ctx.app.requireWorkspace(ctx.params.ws, ctx.user)
const gifUrl = (ctx: Ctx, id: string) => `${ctx.app.store.origin}/api/v1/media/gifs/${id}.gif`

function coordinate(ctx: Ctx, key: string): number | null {
  const v = ctx.query.get(key)
  if (v === null || v === '') return null
  const n = Number(v)
  if (!Number.isFinite(n)) throw badRequest(`${key} must be a number`)
  return n
}

export function registerMedia(r: ApiRouter): void {
  r.add('GET', '/workspaces/:ws/giphy/search', (ctx) => {
    member(ctx)
    const q = (ctx.query.get('q') ?? '').slice(0, 200)
    const limit = queryInt(ctx.query, 'limit', 25, 1, 50)
    const offset = queryInt(ctx.query, 'offset', 0, 0, 4999)
    const all = searchGifs(q)
    const page = all.slice(offset, offset + limit)
    return {
      data: page.map((g) => gifView(g, gifUrl(ctx, g.id))),
      pagination: { total_count: all.length, count: page.length, offset },
    }
  })

  r.add(
    'GET',
    '/media/gifs/:file',
    (ctx) => {
      const m = /^([a-z0-9-]+)\.gif$/.exec(ctx.params.file)
      const g = m && gifCatalogue().find((x) => x.id === m[1])
      if (!g) throw notFound('GIF not found')
      return new RawReply(
        200,
        // Public images, readable by any page as a GIF service's files are (the composer fetches one to attach it).
        {
          'Content-Type': 'image/gif',
          'Content-Length': g.bytes.length,
          'Cache-Control': 'public, max-age=86400',
          'Access-Control-Allow-Origin': '*',
          'Cross-Origin-Resource-Policy': 'cross-origin',
        },
        g.bytes,
      )
    },
    false,
  )

  r.add('GET', '/workspaces/:ws/mapbox/geocode', (ctx) => {
    member(ctx)
    const limit = queryInt(ctx.query, 'limit', 5, 1, 10)
    const lng = coordinate(ctx, 'lng')
    const lat = coordinate(ctx, 'lat')
    const near: [number, number] | null = lng !== null && lat !== null ? [lng, lat] : null
    const q = (ctx.query.get('q') ?? '').slice(0, 200)
    return {
      type: 'FeatureCollection',
      query: q.split(/\s+/).filter(Boolean),
      features: geocode(q, limit, near).map(placeFeature),
    }
  })

  r.add('GET', '/workspaces/:ws/mapbox/directions', (ctx) => {
    member(ctx)
    const pts = parseCoordinates(ctx.query.get('coordinates') ?? '')
    if (!pts) throw new ApiError(422, 'InvalidInput', 'coordinates must be 2 to 25 "lng,lat" pairs separated by ";"')
    const profile = ctx.query.get('profile') || 'driving'
    if (!(profile in SPEEDS)) throw new ApiError(422, 'InvalidInput', `Unknown profile ${profile}`)
    const route = gridRoute(pts, profile)
    return {
      code: 'Ok',
      routes: [route],
      waypoints: pts.map((p) => ({ name: '', location: p })),
    }
  })

  r.add('GET', '/workspaces/:ws/mapbox/token', (ctx) => {
    member(ctx)
    return { access_token: mapToken(ctx.params.ws) }
  })
}
