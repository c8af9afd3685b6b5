// Canvases: shared whiteboards of a workspace with members and free-form elements. Every change goes
// out as a canvas.* event to the sockets that follow the canvas. An update may carry the `modified`
// stamp the client last saw ("base_modified"); a stale one is refused with 409, so two people
// dragging the same element cannot silently overwrite each other.
import type { App } from './app.ts'
import { badRequest, conflict, forbidden, notFound } from './http.ts'
import type { Data, Store, UserRec } from './store.ts'
import { bodyObject } from './boards.ts'
import { isPlainObject } from './util.ts'
import { abs } from './views.ts'

export { bodyObject }

export type CanvasRole = 'owner' | 'editor' | 'viewer'
export const ELEMENT_TYPES = ['sticky_note', 'text', 'shape', 'freehand', 'sticker', 'connector', 'image'] as const
const MAX_ELEMENTS = 5000
const MAX_DATA_BYTES = 64 * 1024

export interface CanvasRec {
  id: string
  workspace_id: string
  name: string
  description: string
  visibility: 'workspace' | 'private'
  created_by: string
  created: string
  modified: string
}

export interface CanvasMemberRec {
  canvas_id: string
  user_id: string
  role: CanvasRole
}

export interface ElementRec {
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

export interface CanvasesData {
  canvases: CanvasRec[]
  members: CanvasMemberRec[]
  elements: ElementRec[]
}

/** What the socket hub offers: delivery to the sockets following a canvas. */
export interface CanvasRealtime {
  toCanvas(canvasId: string, event: string, payload: unknown): void
}

export function canvasesData(store: Store): CanvasesData {
  const d = store.data as Data & { canvases?: CanvasesData }
  return (d.canvases ??= { canvases: [], members: [], elements: [] })
}

function roleIn(app: App, c: CanvasRec, userId: string): CanvasRole | null {
  const m = canvasesData(app.store).members.find((x) => x.canvas_id === c.id && x.user_id === userId)
  if (m) return m.role
  // A workspace canvas is open to every member of the workspace (guests excepted).
  const ws = app.store.membership(c.workspace_id, userId)
  return c.visibility === 'workspace' && ws && ws.role !== 'guest' ? 'editor' : null
}

/** Whether the user may follow the canvas's live changes. */
export function canViewCanvas(app: App, canvasId: string, userId: string): boolean {
  const c = canvasesData(app.store).canvases.find((x) => x.id === canvasId)
  return !!c && roleIn(app, c, userId) !== null
}

// --- input -------------------------------------------------------------------------------------

function text(b: Record<string, unknown>, k: string, max: number, required = false): string | undefined {
  const v = b[k]
  if (v === undefined || v === null) {
    if (required) throw badRequest(`${k} is required`, 'VALIDATION_ERROR')
    return undefined
  }
  if (typeof v !== 'string') throw badRequest(`${k} must be a string`, 'VALIDATION_ERROR')
  if (required && !v.trim()) throw badRequest(`${k} is required`, 'VALIDATION_ERROR')
  if (v.length > max) throw badRequest(`${k} is too long`, 'VALIDATION_ERROR')
  return required ? v.trim() : v
}

function num(b: Record<string, unknown>, k: string, min: number, max: number): number | undefined {
  const v = b[k]
  if (v === undefined) return undefined
  if (typeof v !== 'number' || !Number.isFinite(v) || v < min || v > max)
    throw badRequest(`${k} must be a number between ${min} and ${max}`, 'VALIDATION_ERROR')
  return v
}

function size(b: Record<string, unknown>, k: string): number | null | undefined {
  if (b[k] === null) return null
  return num(b, k, 1, 100_000)
}

function dataOf(b: Record<string, unknown>): Record<string, unknown> | undefined {
  if (b.data === undefined || b.data === null) return undefined
  if (!isPlainObject(b.data)) throw badRequest('data must be an object', 'VALIDATION_ERROR')
  if (JSON.stringify(b.data).length > MAX_DATA_BYTES) throw badRequest('data is too large', 'VALIDATION_ERROR')
  return b.data
}

const COORD = 10_000_000

// --- the domain ----------------------------------------------------------------------------------

export class Canvases {
  constructor(readonly app: App) {}

  get d(): CanvasesData {
    return canvasesData(this.app.store)
  }

  private emit(canvasId: string, event: string, actor: UserRec, data: unknown): void {
    const rt = this.app.realtime as Partial<CanvasRealtime>
    rt.toCanvas?.(canvasId, event, { canvas_id: canvasId, user_id: actor.id, data })
  }

  private touch(c: CanvasRec): void {
    c.modified = this.app.now()
    this.app.store.changed()
  }

  /** The canvas, when the user may see it; `need` is the least role the operation takes. */
  canvas(workspaceId: string, canvasId: string, user: UserRec, need: CanvasRole = 'viewer'): CanvasRec {
    this.app.requireWorkspace(workspaceId, user)
    const c = this.d.canvases.find((x) => x.id === canvasId && x.workspace_id === workspaceId)
    const role = c ? roleIn(this.app, c, user.id) : null
    if (!c || !role) throw notFound('Canvas not found')
    const order: CanvasRole[] = ['owner', 'editor', 'viewer']
    if (order.indexOf(role) > order.indexOf(need))
      throw forbidden(need === 'editor' ? 'You can only view this canvas' : 'Only the canvas owner can do that')
    return c
  }

  element(c: CanvasRec, elementId: string): ElementRec {
    const e = this.d.elements.find((x) => x.id === elementId && x.canvas === c.id)
    if (!e) throw notFound('Element not found')
    return e
  }

  // --- views ---

  elements(canvasId: string): ElementRec[] {
    return this.d.elements.filter((e) => e.canvas === canvasId).sort((a, b) => a.z_index - b.z_index)
  }

  elementView(e: ElementRec) {
    return { ...e, data: structuredClone(e.data) }
  }

  memberView(m: CanvasMemberRec) {
    const u = this.app.store.user(m.user_id)
    return {
      user_id: m.user_id,
      display_name: u?.display_name ?? '',
      email: u?.email ?? '',
      avatar_url: abs(this.app.store, u?.avatar_url ?? ''),
      role: m.role,
    }
  }

  members(canvasId: string) {
    return this.d.members.filter((m) => m.canvas_id === canvasId).map((m) => this.memberView(m))
  }

  view(c: CanvasRec, viewerId: string) {
    return {
      ...c,
      thumbnail_url: '',
      my_role: roleIn(this.app, c, viewerId),
      element_count: this.d.elements.filter((e) => e.canvas === c.id).length,
      member_count: this.d.members.filter((m) => m.canvas_id === c.id).length,
    }
  }

  detail(c: CanvasRec, viewerId: string) {
    return {
      ...this.view(c, viewerId),
      elements: this.elements(c.id).map((e) => this.elementView(e)),
      members: this.members(c.id),
    }
  }

  list(workspaceId: string, user: UserRec) {
    this.app.requireWorkspace(workspaceId, user)
    return this.d.canvases
      .filter((c) => c.workspace_id === workspaceId && roleIn(this.app, c, user.id))
      .map((c) => this.view(c, user.id))
  }

  // --- canvases ---

  create(workspaceId: string, user: UserRec, b: Record<string, unknown>): CanvasRec {
    const { member } = this.app.requireWorkspace(workspaceId, user)
    if (member.role === 'guest') throw forbidden('Guests cannot create canvases')
    const visibility = b.visibility ?? 'workspace'
    if (visibility !== 'workspace' && visibility !== 'private')
      throw badRequest('visibility must be workspace or private', 'VALIDATION_ERROR')
    const now = this.app.now()
    const c: CanvasRec = {
      id: this.app.store.id(),
      workspace_id: workspaceId,
      name: text(b, 'name', 200, true)!,
      description: text(b, 'description', 5000) ?? '',
      visibility,
      created_by: user.id,
      created: now,
      modified: now,
    }
    this.d.canvases.push(c)
    this.d.members.push({ canvas_id: c.id, user_id: user.id, role: 'owner' })
    this.app.store.changed()
    return c
  }

  update(c: CanvasRec, user: UserRec, b: Record<string, unknown>): CanvasRec {
    const name = text(b, 'name', 200)
    if (name !== undefined) {
      if (!name.trim()) throw badRequest('name is required', 'VALIDATION_ERROR')
      c.name = name.trim()
    }
    const description = text(b, 'description', 5000)
    if (description !== undefined) c.description = description
    this.touch(c)
    this.emit(c.id, 'canvas.updated', user, { name: c.name, description: c.description, modified: c.modified })
    return c
  }

  remove(c: CanvasRec, user: UserRec): void {
    this.emit(c.id, 'canvas.deleted', user, { id: c.id })
    this.d.canvases = this.d.canvases.filter((x) => x.id !== c.id)
    this.d.members = this.d.members.filter((m) => m.canvas_id !== c.id)
    this.d.elements = this.d.elements.filter((e) => e.canvas !== c.id)
    this.app.store.changed()
  }

  // --- elements ---

  createElement(c: CanvasRec, user: UserRec, b: Record<string, unknown>): ElementRec {
    const type = text(b, 'element_type', 40, true)!
    if (!(ELEMENT_TYPES as readonly string[]).includes(type))
      throw badRequest(`element_type must be one of ${ELEMENT_TYPES.join(', ')}`, 'VALIDATION_ERROR')
    if (this.d.elements.filter((e) => e.canvas === c.id).length >= MAX_ELEMENTS)
      throw badRequest('The canvas is full', 'LIMIT_REACHED')
    const now = this.app.now()
    const top = Math.max(0, ...this.elements(c.id).map((e) => e.z_index))
    const e: ElementRec = {
      id: this.app.store.id(),
      canvas: c.id,
      element_type: type,
      x: num(b, 'x', -COORD, COORD) ?? 0,
      y: num(b, 'y', -COORD, COORD) ?? 0,
      width: size(b, 'width') ?? null,
      height: size(b, 'height') ?? null,
      rotation: num(b, 'rotation', -36000, 36000) ?? 0,
      z_index: num(b, 'z_index', -1_000_000, 1_000_000) ?? top + 1,
      data: dataOf(b) ?? {},
      created_by: user.id,
      locked_by: null,
      created: now,
      modified: now,
    }
    this.d.elements.push(e)
    this.touch(c)
    this.emit(c.id, 'canvas.element_created', user, this.elementView(e))
    return e
  }

  updateElement(c: CanvasRec, e: ElementRec, user: UserRec, b: Record<string, unknown>): ElementRec {
    const base = b.base_modified
    if (base !== undefined && base !== null && base !== e.modified)
      throw conflict('The element was changed by someone else')
    const next = {
      x: num(b, 'x', -COORD, COORD),
      y: num(b, 'y', -COORD, COORD),
      width: size(b, 'width'),
      height: size(b, 'height'),
      rotation: num(b, 'rotation', -36000, 36000),
      z_index: num(b, 'z_index', -1_000_000, 1_000_000),
      data: dataOf(b),
    }
    for (const [k, v] of Object.entries(next)) if (v !== undefined) (e as unknown as Record<string, unknown>)[k] = v
    // A modified stamp that always moves on, even for two updates in one millisecond.
    const now = this.app.now()
    e.modified = now > e.modified ? now : new Date(Date.parse(e.modified) + 1).toISOString()
    this.touch(c)
    this.emit(c.id, 'canvas.element_updated', user, this.elementView(e))
    return e
  }

  deleteElement(c: CanvasRec, e: ElementRec, user: UserRec): void {
    this.d.elements = this.d.elements.filter((x) => x !== e)
    this.touch(c)
    this.emit(c.id, 'canvas.element_deleted', user, { id: e.id })
  }

  // --- members ---

  addMember(c: CanvasRec, user: UserRec, b: Record<string, unknown>) {
    const userId = text(b, 'user_id', 100, true)!
    const role = b.role ?? 'editor'
    if (role !== 'editor' && role !== 'viewer') throw badRequest('role must be editor or viewer', 'VALIDATION_ERROR')
    if (!this.app.store.membership(c.workspace_id, userId)) throw badRequest('The user is not in this workspace')
    const existing = this.d.members.find((m) => m.canvas_id === c.id && m.user_id === userId)
    if (existing?.role === 'owner') throw conflict('The owner stays the owner')
    if (existing) existing.role = role
    else this.d.members.push({ canvas_id: c.id, user_id: userId, role })
    this.touch(c)
    const m = this.d.members.find((x) => x.canvas_id === c.id && x.user_id === userId)!
    this.emit(c.id, 'canvas.member_added', user, this.memberView(m))
    return this.memberView(m)
  }

  removeMember(c: CanvasRec, user: UserRec, userId: string): void {
    const m = this.d.members.find((x) => x.canvas_id === c.id && x.user_id === userId)
    if (!m) throw notFound('Member not found')
    if (m.role === 'owner') throw badRequest('The owner cannot be removed')
    this.d.members = this.d.members.filter((x) => x !== m)
    this.touch(c)
    this.emit(c.id, 'canvas.member_removed', user, { user_id: userId })
  }
}
