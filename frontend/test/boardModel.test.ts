import { describe, expect, it } from 'vitest'
import {
  atWipLimit,
  columnOrderAfterMove,
  fromDetail,
  keyboardTarget,
  moveTask,
  orderColumns,
  replaceTask,
  toTask,
  type BoardState,
} from '../src/lib/board/model'

/** A board from a compact picture: { columnId: [taskId, ...] }. */
function board(picture: Record<string, string[]>): BoardState {
  return fromDetail({
    columns: Object.entries(picture).map(([id, tasks], position) => ({
      id,
      title: id.toUpperCase(),
      position,
      tasks: tasks.map((t, i) => ({ id: t, title: t, position: i })),
    })),
  })
}

function picture(s: BoardState): Record<string, string[]> {
  for (const c of s.columns)
    c.tasks.forEach((t, i) => {
      expect(t.position).toBe(i)
      expect(t.column_id).toBe(c.id)
    })
  return Object.fromEntries(s.columns.map((c) => [c.id, c.tasks.map((t) => t.id)]))
}

describe('reading the board detail', () => {
  it('orders columns and tasks by position, takes a flat task list, leaves archived tasks out', () => {
    const s = fromDetail({
      columns: [
        {
          id: 'b',
          position: 1,
          tasks: [
            { id: 'y', position: 4 },
            { id: 'x', position: 2 },
          ],
        },
        { id: 'a', position: 0 },
      ],
      tasks: [
        { id: 'z', column_id: 'a', position: 0 },
        { id: 'gone', column_id: 'a', position: 1, archived: true },
        { id: 'lost', column_id: 'nowhere' },
        'junk',
      ],
    })
    expect(picture(s)).toEqual({ a: ['z'], b: ['x', 'y'] })
  })

  it('takes a single assignee as the list and fills missing fields', () => {
    expect(toTask({ id: 't', assignee: 'u1' })).toMatchObject({
      assignees: ['u1'],
      priority: 'none',
      labels: [],
      due_date: null,
    })
    expect(toTask({ id: 't', assignees: ['u2', 3], assignee: 'u1' })?.assignees).toEqual(['u2'])
    expect(toTask({ title: 'no id' })).toBeNull()
  })
})

describe('moving tasks', () => {
  const start = { a: ['1', '2', '3'], b: ['4'], c: [] }
  it.each([
    ['to the top of another column', '2', 'b', 0, { a: ['1', '3'], b: ['2', '4'], c: [] }],
    ['to the end of another column', '1', 'b', 1, { a: ['2', '3'], b: ['4', '1'], c: [] }],
    ['into an empty column', '4', 'c', 0, { a: ['1', '2', '3'], b: [], c: ['4'] }],
    ['down within its column', '1', 'a', 2, { a: ['2', '3', '1'], b: ['4'], c: [] }],
    ['up within its column', '3', 'a', 0, { a: ['3', '1', '2'], b: ['4'], c: [] }],
    ['past the end is the end', '1', 'c', 99, { a: ['2', '3'], b: ['4'], c: ['1'] }],
    ['a negative position is the top', '4', 'a', -3, { a: ['4', '1', '2', '3'], b: [], c: [] }],
    ['an unknown task changes nothing', 'x', 'b', 0, start],
  ])('%s', (_label, task, column, position, want) => {
    expect(picture(moveTask(board(start), task, column, position))).toEqual(want)
  })

  it('leaves the old state untouched', () => {
    const s = board(start)
    moveTask(s, '1', 'b', 0)
    expect(picture(s)).toEqual(start)
  })

  it.each([
    ['down', '1', { columnId: 'a', position: 1 }],
    ['up', '1', null],
    ['down', '3', null],
    ['right', '3', { columnId: 'b', position: 1 }],
    ['right', '4', { columnId: 'c', position: 0 }],
    ['left', '4', { columnId: 'a', position: 0 }],
    ['left', '1', null],
  ] as const)('keyboard %s from %s', (dir, task, want) => {
    expect(keyboardTarget(board(start), task, dir)).toEqual(want)
  })

  it('a column at its limit refuses tasks from elsewhere but not its own', () => {
    const s = board({ a: ['1', '2'] })
    const col = { ...s.columns[0], wip_limit: 2 }
    expect(atWipLimit(col)).toBe(true)
    expect(atWipLimit(col, '1')).toBe(false)
    expect(atWipLimit({ ...col, wip_limit: null })).toBe(false)
  })
})

describe('columns', () => {
  const s = board({ a: ['1'], b: [], c: ['2'] })
  it.each([
    ['a', 2, ['b', 'c', 'a']],
    ['c', 0, ['c', 'a', 'b']],
    ['b', 1, ['a', 'b', 'c']],
    ['x', 0, ['a', 'b', 'c']],
  ])('moving %s to %i', (id, index, want) => {
    expect(columnOrderAfterMove(s, id, index)).toEqual(want)
  })

  it('takes an order, keeps unnamed columns after it and their tasks with them', () => {
    const o = orderColumns(s, ['c', 'zz', 'a'])
    expect(o.columns.map((c) => [c.id, c.position])).toEqual([
      ['c', 0],
      ['a', 1],
      ['b', 2],
    ])
    expect(picture(o)).toEqual({ c: ['2'], a: ['1'], b: [] })
  })
})

describe('replacing a task', () => {
  const s = board({ a: ['1', '2'], b: [] })
  it('keeps its place when the column is the same, moves it otherwise, drops it when archived', () => {
    const same = replaceTask(s, { ...s.columns[0].tasks[0], title: 'new', position: 7 })
    expect(picture(same)).toEqual({ a: ['1', '2'], b: [] })
    expect(same.columns[0].tasks[0].title).toBe('new')
    expect(picture(replaceTask(s, { ...s.columns[0].tasks[0], column_id: 'b', position: 0 }))).toEqual({
      a: ['2'],
      b: ['1'],
    })
    expect(picture(replaceTask(s, { ...s.columns[0].tasks[1], archived: true }))).toEqual({ a: ['1'], b: [] })
    expect(picture(replaceTask(s, toTask({ id: '3', column_id: 'b', position: 0 })!))).toEqual({
      a: ['1', '2'],
      b: ['3'],
    })
  })
})
