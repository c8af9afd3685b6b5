import { describe, expect, it } from 'vitest'
import { CanvasDoc, inverse } from '../src/lib/canvas/doc'
import {
  angleTo,
  movePatches,
  normalAngle,
  resizePatch,
  rotatePatch,
  sizeOf,
  stackPatches,
  toElement,
  type CanvasElement,
} from '../src/lib/canvas/model'

function el(id: string, over: Partial<CanvasElement> = {}): CanvasElement {
  return toElement({ id, element_type: 'shape', x: 0, y: 0, width: 100, height: 50, z_index: 1, created: id, ...over })!
}

describe('elements from the platform', () => {
  it.each([
    [
      'sticky note without stacking',
      { id: 'a', element_type: 'sticky_note' },
      { z_index: 10, x: 0, y: 0, rotation: 0 },
    ],
    ['text', { id: 'a', element_type: 'text' }, { z_index: 10 }],
    ['sticker', { id: 'a', element_type: 'sticker' }, { z_index: 10 }],
    ['shape', { id: 'a', element_type: 'shape' }, { z_index: 1 }],
    ['unknown type', { id: 'a', element_type: 'hologram' }, { z_index: 1, width: null, height: null }],
    ['explicit zero stacking kept', { id: 'a', element_type: 'text', z_index: 0 }, { z_index: 0 }],
    [
      'junk fields',
      { id: 'a', x: 'left', width: -5, data: [1], rotation: null },
      { x: 0, width: null, data: {}, rotation: 0 },
    ],
  ])('%s', (_label, raw, want) => {
    expect(toElement(raw)).toMatchObject(want)
  })

  it('drops what is no element and draws a missing size as 100 by 100', () => {
    expect(toElement(null)).toBeNull()
    expect(toElement({ element_type: 'text' })).toBeNull()
    expect(sizeOf(toElement({ id: 'a' })!)).toEqual({ width: 100, height: 100 })
  })
})

describe('operations', () => {
  it('moves only the chosen elements and skips a zero move', () => {
    const els = [el('a', { x: 10, y: 10 }), el('b'), el('c', { x: 5 })]
    const ps = movePatches(els, ['a', 'c'], 3.333, -2)
    expect(ps).toEqual([
      { id: 'a', before: { x: 10, y: 10 }, after: { x: 13.33, y: 8 } },
      { id: 'c', before: { x: 5, y: 0 }, after: { x: 8.33, y: -2 } },
    ])
    expect(movePatches(els, ['a'], 0, 0)).toEqual([])
  })

  it('resizes no smaller than 10 and rotates within (-180, 180]', () => {
    expect(resizePatch(el('a'), 2, 300)?.after).toEqual({ width: 10, height: 300 })
    expect(resizePatch(el('a'), 100, 50)).toBeNull()
    expect([normalAngle(190), normalAngle(-180), normalAngle(540), normalAngle(-30)]).toEqual([-170, 180, 180, -30])
    expect(rotatePatch(el('a', { rotation: 10 }), 370)).toBeNull()
    // The handle straight above the centre is 0, to the right 90.
    const e = el('a', { x: 0, y: 0, width: 100, height: 100 })
    expect(angleTo(e, 50, -100)).toBe(0)
    expect(angleTo(e, 200, 50)).toBe(90)
  })

  const stack = () => [
    el('a', { z_index: 1 }),
    el('b', { z_index: 2 }),
    el('c', { z_index: 3 }),
    el('d', { z_index: 4 }),
  ]
  const order = (els: CanvasElement[], ps: ReturnType<typeof stackPatches>) => {
    const doc = new CanvasDoc()
    doc.load(els)
    doc.apply({ kind: 'patch', patches: ps })
    return doc
      .list()
      .map((e) => e.id)
      .join('')
  }
  it.each([
    ['forward one step', ['b'], 'forward', 'acbd'],
    ['forward at the top stays', ['d'], 'forward', 'abcd'],
    ['backward one step', ['c'], 'backward', 'acbd'],
    ['to the front', ['a'], 'front', 'bcda'],
    ['to the back', ['c'], 'back', 'cabd'],
    ['several to the front keep their order', ['b', 'a'], 'front', 'cdab'],
  ] as const)('stacking: %s', (_label, ids, move, want) => {
    const els = stack()
    expect(order(els, stackPatches(els, [...ids], move))).toBe(want)
  })
})

describe('undo, redo and rollback', () => {
  it('undoes and redoes moves, creations and deletions, and a new change clears redo', () => {
    const doc = new CanvasDoc()
    doc.load([el('a', { x: 0 })])
    doc.apply({ kind: 'patch', patches: movePatches(doc.list(), ['a'], 50, 0) })
    doc.apply({ kind: 'create', element: el('b') })
    doc.apply({ kind: 'delete', element: doc.get('a')! })
    expect(doc.list().map((e) => e.id)).toEqual(['b'])

    expect(doc.undo()).toMatchObject({ kind: 'create', element: { id: 'a', x: 50 } })
    expect(doc.undo()).toMatchObject({ kind: 'delete', element: { id: 'b' } })
    const back = doc.undo()
    expect(back).toEqual({ kind: 'patch', patches: [{ id: 'a', before: { x: 50, y: 0 }, after: { x: 0, y: 0 } }] })
    expect(doc.get('a')?.x).toBe(0)
    expect(doc.undo()).toBeNull()

    expect(doc.redo()).toMatchObject({ kind: 'patch' })
    expect(doc.get('a')?.x).toBe(50)
    doc.apply({ kind: 'patch', patches: movePatches(doc.list(), ['a'], 1, 1) })
    expect(doc.canRedo).toBe(false)
  })

  it('rolls a refused change back and forgets it, leaving earlier history', () => {
    const doc = new CanvasDoc()
    doc.load([el('a')])
    const first = { kind: 'patch' as const, patches: movePatches(doc.list(), ['a'], 10, 0) }
    doc.apply(first)
    doc.apply({ kind: 'create', element: el('b', { z_index: 5 }) })
    const created = { kind: 'create' as const, element: el('c') }
    doc.apply(created)
    doc.rollback(created)
    expect(doc.get('c')).toBeUndefined()
    expect(doc.undo()).toMatchObject({ kind: 'delete', element: { id: 'b' } })
    expect(doc.undo()).toEqual(inverse(first))
  })

  it('follows an element re-created under a new id', () => {
    const doc = new CanvasDoc()
    doc.load([el('a')])
    doc.apply({ kind: 'delete', element: doc.get('a')! })
    const back = doc.undo()!
    expect(back).toMatchObject({ kind: 'create' })
    doc.renamed('a', el('a2'))
    expect(doc.redo()).toMatchObject({ kind: 'delete', element: { id: 'a2' } })
    expect(doc.list()).toEqual([])
  })
})

describe("others' changes while dragging", () => {
  const moveBy = (dx: number) => (start: CanvasElement) => ({ x: start.x + dx, y: start.y })

  it('waits until the drop, keeps their other fields and lets the drop decide the position', () => {
    const doc = new CanvasDoc()
    doc.load([el('a', { x: 0, data: { text: 'old' } }), el('b')])
    const start = new Map([['a', doc.get('a')!]])
    doc.hold(['a'])
    doc.remoteUpsert(el('a', { x: 500, data: { text: 'theirs' }, modified: 'm2' }))
    doc.remoteUpsert(el('b', { x: 7 }))
    expect(doc.get('a')?.data).toEqual({ text: 'old' })
    expect(doc.get('b')?.x).toBe(7)

    const change = doc.drop(['a'], moveBy(40), start)!
    expect(doc.get('a')).toMatchObject({ x: 40, data: { text: 'theirs' }, modified: 'm2' })
    // Undo puts back what the other person had set.
    expect(change.kind === 'patch' && change.patches[0].before).toEqual({ x: 500, y: 0 })
    doc.undo()
    expect(doc.get('a')?.x).toBe(500)
  })

  it('a deletion by someone else ends the drag; a cancelled drag lets their change land', () => {
    const doc = new CanvasDoc()
    doc.load([el('a'), el('b')])
    const start = new Map([
      ['a', doc.get('a')!],
      ['b', doc.get('b')!],
    ])
    doc.hold(['a', 'b'])
    expect(doc.remoteDelete('a')).toBe(true)
    expect(doc.drop(['a'], moveBy(10), start)).toBeNull()
    doc.remoteUpsert(el('b', { x: 9 }))
    doc.confirm(el('b', { x: 3 }))
    doc.release(['b'])
    expect(doc.get('b')?.x).toBe(3)
    expect(doc.isHeld('b')).toBe(false)
    expect(doc.canUndo).toBe(false)
  })
})
