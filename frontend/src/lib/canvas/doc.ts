// The open canvas: its elements, undo and redo, rollback of refused changes, and other people's
// changes, which wait while the elements they touch are being dragged here.
import { applyFields, invert, patchOf, stacked, type CanvasElement, type ElementFields, type Patch } from './model'

export type Change =
  | { kind: 'patch'; patches: Patch[] }
  | { kind: 'create'; element: CanvasElement }
  | { kind: 'delete'; element: CanvasElement }

const UNDO_LIMIT = 100

export function inverse(c: Change): Change {
  if (c.kind === 'patch') return { kind: 'patch', patches: c.patches.map(invert).reverse() }
  return c.kind === 'create' ? { kind: 'delete', element: c.element } : { kind: 'create', element: c.element }
}

export class CanvasDoc {
  private els = new Map<string, CanvasElement>()
  private undos: Change[] = []
  private redos: Change[] = []
  /** Elements being dragged here, and what others did to them meanwhile (null: deleted). */
  private held = new Set<string>()
  private deferred = new Map<string, CanvasElement | null>()

  load(elements: CanvasElement[]): void {
    this.els = new Map(elements.map((e) => [e.id, e]))
    this.undos = []
    this.redos = []
    this.held.clear()
    this.deferred.clear()
  }

  get(id: string): CanvasElement | undefined {
    return this.els.get(id)
  }

  list(): CanvasElement[] {
    return stacked([...this.els.values()])
  }

  get canUndo(): boolean {
    return this.undos.length > 0
  }
  get canRedo(): boolean {
    return this.redos.length > 0
  }

  /** Applies a change made here; recorded for undo unless it is an undo or redo itself. */
  apply(change: Change, record = true): void {
    this.run(change)
    if (!record) return
    this.undos.push(change)
    if (this.undos.length > UNDO_LIMIT) this.undos.shift()
    this.redos = []
  }

  /** Puts back what a refused change altered, and forgets it in the history. */
  rollback(change: Change): void {
    this.run(inverse(change))
    const drop = (list: Change[]) => {
      const i = list.lastIndexOf(change)
      if (i >= 0) list.splice(i, 1)
    }
    drop(this.undos)
    drop(this.redos)
  }

  /** The change that undoes the last one, applied; the caller sends it. */
  undo(): Change | null {
    const c = this.undos.pop()
    if (!c) return null
    const inv = inverse(c)
    this.run(inv)
    this.redos.push(c)
    return inv
  }

  redo(): Change | null {
    const c = this.redos.pop()
    if (!c) return null
    this.run(c)
    this.undos.push(c)
    return c
  }

  /** A re-created element came back with a new id: the history follows it. */
  renamed(oldId: string, element: CanvasElement): void {
    this.els.delete(oldId)
    this.els.set(element.id, element)
    const fix = (c: Change): void => {
      if (c.kind === 'patch') c.patches.forEach((p) => p.id === oldId && (p.id = element.id))
      else if (c.element.id === oldId) c.element = { ...c.element, id: element.id }
    }
    this.undos.forEach(fix)
    this.redos.forEach(fix)
  }

  /** The platform's copy of an element after a change made here. */
  confirm(element: CanvasElement): void {
    if (this.held.has(element.id)) this.deferred.set(element.id, element)
    else if (this.els.has(element.id)) this.els.set(element.id, element)
  }

  // --- others' changes -------------------------------------------------------------------------

  remoteUpsert(element: CanvasElement): void {
    if (this.held.has(element.id)) this.deferred.set(element.id, element)
    else this.els.set(element.id, element)
  }

  /** Answers whether a drag here was cut short by the deletion. */
  remoteDelete(id: string): boolean {
    const wasHeld = this.held.delete(id)
    this.deferred.delete(id)
    this.els.delete(id)
    return wasHeld
  }

  // --- dragging --------------------------------------------------------------------------------

  hold(ids: string[]): void {
    for (const id of ids) if (this.els.has(id)) this.held.add(id)
  }

  isHeld(id: string): boolean {
    return this.held.has(id)
  }

  /**
   * Ends a drag: others' changes made meanwhile land first, then the drop sets the fields the drag
   * decided (from the positions the drag started at), recorded as one change.
   */
  drop(
    ids: string[],
    decide: (start: CanvasElement, now: CanvasElement) => ElementFields,
    start: Map<string, CanvasElement>,
  ): Change | null {
    const patches: Patch[] = []
    for (const id of ids) {
      if (!this.held.delete(id)) continue
      const later = this.deferred.get(id)
      this.deferred.delete(id)
      if (later) this.els.set(id, later)
      const now = this.els.get(id)
      const from = start.get(id)
      if (!now || !from) continue
      const p = patchOf(now, decide(from, now))
      if (p) patches.push(p)
    }
    if (!patches.length) return null
    const change: Change = { kind: 'patch', patches }
    this.apply(change)
    return change
  }

  /** Lets go without a change (a drag cancelled): others' changes land. */
  release(ids: string[]): void {
    for (const id of ids) {
      if (!this.held.delete(id)) continue
      const later = this.deferred.get(id)
      this.deferred.delete(id)
      if (later) this.els.set(id, later)
    }
  }

  private run(c: Change): void {
    if (c.kind === 'create') this.els.set(c.element.id, c.element)
    else if (c.kind === 'delete') this.els.delete(c.element.id)
    else
      for (const p of c.patches) {
        const e = this.els.get(p.id)
        if (e) this.els.set(p.id, applyFields(e, p.after))
      }
  }
}
