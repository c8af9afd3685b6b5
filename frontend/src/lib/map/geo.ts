// Map geometry drawn without a map library: Web Mercator onto a fixed SVG frame, the framing rule of
// the map widget (centre and zoom, else everything shown with a margin, else the world), a graticule
// as the base layer, and the shapes the devserver's and the platform's relays answer with.

/** The widget table's "map" members. */
export interface MapMarker {
  label?: string
  latitude: number
  longitude: number
}
export interface LineGeometry {
  type: 'LineString'
  coordinates: [number, number][]
}
export interface MapWidgetData {
  type?: 'map'
  title?: string
  markers?: MapMarker[]
  center_lat?: number
  center_lng?: number
  zoom?: number
  style?: string
  profile?: 'driving' | 'walking' | 'cycling' | 'driving-traffic' | string
  route_geometry?: LineGeometry | null
  route_summary?: string | { distance?: number; duration?: number } | null
}

/** World width in pixels at zoom 0 (the vector map libraries' tile size). */
export const TILE = 512
export const MAX_LAT = 85.0511287798
export const DEFAULT_ZOOM = 12
export const WORLD_ZOOM = 2
export const MARGIN = 60

export interface Frame {
  width: number
  height: number
  centerLng: number
  centerLat: number
  zoom: number
}

const clamp = (v: number, lo: number, hi: number): number => Math.min(hi, Math.max(lo, v))
const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v)

/** Mercator position in world units at zoom 0 (0..TILE on both axes). */
export function project(lng: number, lat: number): { x: number; y: number } {
  const la = (clamp(lat, -MAX_LAT, MAX_LAT) * Math.PI) / 180
  const x = ((lng + 180) / 360) * TILE
  const y = (0.5 - Math.log(Math.tan(Math.PI / 4 + la / 2)) / (2 * Math.PI)) * TILE
  return { x, y }
}

export function unproject(x: number, y: number): { lng: number; lat: number } {
  const lng = (x / TILE) * 360 - 180
  const n = Math.PI - (2 * Math.PI * y) / TILE
  const lat = (180 / Math.PI) * Math.atan(Math.sinh(n))
  return { lng, lat }
}

/** Position in the frame's pixels. */
export function toScreen(f: Frame, lng: number, lat: number): { x: number; y: number } {
  const scale = 2 ** f.zoom
  const c = project(f.centerLng, f.centerLat)
  const p = project(lng, lat)
  return { x: f.width / 2 + (p.x - c.x) * scale, y: f.height / 2 + (p.y - c.y) * scale }
}

export function validMarkers(w: MapWidgetData): MapMarker[] {
  return (Array.isArray(w.markers) ? w.markers : []).filter(
    (m) => m && finite(m.latitude) && finite(m.longitude) && Math.abs(m.latitude) <= 90 && Math.abs(m.longitude) <= 180,
  )
}

export function routePoints(w: MapWidgetData): [number, number][] {
  const g = w.route_geometry
  if (!g || g.type !== 'LineString' || !Array.isArray(g.coordinates)) return []
  return g.coordinates.filter((p) => Array.isArray(p) && finite(p[0]) && finite(p[1])) as [number, number][]
}

/** Given centre and zoom; else every marker and route point inside a margin; else the world. */
export function frameFor(w: MapWidgetData, width: number, height: number): Frame {
  if (finite(w.center_lat) && finite(w.center_lng)) {
    return {
      width,
      height,
      centerLat: w.center_lat,
      centerLng: w.center_lng,
      zoom: finite(w.zoom) ? w.zoom : DEFAULT_ZOOM,
    }
  }
  const pts: [number, number][] = [
    ...validMarkers(w).map((m) => [m.longitude, m.latitude] as [number, number]),
    ...routePoints(w),
  ]
  if (pts.length === 0) return { width, height, centerLat: 0, centerLng: 0, zoom: WORLD_ZOOM }
  const xy = pts.map(([lng, lat]) => project(lng, lat))
  const minX = Math.min(...xy.map((p) => p.x))
  const maxX = Math.max(...xy.map((p) => p.x))
  const minY = Math.min(...xy.map((p) => p.y))
  const maxY = Math.max(...xy.map((p) => p.y))
  const c = unproject((minX + maxX) / 2, (minY + maxY) / 2)
  const availW = Math.max(1, width - 2 * MARGIN)
  const availH = Math.max(1, height - 2 * MARGIN)
  const dx = maxX - minX
  const dy = maxY - minY
  let zoom = finite(w.zoom) ? w.zoom : DEFAULT_ZOOM
  if (dx > 0 || dy > 0) zoom = Math.log2(Math.min(dx > 0 ? availW / dx : Infinity, dy > 0 ? availH / dy : Infinity))
  return { width, height, centerLat: c.lat, centerLng: c.lng, zoom: clamp(zoom, 0, 20) }
}

const STEPS = [30, 15, 10, 5, 2, 1, 0.5, 0.2, 0.1, 0.05, 0.02, 0.01, 0.005, 0.002, 0.001, 0.0005, 0.0002, 0.0001]

/** Degrees between graticule lines: the finest step that keeps at least 60 px between lines. */
export function gridStep(zoom: number): number {
  const pxPerDegree = (TILE * 2 ** zoom) / 360
  for (let i = STEPS.length - 1; i >= 0; i--) if (STEPS[i] * pxPerDegree >= 60) return STEPS[i]
  return STEPS[0]
}

export interface GridLine {
  d: string
  value: number
  kind: 'lng' | 'lat'
}

/** Graticule lines crossing the frame, as SVG path data. */
export function graticule(f: Frame): GridLine[] {
  const step = gridStep(f.zoom)
  const scale = 2 ** f.zoom
  const c = project(f.centerLng, f.centerLat)
  const tl = unproject(c.x - f.width / 2 / scale, c.y - f.height / 2 / scale)
  const br = unproject(c.x + f.width / 2 / scale, c.y + f.height / 2 / scale)
  const out: GridLine[] = []
  const lo = Math.max(-180, tl.lng)
  const hi = Math.min(180, br.lng)
  for (let v = Math.ceil(lo / step) * step, n = 0; v <= hi && n < 200; v += step, n++) {
    const x = toScreen(f, v, 0).x
    out.push({ d: `M${x.toFixed(1)} 0V${f.height}`, value: +v.toFixed(6), kind: 'lng' })
  }
  const top = Math.min(MAX_LAT, tl.lat)
  const bottom = Math.max(-MAX_LAT, br.lat)
  for (let v = Math.ceil(bottom / step) * step, n = 0; v <= top && n < 200; v += step, n++) {
    const y = toScreen(f, 0, v).y
    out.push({ d: `M0 ${y.toFixed(1)}H${f.width}`, value: +v.toFixed(6), kind: 'lat' })
  }
  return out
}

/** SVG path data of the route in the frame. */
export function routePath(f: Frame, pts: [number, number][]): string {
  return pts
    .map(([lng, lat], i) => {
      const p = toScreen(f, lng, lat)
      return `${i === 0 ? 'M' : 'L'}${p.x.toFixed(1)} ${p.y.toFixed(1)}`
    })
    .join('')
}

/** Metres per pixel at the frame's centre. */
export function metresPerPixel(f: Frame): number {
  return (40075016.686 * Math.cos((f.centerLat * Math.PI) / 180)) / (TILE * 2 ** f.zoom)
}

/** A round scale-bar length (metres) no longer than maxPx, with its pixel length and label. */
export function scaleBar(f: Frame, maxPx = 100): { px: number; label: string } {
  const mpp = metresPerPixel(f)
  const max = mpp * maxPx
  const pow = 10 ** Math.floor(Math.log10(max))
  const nice = [5, 2, 1].map((k) => k * pow).find((v) => v <= max) ?? pow
  return { px: nice / mpp, label: nice >= 1000 ? `${nice / 1000} km` : `${nice} m` }
}

export function formatDistance(m: number): string {
  return m >= 1000 ? `${(m / 1000).toFixed(m >= 100000 ? 0 : 1)} km` : `${Math.round(m)} m`
}

export function formatDuration(s: number): string {
  const min = Math.round(s / 60)
  if (min < 60) return `${min} min`
  return `${Math.floor(min / 60)} h ${min % 60} min`
}

export function summaryText(s: MapWidgetData['route_summary']): string {
  if (!s) return ''
  if (typeof s === 'string') return s
  const parts: string[] = []
  if (finite(s.distance)) parts.push(formatDistance(s.distance))
  if (finite(s.duration)) parts.push(formatDuration(s.duration))
  return parts.join(' · ')
}

// ---- relay replies (geocoding and directions, in the outside service's shapes)

export interface Place {
  name: string
  lng: number
  lat: number
}

/** Places of a geocoding reply: `features` with `place_name` (or `text`) and `center` [lng, lat]. */
export function placesOf(reply: unknown): Place[] {
  const feats = (reply as { features?: unknown })?.features
  if (!Array.isArray(feats)) return []
  const out: Place[] = []
  for (const f of feats as Record<string, unknown>[]) {
    const c = (f?.center ?? (f?.geometry as { coordinates?: unknown })?.coordinates) as unknown
    if (!Array.isArray(c) || !finite(c[0]) || !finite(c[1])) continue
    const name = typeof f.place_name === 'string' ? f.place_name : typeof f.text === 'string' ? f.text : ''
    out.push({ name, lng: c[0], lat: c[1] })
  }
  return out
}

/** The first route of a directions reply: its line and its distance (m) and duration (s). */
export function firstRoute(reply: unknown): { geometry: LineGeometry; distance?: number; duration?: number } | null {
  const routes = (reply as { routes?: unknown })?.routes
  if (!Array.isArray(routes) || routes.length === 0) return null
  const r = routes[0] as { geometry?: LineGeometry; distance?: unknown; duration?: unknown }
  if (!r?.geometry || r.geometry.type !== 'LineString' || !Array.isArray(r.geometry.coordinates)) return null
  return {
    geometry: r.geometry,
    distance: finite(r.distance) ? r.distance : undefined,
    duration: finite(r.duration) ? r.duration : undefined,
  }
}

/** "lng,lat;lng,lat" as the directions relay takes it. */
export function coordinatesText(points: { lng: number; lat: number }[]): string {
  return points.map((p) => `${p.lng},${p.lat}`).join(';')
}
