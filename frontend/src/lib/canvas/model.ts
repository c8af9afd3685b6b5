// The canvas as the page keeps it: elements read leniently from the platform, the operations the
// view offers (move, resize, rotate, stacking), and the patches they make, so that a change can be
// sent, undone, redone and rolled back when the platform refuses it.

export interface CanvasElement {
  id: string
  canvas: string
  element_type: string
  x: number
  y: number
  width: number | null
  height: number | null
  rotation: number
  z_index: number
  data: Record<string, unknown>
  created_by: string
  locked_by: string | null
  created: string
  modified: string
}

/** The fields of an element that a change may touch. */
export type ElementFields = Partial<
  Pick<CanvasElement, 'x' | 'y' | 'width' | 'height' | 'rotation' | 'z_index' | 'data'>
>

/** One element's change: its fields before and after. */
export interface Patch {
  id: string
  before: ElementFields
  after: ElementFields
}

export const DRAWN_TYPES = ['sticky_note', 'text', 'shape', 'freehand', 'sticker'] as const
export const DEFAULT_SIZE = 100
export const MIN_SIZE = 10

type Obj = Record<string, unknown>
const isObj = (v: unknown): v is Obj => !!v && typeof v === 'object' && !Array.isArray(v)
const num = (v: unknown, d: number) => (typeof v === 'number' && Number.isFinite(v) ? v : d)
const str = (v: unknown) => (typeof v === 'string' ? v : '')

/** Stacking for an element that has none: notes, texts and stickers float over shapes. */
export function defaultZ(type: string): number {
  return type === 'sticky_note' || type === 'text' || type === 'sticker' ? 10 : 1
}

/** An element from the platform's JSON, with the documented defaults for what is missing. */
export function toElement(raw: unknown): CanvasElement | null {
  if (!isObj(raw) || typeof raw.id !== 'string' || !raw.id) return null
  const type = str(raw.element_type)
  const size = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : null)
  return {
    id: raw.id,
    canvas: str(raw.canvas),
    element_type: type,
    x: num(raw.x, 0),
    y: num(raw.y, 0),
    width: size(raw.width),
    height: size(raw.height),
    rotation: num(raw.rotation, 0),
    z_index: typeof raw.z_index === 'number' && Number.isFinite(raw.z_index) ? raw.z_index : defaultZ(type),
    data: isObj(raw.data) ? { ...raw.data } : {},
    created_by: str(raw.created_by),
    locked_by: typeof raw.locked_by === 'string' && raw.locked_by ? raw.locked_by : null,
    created: str(raw.created),
    modified: str(raw.modified),
  }
}

/** Width and height as drawn: 100 by 100 when the element has none. */
export function sizeOf(e: CanvasElement): { width: number; height: number } {
  return { width: e.width ?? DEFAULT_SIZE, height: e.height ?? DEFAULT_SIZE }
}

/** Bottom to top; equal stacking keeps creation order. */
export function stacked(elements: CanvasElement[]): CanvasElement[] {
  return [...elements].sort((a, b) => a.z_index - b.z_index || a.created.localeCompare(b.created))
}

function pick(e: CanvasElement, fields: ElementFields): ElementFields {
  const out: ElementFields = {}
  for (const k of Object.keys(fields) as (keyof ElementFields)[]) {
    ;(out as Obj)[k] = k === 'data' ? { ...e.data } : e[k]
  }
  return out
}

/** The patch that sets these fields on the element (nothing when they are already so). */
export function patchOf(e: CanvasElement, after: ElementFields): Patch | null {
  const before = pick(e, after)
  const same = (Object.keys(after) as (keyof ElementFields)[]).every(
    (k) => JSON.stringify(before[k]) === JSON.stringify(after[k]),
  )
  return same ? null : { id: e.id, before, after: { ...after } }
}

export function applyFields(e: CanvasElement, fields: ElementFields): CanvasElement {
  return { ...e, ...fields, data: fields.data ? { ...fields.data } : e.data }
}

export function invert(p: Patch): Patch {
  return { id: p.id, before: p.after, after: p.before }
}

// --- operations -------------------------------------------------------------------------------

export function movePatches(elements: CanvasElement[], ids: string[], dx: number, dy: number): Patch[] {
  if (!dx && !dy) return []
  return elements
    .filter((e) => ids.includes(e.id))
    .map((e) => patchOf(e, { x: round(e.x + dx), y: round(e.y + dy) }))
    .filter((p): p is Patch => !!p)
}

export function resizePatch(e: CanvasElement, width: number, height: number): Patch | null {
  return patchOf(e, { width: Math.max(MIN_SIZE, round(width)), height: Math.max(MIN_SIZE, round(height)) })
}

/** Rotation in degrees, kept within (-180, 180]. */
export function normalAngle(deg: number): number {
  let a = deg % 360
  if (a > 180) a -= 360
  if (a <= -180) a += 360
  return round(a)
}

export function rotatePatch(e: CanvasElement, deg: number): Patch | null {
  return patchOf(e, { rotation: normalAngle(deg) })
}

/** The angle from an element's centre to a point, with 0 straight up, as the rotate handle reads it. */
export function angleTo(e: CanvasElement, px: number, py: number): number {
  const { width, height } = sizeOf(e)
  const cx = e.x + width / 2
  const cy = e.y + height / 2
  return normalAngle((Math.atan2(py - cy, px - cx) * 180) / Math.PI + 90)
}

export type StackMove = 'forward' | 'backward' | 'front' | 'back'

/**
 * Restacks the chosen elements. Forward and backward step over the nearest overlapping-or-not
 * neighbour in the stack; front and back go past every other element.
 */
export function stackPatches(elements: CanvasElement[], ids: string[], move: StackMove): Patch[] {
  const chosen = stacked(elements).filter((e) => ids.includes(e.id))
  const others = elements.filter((e) => !ids.includes(e.id))
  if (!chosen.length) return []
  const zs = others.map((e) => e.z_index)
  const top = zs.length ? Math.max(...zs) : 0
  const bottom = zs.length ? Math.min(...zs) : 0
  const lo = chosen[0].z_index
  const hi = chosen[chosen.length - 1].z_index
  let target: number
  switch (move) {
    case 'front':
      target = top + 1
      break
    case 'back':
      target = bottom - chosen.length
      break
    case 'forward': {
      const above = zs.filter((z) => z >= lo).sort((a, b) => a - b)
      const over = above.find((z) => z >= hi) ?? above[0]
      if (over === undefined) return []
      target = over + 1
      break
    }
    case 'backward': {
      const below = zs.filter((z) => z <= hi).sort((a, b) => b - a)
      const under = below.find((z) => z <= lo) ?? below[0]
      if (under === undefined) return []
      target = under - chosen.length
      break
    }
  }
  return chosen.map((e, i) => patchOf(e, { z_index: target + i })).filter((p): p is Patch => !!p)
}

function round(n: number): number {
  return Math.round(n * 100) / 100
}

// --- new elements -----------------------------------------------------------------------------

export type Tool = 'note' | 'text' | 'rect' | 'ellipse' | 'arrow'

/** The body of a new element made with a tool at a point of the canvas. */
export function newElementBody(tool: Tool, x: number, y: number): Record<string, unknown> {
  switch (tool) {
    case 'note':
      return {
        element_type: 'sticky_note',
        x,
        y,
        width: 180,
        height: 140,
        rotation: 0,
        data: { text: '', color: '#fde68a' },
      }
    case 'text':
      return { element_type: 'text', x, y, width: 200, height: 40, rotation: 0, data: { text: 'Text' } }
    case 'rect':
    case 'ellipse':
      return {
        element_type: 'shape',
        x,
        y,
        width: 160,
        height: 110,
        rotation: 0,
        data: { shape: tool, color: '#93c5fd' },
      }
    case 'arrow':
      return {
        element_type: 'shape',
        x,
        y,
        width: 180,
        height: 24,
        rotation: 0,
        data: { shape: 'arrow', color: '#334155' },
      }
  }
}
