import { describe, expect, it } from 'vitest'
import { applyBoardEvent, type BoardEvent } from '../src/lib/board/events'
import { fromDetail, type BoardState } from '../src/lib/board/model'

function board(picture: Record<string, string[]>): BoardState {
  return fromDetail({
    columns: Object.entries(picture).map(([id, tasks], position) => ({
      id,
      title: id,
      position,
      tasks: tasks.map((t, i) => ({ id: t, title: t, position: i })),
    })),
  })
}
const picture = (s: BoardState) => Object.fromEntries(s.columns.map((c) => [c.id, c.tasks.map((t) => t.id)]))
const ev = (type: string, data: unknown, board_id = 'B'): BoardEvent => ({ type, board_id, data })

describe('board events', () => {
  const start = { todo: ['1', '2'], doing: ['3'], done: [] as string[] }
  it.each<[string, BoardEvent, Record<string, string[]>]>([
    [
      'task_created adds to the named column at its position',
      ev('board.task_created', { task: { id: '9', position: 1 }, column_id: 'doing' }),
      { todo: ['1', '2'], doing: ['3', '9'], done: [] },
    ],
    [
      'task_moved moves to the column and position',
      ev('board.task_moved', {
        task: { id: '1', column_id: 'done' },
        from_column_id: 'todo',
        to_column_id: 'done',
        position: 0,
      }),
      { todo: ['2'], doing: ['3'], done: ['1'] },
    ],
    [
      'task_moved within a column',
      ev('board.task_moved', { task: { id: '1' }, from_column_id: 'todo', to_column_id: 'todo', position: 1 }),
      { todo: ['2', '1'], doing: ['3'], done: [] },
    ],
    [
      'task_moved for a task not shown yet adds it',
      ev('board.task_moved', { task: { id: '7' }, to_column_id: 'done', position: 0 }),
      { todo: ['1', '2'], doing: ['3'], done: ['7'] },
    ],
    ['task_deleted removes it', ev('board.task_deleted', { task_id: '3' }), { todo: ['1', '2'], doing: [], done: [] }],
    [
      'task_updated with archived removes it',
      ev('board.task_updated', { task: { id: '2', column_id: 'todo', archived: true } }),
      { todo: ['1'], doing: ['3'], done: [] },
    ],
    [
      'column_created inserts at its position',
      ev('board.column_created', { column: { id: 'review', position: 1 } }),
      { todo: ['1', '2'], review: [], doing: ['3'], done: [] },
    ],
    ['column_deleted removes it', ev('board.column_deleted', { column_id: 'doing' }), { todo: ['1', '2'], done: [] }],
    [
      'columns_reordered takes the order',
      ev('board.columns_reordered', { columns: [{ id: 'done' }, { id: 'todo' }, { id: 'doing' }] }),
      { done: [], todo: ['1', '2'], doing: ['3'] },
    ],
    ['another board is ignored', ev('board.task_deleted', { task_id: '3' }, 'other'), start],
    ['a malformed event is ignored', ev('board.task_moved', { task: 'x' }), start],
    ['an unknown event is ignored', ev('board.something', { task_id: '1' }), start],
  ])('%s', (_label, e, want) => {
    const r = applyBoardEvent(board(start), e, 'B')
    expect(picture(r.state)).toEqual(want)
    expect(r.changed).toBe(JSON.stringify(want) !== JSON.stringify(start))
  })

  it('column_updated keeps the column tasks and place', () => {
    const r = applyBoardEvent(
      board(start),
      ev('board.column_updated', { column: { id: 'todo', title: 'Backlog', position: 2 } }),
      'B',
    )
    expect(r.state.columns[0]).toMatchObject({ id: 'todo', title: 'Backlog', position: 0 })
    expect(picture(r.state)).toEqual(start)
  })

  it('a task being dragged follows a remote move and the drag goes on', () => {
    const r = applyBoardEvent(
      board(start),
      ev('board.task_moved', { task: { id: '1' }, to_column_id: 'done', position: 0 }),
      'B',
      '1',
    )
    expect(r.dragLost).toBe(false)
    expect(picture(r.state).done).toEqual(['1'])
  })

  it.each([
    ['deleted', ev('board.task_deleted', { task_id: '1' })],
    ['archived', ev('board.task_updated', { task: { id: '1', column_id: 'todo', archived: true } })],
    ['its column deleted', ev('board.column_deleted', { column_id: 'todo' })],
  ])('a task being dragged that is %s ends the drag', (_label, e) => {
    expect(applyBoardEvent(board(start), e, 'B', '1').dragLost).toBe(true)
    expect(applyBoardEvent(board(start), e, 'B', '3').dragLost).toBe(false)
  })
})
