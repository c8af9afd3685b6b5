// GIF search and map lookups as the platform's relays answer them, with no outside service: a few
// small animated GIFs drawn and encoded here, and a gazetteer of places with real coordinates whose
// routes are drawn as a grid path (east-west, then north-south).
import { randomToken } from './util.ts'

// ---- GIF89a encoder (uncompressed LZW: literal codes only, a clear code before the table grows)

type RGB = [number, number, number]

function lzwLiteral(pixels: Uint8Array): Buffer {
  const minCode = 7 // 128 colours, codes of 8 bits
  const clear = 1 << minCode
  const eoi = clear + 1
  const out: number[] = []
  let acc = 0
  let bits = 0
  const put = (code: number) => {
    acc |= code << bits
    bits += 8
    while (bits >= 8) {
      out.push(acc & 0xff)
      acc >>= 8
      bits -= 8
    }
  }
  // Every code is 8 bits wide as long as the decoder's table never reaches 256 entries.
  for (let i = 0; i < pixels.length; i++) {
    if (i % 120 === 0) put(clear)
    put(pixels[i])
  }
  put(eoi)
  const data = Buffer.from(out)
  const blocks: Buffer[] = [Buffer.from([minCode])]
  for (let i = 0; i < data.length; i += 255) {
    const chunk = data.subarray(i, i + 255)
    blocks.push(Buffer.from([chunk.length]), chunk)
  }
  blocks.push(Buffer.from([0]))
  return Buffer.concat(blocks)
}

/** An animated, looping GIF of frames (palette indices, width × height each) at delay centiseconds. */
export function encodeGif(width: number, height: number, palette: RGB[], frames: Uint8Array[], delay: number): Buffer {
  const table = Buffer.alloc(128 * 3)
  palette.slice(0, 128).forEach(([r, g, b], i) => table.set([r, g, b], i * 3))
  const u16 = (n: number) => Buffer.from([n & 0xff, (n >> 8) & 0xff])
  const parts: Buffer[] = [
    Buffer.from('GIF89a'),
    u16(width),
    u16(height),
    Buffer.from([0xf6, 0, 0]), // global table of 128 entries
    table,
    Buffer.from([0x21, 0xff, 0x0b]),
    Buffer.from('NETSCAPE2.0'),
    Buffer.from([3, 1, 0, 0, 0]), // loop for ever
  ]
  for (const f of frames) {
    parts.push(Buffer.from([0x21, 0xf9, 4, 0x04]), u16(delay), Buffer.from([0, 0]))
    parts.push(Buffer.from([0x2c]), u16(0), u16(0), u16(width), u16(height), Buffer.from([0]))
    parts.push(lzwLiteral(f))
  }
  parts.push(Buffer.from([0x3b]))
  return Buffer.concat(parts)
}

export interface GifDef {
  id: string
  title: string
  tags: string[]
  width: number
  height: number
  bytes: Buffer
}

const W = 96
const H = 72
const FRAMES = 8

function frames(draw: (x: number, y: number, t: number) => number): Uint8Array[] {
  const out: Uint8Array[] = []
  for (let t = 0; t < FRAMES; t++) {
    const f = new Uint8Array(W * H)
    for (let y = 0; y < H; y++) for (let x = 0; x < W; x++) f[y * W + x] = draw(x, y, t)
    out.push(f)
  }
  return out
}

const PALETTE: RGB[] = [
  [250, 248, 240],
  [63, 14, 64],
  [61, 219, 197],
  [246, 195, 91],
  [255, 122, 140],
  [42, 111, 219],
  [64, 160, 110],
  [20, 20, 15],
]

function make(id: string, title: string, tags: string[], draw: (x: number, y: number, t: number) => number): GifDef {
  return { id, title, tags, width: W, height: H, bytes: encodeGif(W, H, PALETTE, frames(draw), 10) }
}

let gifs: GifDef[] | null = null

export function gifCatalogue(): GifDef[] {
  return (gifs ??= [
    make('party-confetti', 'Party confetti', ['party', 'celebrate', 'yay', 'confetti'], (x, y, t) => {
      const k = (x * 7 + y * 13 + t * 11) % 37
      return k < 4 ? 2 + ((x + y + t) % 3) : 1
    }),
    make('bouncing-ball', 'Bouncing ball', ['bounce', 'ball', 'fun', 'party'], (x, y, t) => {
      const cy = 14 + Math.abs(Math.sin((t / FRAMES) * Math.PI)) * 40
      const cx = 20 + t * 7
      return (x - cx) ** 2 + (y - (H - cy)) ** 2 < 100 ? 4 : y > H - 6 ? 7 : 0
    }),
    make('thumbs-wave', 'Wave hello', ['hello', 'hi', 'wave', 'thanks'], (x, y, t) => {
      const yy = H / 2 + Math.sin((x / W) * 2 * Math.PI + (t / FRAMES) * 2 * Math.PI) * 18
      return Math.abs(y - yy) < 4 ? 5 : 0
    }),
    make('spinner-ok', 'All good', ['ok', 'yes', 'done', 'thanks'], (x, y, t) => {
      const a = Math.atan2(y - H / 2, x - W / 2)
      const d = Math.hypot(x - W / 2, y - H / 2)
      const seg = Math.floor(((a + Math.PI) / (2 * Math.PI)) * FRAMES)
      return d > 18 && d < 28 ? (seg === t ? 6 : 2) : 0
    }),
    make('sunrise', 'Good morning', ['morning', 'hello', 'sun'], (x, y, t) => {
      const sy = H - t * 6
      return (x - W / 2) ** 2 + (y - sy) ** 2 < 260 ? 3 : y > H - 12 ? 6 : 0
    }),
  ])
}

export function searchGifs(q: string): GifDef[] {
  const words = q.toLowerCase().split(/\s+/).filter(Boolean)
  const all = gifCatalogue()
  if (!words.length) return all
  return all.filter((g) => words.every((w) => g.title.toLowerCase().includes(w) || g.tags.some((t) => t.includes(w))))
}

/** The search reply in the outside service's shape. */
export function gifView(g: GifDef, url: string) {
  const img = { url, width: String(g.width), height: String(g.height) }
  return {
    type: 'gif',
    id: g.id,
    title: g.title,
    images: { original: img, fixed_height: img, fixed_width: img, fixed_height_small: img },
  }
}

// ---- gazetteer and routes

export interface PlaceDef {
  id: string
  name: string
  place: string
  lng: number
  lat: number
}

export const GAZETTEER: PlaceDef[] = [
  {
    id: 'brandenburger-tor',
    name: 'Brandenburger Tor',
    place: 'Pariser Platz, Berlin, Germany',
    lng: 13.3777,
    lat: 52.5163,
  },
  {
    id: 'berlin-hbf',
    name: 'Berlin Hauptbahnhof',
    place: 'Europaplatz 1, Berlin, Germany',
    lng: 13.3694,
    lat: 52.5251,
  },
  { id: 'alexanderplatz', name: 'Alexanderplatz', place: 'Mitte, Berlin, Germany', lng: 13.4132, lat: 52.5219 },
  { id: 'potsdam-sanssouci', name: 'Schloss Sanssouci', place: 'Potsdam, Germany', lng: 13.0384, lat: 52.4043 },
  { id: 'eiffel-tower', name: 'Eiffel Tower', place: 'Champ de Mars, Paris, France', lng: 2.2945, lat: 48.8584 },
  { id: 'louvre', name: 'Louvre Museum', place: 'Rue de Rivoli, Paris, France', lng: 2.3376, lat: 48.8606 },
  { id: 'gare-du-nord', name: 'Gare du Nord', place: 'Paris, France', lng: 2.3553, lat: 48.8809 },
  { id: 'tower-bridge', name: 'Tower Bridge', place: 'London, United Kingdom', lng: -0.0754, lat: 51.5055 },
  { id: 'kings-cross', name: "King's Cross Station", place: 'London, United Kingdom', lng: -0.1238, lat: 51.5308 },
  { id: 'times-square', name: 'Times Square', place: 'Manhattan, New York, United States', lng: -73.9855, lat: 40.758 },
  {
    id: 'central-park',
    name: 'Central Park',
    place: 'Manhattan, New York, United States',
    lng: -73.9654,
    lat: 40.7829,
  },
  { id: 'tokyo-station', name: 'Tokyo Station', place: 'Chiyoda, Tokyo, Japan', lng: 139.7671, lat: 35.6812 },
  { id: 'shibuya-crossing', name: 'Shibuya Crossing', place: 'Shibuya, Tokyo, Japan', lng: 139.7005, lat: 35.6595 },
  { id: 'sydney-opera-house', name: 'Sydney Opera House', place: 'Sydney, Australia', lng: 151.2153, lat: -33.8568 },
]

/** Great-circle distance in metres. */
export function haversine(a: [number, number], b: [number, number]): number {
  const R = 6371008.8
  const rad = (d: number) => (d * Math.PI) / 180
  const dLat = rad(b[1] - a[1])
  const dLng = rad(b[0] - a[0])
  const h = Math.sin(dLat / 2) ** 2 + Math.cos(rad(a[1])) * Math.cos(rad(b[1])) * Math.sin(dLng / 2) ** 2
  return 2 * R * Math.asin(Math.min(1, Math.sqrt(h)))
}

export function geocode(q: string, limit: number, near: [number, number] | null): PlaceDef[] {
  const words = q
    .toLowerCase()
    .split(/[\s,]+/)
    .filter(Boolean)
  let hits = GAZETTEER.filter((p) => {
    const text = `${p.name} ${p.place}`.toLowerCase()
    return words.every((w) => text.includes(w))
  })
  if (near) hits = [...hits].sort((a, b) => haversine(near, [a.lng, a.lat]) - haversine(near, [b.lng, b.lat]))
  return hits.slice(0, limit)
}

export function placeFeature(p: PlaceDef) {
  return {
    id: `place.${p.id}`,
    type: 'Feature',
    text: p.name,
    place_name: `${p.name}, ${p.place}`,
    center: [p.lng, p.lat],
    geometry: { type: 'Point', coordinates: [p.lng, p.lat] },
  }
}

export const SPEEDS: Record<string, number> = {
  driving: 13.9,
  'driving-traffic': 9.7,
  cycling: 4.2,
  walking: 1.4,
}

/** "lng,lat;lng,lat;…" with 2 to 25 valid positions, or null. */
export function parseCoordinates(text: string): [number, number][] | null {
  const pts = text.split(';').map((p) => p.split(',').map(Number))
  if (pts.length < 2 || pts.length > 25) return null
  for (const p of pts) {
    if (p.length !== 2 || !p.every(Number.isFinite)) return null
    if (Math.abs(p[0]) > 180 || Math.abs(p[1]) > 90) return null
  }
  return pts as [number, number][]
}

/** A grid route through the points: east-west first, then north-south, with points along each leg. */
export function gridRoute(pts: [number, number][], profile: string) {
  const line: [number, number][] = [pts[0]]
  const legs: { distance: number; duration: number; steps: unknown[]; summary: string }[] = []
  const speed = SPEEDS[profile] ?? SPEEDS.driving
  for (let i = 1; i < pts.length; i++) {
    const a = pts[i - 1]
    const b = pts[i]
    const corner: [number, number] = [b[0], a[1]]
    const seg: [number, number][] = []
    const N = 8
    for (let k = 1; k <= N; k++) seg.push([a[0] + ((corner[0] - a[0]) * k) / N, a[1]])
    for (let k = 1; k <= N; k++) seg.push([b[0], corner[1] + ((b[1] - corner[1]) * k) / N])
    let d = 0
    let prev = a
    for (const p of seg) {
      d += haversine(prev, p)
      prev = p
    }
    line.push(...seg.map((p) => [+p[0].toFixed(6), +p[1].toFixed(6)] as [number, number]))
    legs.push({ distance: Math.round(d), duration: Math.round(d / speed), steps: [], summary: '' })
  }
  const distance = legs.reduce((s, l) => s + l.distance, 0)
  const duration = legs.reduce((s, l) => s + l.duration, 0)
  return { geometry: { type: 'LineString', coordinates: line }, distance, duration, weight_name: 'grid', legs }
}

const tokens = new Map<string, string>()

/** A stable map token per workspace for the server's run. */
export function mapToken(workspaceId: string): string {
  let t = tokens.get(workspaceId)
  if (!t) tokens.set(workspaceId, (t = `pk.dev.${randomToken(18)}`))
  return t
}
