import assert from 'node:assert/strict'
import { test } from 'node:test'
import { encodeGif, gifCatalogue, gridRoute, haversine } from '../src/media.ts'
import { startTestServer } from './helpers.ts'

async function setup() {
  const t = await startTestServer()
  const token = (await t.login('alice@zavik.test')).tokens.access_token
  const ws = (await t.api('GET', '/workspaces/', { token })).body.data
  const workspaceId = (Array.isArray(ws) ? ws : ws.workspaces)[0].id as string
  return { t, token, W: `/workspaces/${workspaceId}` }
}

/** Decodes the frames of a GIF made of literal codes, as a browser's decoder reads them (tests only). */
function decodeFrames(buf: Buffer): { width: number; height: number; frames: number[][] } {
  const width = buf.readUInt16LE(6)
  const height = buf.readUInt16LE(8)
  const flags = buf[10]
  let i = 13 + (flags & 0x80 ? 3 * (1 << ((flags & 7) + 1)) : 0)
  const frames: number[][] = []
  while (i < buf.length) {
    const b = buf[i++]
    if (b === 0x3b) break
    if (b === 0x21) {
      i++
      while (buf[i]) i += buf[i] + 1
      i++
      continue
    }
    assert.equal(b, 0x2c, 'image descriptor')
    i += 9
    const min = buf[i++]
    const data: number[] = []
    while (buf[i]) {
      data.push(...buf.subarray(i + 1, i + 1 + buf[i]))
      i += buf[i] + 1
    }
    i++
    // A full LZW decoder: the table grows and codes widen exactly as in the format.
    const clear = 1 << min
    let size = min + 1
    let next = clear + 2
    let dict: number[][] = []
    const reset = () => {
      dict = Array.from({ length: clear }, (_, k) => [k])
      size = min + 1
      next = clear + 2
    }
    reset()
    let bit = 0
    let prev: number[] | null = null
    const out: number[] = []
    for (;;) {
      let code = 0
      for (let k = 0; k < size; k++, bit++) code |= ((data[bit >> 3] >> (bit & 7)) & 1) << k
      if (code === clear) {
        reset()
        prev = null
        continue
      }
      if (code === clear + 1) break
      const entry: number[] = dict[code] ?? (prev ? [...prev, prev[0]] : [])
      out.push(...entry)
      if (prev) {
        dict[next++] = [...prev, entry[0]]
        if (next === 1 << size && size < 12) size++
      }
      prev = entry
    }
    frames.push(out)
  }
  return { width, height, frames }
}

test('generated GIFs are valid animated GIFs', () => {
  const frame = Uint8Array.from({ length: 20 * 15 }, (_, k) => k % 5)
  const gif = encodeGif(
    20,
    15,
    [
      [0, 0, 0],
      [255, 0, 0],
      [0, 255, 0],
      [0, 0, 255],
      [9, 9, 9],
    ],
    [frame, frame],
    10,
  )
  assert.equal(gif.subarray(0, 6).toString(), 'GIF89a')
  const d = decodeFrames(gif)
  assert.equal(d.frames.length, 2)
  assert.deepEqual(d.frames[0], [...frame])
  for (const g of gifCatalogue()) {
    const dd = decodeFrames(g.bytes)
    assert.ok(dd.frames.length > 1, g.id)
    for (const f of dd.frames) assert.equal(f.length, g.width * g.height, g.id)
  }
})

test('GIF search answers in the outside service shape with files the devserver serves', async () => {
  const { t, token, W } = await setup()
  const all = await t.api('GET', `${W}/giphy/search?q=&limit=50&offset=0`, { token })
  assert.equal(all.status, 200)
  assert.equal(all.body.data.pagination.total_count, gifCatalogue().length)
  const party = await t.api('GET', `${W}/giphy/search?q=party&limit=1&offset=1`, { token })
  assert.equal(party.body.data.data.length, 1)
  assert.equal(party.body.data.pagination.offset, 1)
  const hit = party.body.data.data[0]
  const file = await fetch(hit.images.fixed_height.url)
  assert.equal(file.status, 200)
  assert.equal(file.headers.get('content-type'), 'image/gif')
  assert.equal(
    Buffer.from(await file.arrayBuffer())
      .subarray(0, 6)
      .toString(),
    'GIF89a',
  )
  assert.equal((await t.api('GET', `${W}/giphy/search?q=zzz&limit=5&offset=0`, { token })).body.data.data.length, 0)
  assert.equal((await t.api('GET', `${W}/giphy/search?q=a&limit=0`, { token })).status, 400)
  assert.equal((await t.api('GET', `${W}/giphy/search?q=a`)).status, 401)
  assert.equal((await fetch(t.srv.apiBase + '/media/gifs/..%2Fx.gif')).status, 404)
})

test('geocode finds gazetteer places, nearest first when a position is given', async () => {
  const { t, token, W } = await setup()
  const r = await t.api('GET', `${W}/mapbox/geocode?limit=5&q=berlin`, { token })
  const names = r.body.data.features.map((f: any) => f.text)
  assert.ok(names.includes('Brandenburger Tor') && names.includes('Alexanderplatz'))
  const tor = r.body.data.features.find((f: any) => f.text === 'Brandenburger Tor')
  assert.deepEqual(tor.center, [13.3777, 52.5163])
  const near = await t.api('GET', `${W}/mapbox/geocode?limit=1&q=berlin&lng=13.41&lat=52.52`, { token })
  assert.equal(near.body.data.features[0].text, 'Alexanderplatz')
  assert.equal((await t.api('GET', `${W}/mapbox/geocode?limit=2`, { token })).body.data.features.length, 2)
  assert.equal((await t.api('GET', `${W}/mapbox/geocode?limit=2&lng=x&lat=1`, { token })).status, 400)
})

test('directions draw a grid route between the points with distance and time by profile', async () => {
  const { t, token, W } = await setup()
  const coords = encodeURIComponent('13.3777,52.5163;13.4132,52.5219')
  const q = `coordinates=${coords}&alternatives=false&steps=false&geometries=geojson&overview=full`
  const drive = (await t.api('GET', `${W}/mapbox/directions?${q}&profile=driving`, { token })).body.data
  const walk = (await t.api('GET', `${W}/mapbox/directions?${q}&profile=walking`, { token })).body.data
  const line = drive.routes[0].geometry
  assert.equal(line.type, 'LineString')
  assert.deepEqual(line.coordinates[0], [13.3777, 52.5163])
  assert.deepEqual(line.coordinates.at(-1), [13.4132, 52.5219])
  // A grid path is at least the straight distance and at most the two legs of its corner.
  const straight = haversine([13.3777, 52.5163], [13.4132, 52.5219])
  assert.ok(drive.routes[0].distance >= straight - 1)
  assert.ok(drive.routes[0].distance <= straight * 1.5)
  assert.equal(walk.routes[0].distance, drive.routes[0].distance)
  assert.ok(walk.routes[0].duration > drive.routes[0].duration * 5)
  for (const bad of ['1,2', '1,2;x,3', '1,2;200,3', '']) {
    const r = await t.api('GET', `${W}/mapbox/directions?coordinates=${encodeURIComponent(bad)}&profile=driving`, {
      token,
    })
    assert.equal(r.status, 422, bad)
  }
  assert.equal((await t.api('GET', `${W}/mapbox/directions?${q}&profile=flying`, { token })).status, 422)
  assert.equal(
    gridRoute(
      [
        [0, 0],
        [1, 1],
        [2, 0],
      ],
      'cycling',
    ).legs.length,
    2,
  )
})

test('the map token is stable per workspace and needs membership', async () => {
  const { t, token, W } = await setup()
  const a = (await t.api('GET', `${W}/mapbox/token`, { token })).body.data.access_token
  assert.match(a, /^pk\.dev\./)
  assert.equal((await t.api('GET', `${W}/mapbox/token`, { token })).body.data.access_token, a)
  assert.equal((await t.api('GET', '/workspaces/nope/mapbox/token', { token })).status, 404)
})
