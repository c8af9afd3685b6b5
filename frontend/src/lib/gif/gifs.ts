// GIF search results as the relay answers them (the outside service's shape), how a preview plays
// under the stored preferences, and the file a picked GIF is sent as.
import type { GifPlayMode } from '../../stores/settings'

export interface GifItem {
  id: string
  title: string
  url: string
  width: number
  height: number
}

export interface GifPage {
  items: GifItem[]
  total: number
  offset: number
}

const num = (v: unknown): number => {
  const n = typeof v === 'number' ? v : Number(v)
  return Number.isFinite(n) && n > 0 ? n : 0
}

/** The usable GIFs of a search reply; entries without an http(s) image are left out. */
export function gifPage(reply: unknown): GifPage {
  const r = (reply ?? {}) as { data?: unknown; pagination?: { total_count?: unknown; offset?: unknown } }
  const list = Array.isArray(r.data) ? r.data : Array.isArray(reply) ? (reply as unknown[]) : []
  const items: GifItem[] = []
  for (const g of list as Record<string, unknown>[]) {
    const images = (g?.images ?? {}) as Record<string, { url?: unknown; width?: unknown; height?: unknown }>
    const img = images.fixed_height ?? images.original ?? images.fixed_width
    const url = typeof img?.url === 'string' ? img.url : ''
    if (!/^https?:\/\//i.test(url)) continue
    items.push({
      id: String(g.id ?? url),
      title: typeof g.title === 'string' ? g.title : '',
      url,
      width: num(img?.width),
      height: num(img?.height),
    })
  }
  const total = num(r.pagination?.total_count) || items.length
  return { items, total, offset: num(r.pagination?.offset) }
}

/** Whether a preview animates: always (when autoplay is on), on hover, or never. */
export function playing(mode: GifPlayMode, autoplay: boolean, hovered: boolean): boolean {
  if (mode === 'never') return false
  if (mode === 'always' && autoplay) return true
  return hovered
}

/** Tile width in the picker: compact tiles are smaller; never wider than the chosen maximum. */
export function tileWidth(compact: boolean, maxWidth: number): number {
  return Math.min(compact ? 96 : 150, maxWidth)
}

/** A file name for the picked GIF: its title in plain characters. */
export function gifFileName(g: GifItem): string {
  const base = (g.title || g.id || 'gif')
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '')
    .slice(0, 60)
  return `${base || 'gif'}.gif`
}

/** The picked GIF as a file to send with the message, so it shows like any attached image. */
export async function gifFile(g: GifItem, fetchFn: typeof fetch = fetch): Promise<File> {
  const res = await fetchFn(g.url, { referrerPolicy: 'no-referrer' })
  if (!res.ok) throw new Error(`GIF download failed with status ${res.status}`)
  const blob = await res.blob()
  return new File([blob], gifFileName(g), { type: 'image/gif' })
}
