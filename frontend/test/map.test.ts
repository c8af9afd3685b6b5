import { describe, expect, it } from 'vitest'
import { createApp, h } from 'vue'
import {
  coordinatesText,
  firstRoute,
  frameFor,
  graticule,
  MARGIN,
  placesOf,
  project,
  scaleBar,
  summaryText,
  toScreen,
  unproject,
  type MapWidgetData,
} from '../src/lib/map/geo'
import MapWidget from '../src/components/widgets/MapWidget.vue'

const berlin = { label: 'Berlin', latitude: 52.52, longitude: 13.405 }
const potsdam = { label: 'Potsdam', latitude: 52.3906, longitude: 13.0645 }

describe('map projection and framing', () => {
  it('projects and unprojects Mercator positions', () => {
    for (const [lng, lat] of [
      [0, 0],
      [13.405, 52.52],
      [-122.42, 37.77],
      [151.2, -33.87],
    ]) {
      const p = project(lng, lat)
      const back = unproject(p.x, p.y)
      expect(back.lng).toBeCloseTo(lng, 9)
      expect(back.lat).toBeCloseTo(lat, 9)
    }
    expect(project(0, 0)).toEqual({ x: 256, y: 256 })
  })

  it('frames by the given centre and zoom, else all points within the margin, else the world', () => {
    const given = frameFor({ center_lat: 48.85, center_lng: 2.35, markers: [berlin] }, 640, 360)
    expect(given).toMatchObject({ centerLat: 48.85, centerLng: 2.35, zoom: 12 })
    expect(frameFor({ center_lat: 1, center_lng: 2, zoom: 5 }, 640, 360).zoom).toBe(5)

    const fit = frameFor(
      {
        markers: [berlin],
        route_geometry: {
          type: 'LineString',
          coordinates: [
            [potsdam.longitude, potsdam.latitude],
            [13.2, 52.45],
          ],
        },
      },
      640,
      360,
    )
    const pts = [toScreen(fit, berlin.longitude, berlin.latitude), toScreen(fit, potsdam.longitude, potsdam.latitude)]
    for (const p of pts) {
      expect(p.x).toBeGreaterThanOrEqual(MARGIN - 0.01)
      expect(p.x).toBeLessThanOrEqual(640 - MARGIN + 0.01)
      expect(p.y).toBeGreaterThanOrEqual(MARGIN - 0.01)
      expect(p.y).toBeLessThanOrEqual(360 - MARGIN + 0.01)
    }
    // The binding side (here the height) touches the margin: the frame is as tight as it may be.
    expect(Math.min(...pts.map((p) => p.y))).toBeCloseTo(MARGIN, 3)

    expect(frameFor({}, 640, 360)).toMatchObject({ centerLat: 0, centerLng: 0, zoom: 2 })
    // A single place: centred at the default zoom.
    const one = frameFor({ markers: [berlin] }, 640, 360)
    expect(one.zoom).toBe(12)
    expect(toScreen(one, berlin.longitude, berlin.latitude).x).toBeCloseTo(320, 6)
  })

  it('ignores markers and route points that are not positions', () => {
    const f = frameFor(
      {
        markers: [berlin, { label: 'bad', latitude: NaN, longitude: 1 }, { latitude: 95, longitude: 0 }] as never,
        route_geometry: {
          type: 'LineString',
          coordinates: [
            ['x', 1],
            [13.405, 52.52],
          ] as never,
        },
      },
      640,
      360,
    )
    expect(f.zoom).toBe(12)
  })

  it('draws a graticule across the frame and a round scale bar', () => {
    const f = frameFor({ center_lat: 52.5, center_lng: 13.4, zoom: 10 }, 640, 360)
    const lines = graticule(f)
    expect(lines.some((l) => l.kind === 'lng')).toBe(true)
    expect(lines.some((l) => l.kind === 'lat')).toBe(true)
    expect(lines.length).toBeLessThan(40)
    const s = scaleBar(f)
    expect(s.px).toBeGreaterThan(0)
    expect(s.px).toBeLessThanOrEqual(100)
    expect(s.label).toMatch(/^(1|2|5)(0*) (m|km)$/)
  })
})

describe('relay replies', () => {
  it('reads places, the first route and the coordinates text', () => {
    expect(
      placesOf({
        features: [
          { place_name: 'Berlin, Germany', center: [13.405, 52.52] },
          { text: 'Nowhere' },
          { text: 'Point', geometry: { coordinates: [1, 2] } },
        ],
      }),
    ).toEqual([
      { name: 'Berlin, Germany', lng: 13.405, lat: 52.52 },
      { name: 'Point', lng: 1, lat: 2 },
    ])
    expect(placesOf(null)).toEqual([])
    const line = {
      type: 'LineString' as const,
      coordinates: [
        [1, 2],
        [3, 4],
      ] as [number, number][],
    }
    expect(firstRoute({ routes: [{ geometry: line, distance: 1200, duration: 600 }] })).toEqual({
      geometry: line,
      distance: 1200,
      duration: 600,
    })
    expect(firstRoute({ routes: [] })).toBeNull()
    expect(firstRoute({ routes: [{ geometry: { type: 'Point' } }] })).toBeNull()
    expect(
      coordinatesText([
        { lng: 13.4, lat: 52.5 },
        { lng: 2.35, lat: 48.85 },
      ]),
    ).toBe('13.4,52.5;2.35,48.85')
    expect(summaryText({ distance: 35210, duration: 3900 })).toBe('35.2 km · 1 h 5 min')
    expect(summaryText('12 km')).toBe('12 km')
  })
})

function mountWidget(widget: MapWidgetData): HTMLElement {
  const el = document.createElement('div')
  document.body.appendChild(el)
  createApp({ render: () => h(MapWidget, { widget }) }).mount(el)
  return el
}

describe('MapWidget', () => {
  it('draws places and the route and lists only labelled markers', () => {
    const el = mountWidget({
      type: 'map',
      title: 'Trip',
      markers: [berlin, potsdam, { latitude: 52.45, longitude: 13.2 }],
      profile: 'walking',
      route_geometry: {
        type: 'LineString',
        coordinates: [
          [13.405, 52.52],
          [13.0645, 52.3906],
        ],
      },
      route_summary: { distance: 30000, duration: 21600 },
    })
    const listed = [...el.querySelectorAll('[data-testid="map-marker"]')].map((m) => m.textContent ?? '')
    expect(listed).toHaveLength(2)
    expect(listed[0]).toContain('Berlin')
    expect(listed[1]).toContain('Potsdam')
    expect(el.querySelectorAll('.marker')).toHaveLength(3)
    expect(el.querySelector('[data-testid="map-route"]')?.getAttribute('d')).toMatch(/^M[\d.]+ [\d.]+L[\d.]+ [\d.]+$/)
    expect(el.querySelector('[data-testid="map-summary"]')?.textContent).toContain('30.0 km · 6 h 0 min')
    expect(el.querySelector('svg')?.getAttribute('aria-label')).toContain('Trip')
  })
})
