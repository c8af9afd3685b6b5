import { beforeEach, describe, expect, it } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { useBoardsStore } from '../src/stores/boards'
import { useChatStore } from '../src/stores/chat'
import { useSessionStore } from '../src/stores/session'
import { installFakeHost, type FakeNativeHost } from './helpers'

const DETAIL = {
  id: 'B',
  name: 'Roadmap',
  my_role: 'editor',
  columns: [
    {
      id: 'todo',
      title: 'To do',
      position: 0,
      tasks: [
        { id: '1', title: 'One', position: 0 },
        { id: '2', title: 'Two', position: 1 },
      ],
    },
    { id: 'done', title: 'Done', position: 1, wip_limit: 1, tasks: [{ id: '3', title: 'Three', position: 0 }] },
  ],
  members: [{ user_id: 'u1', display_name: 'Ann', role: 'owner' }],
  pending_actions: [{ id: 'a1', kind: 'create_task', summary: 'Create task "Four"', agent_name: 'Ada', payload: {} }],
}

let host: FakeNativeHost
let moveReply: (...a: unknown[]) => unknown

const layout = () => Object.fromEntries(useBoardsStore().state.columns.map((c) => [c.id, c.tasks.map((t) => t.id)]))

beforeEach(async () => {
  moveReply = () => ({ id: '1' })
  host = installFakeHost({
    'main.App.GetWorkspaces': () => [{ id: 'w1', name: 'W', slug: 'w' }],
    'main.App.GetChannels': () => [],
    'main.App.GetDMs': () => [],
    'main.App.GetWorkspaceMembers': () => [],
    'main.App.GetWorkspaceUnreadSummary': () => [],
    'main.App.GetChannelUnreadSummary': () => [],
    'main.App.GetBoardDetail': () => structuredClone(DETAIL),
    'main.App.MoveBoardTask': (...a: unknown[]) => moveReply(...a),
  })
  setActivePinia(createPinia())
  localStorage.setItem('access_token', 'tok')
  useSessionStore().user = { id: 'u1', email: 'ann@x', display_name: 'Ann' } as never
  const chat = useChatStore()
  await chat.loadWorkspaces()
  await chat.selectWorkspace('w1')
  await useBoardsStore().open('B')
})

describe('the open board', () => {
  it('loads columns, members and pending actions', () => {
    const s = useBoardsStore()
    expect(layout()).toEqual({ todo: ['1', '2'], done: ['3'] })
    expect(s.members.map((m) => m.display_name)).toEqual(['Ann'])
    expect(s.pending.map((a) => a.id)).toEqual(['a1'])
    expect(s.canEdit).toBe(true)
  })

  it('moves at once and sends the body as JSON text', async () => {
    const s = useBoardsStore()
    const done = s.moveTask('2', 'done', 0)
    expect(layout()).toEqual({ todo: ['1'], done: ['2', '3'] })
    expect(await done).toBe(true)
    const call = host.calls.find((c) => c.name === 'main.App.MoveBoardTask')!
    expect(call.args).toEqual(['tok', 'w1', 'B', '2', '{"column_id":"done","position":0}'])
    expect(s.notice).toBe('')
  })

  it('undoes a refused move and says why', async () => {
    moveReply = () => {
      throw new Error('Column "Done" is at its limit of 1 tasks')
    }
    const s = useBoardsStore()
    const done = s.moveTask('1', 'done', 1)
    expect(layout()).toEqual({ todo: ['2'], done: ['3', '1'] })
    expect(await done).toBe(false)
    expect(layout()).toEqual({ todo: ['1', '2'], done: ['3'] })
    expect(s.notice).toBe('Could not move "One": Column "Done" is at its limit of 1 tasks. The change was undone.')
  })

  it('reloads instead of restoring when someone else changed the board meanwhile', async () => {
    let refuse: (e: Error) => void = () => {}
    moveReply = () => new Promise((_, reject) => (refuse = reject))
    const s = useBoardsStore()
    const done = s.moveTask('1', 'done', 1)
    await Promise.resolve()
    s.onEvent({ type: 'board.task_deleted', board_id: 'B', data: { task_id: '3' } })
    const reloadsBefore = host.calls.filter((c) => c.name === 'main.App.GetBoardDetail').length
    refuse(new Error('403 Forbidden'))
    expect(await done).toBe(false)
    await new Promise((r) => setTimeout(r, 0))
    expect(host.calls.filter((c) => c.name === 'main.App.GetBoardDetail').length).toBe(reloadsBefore + 1)
    expect(layout()).toEqual({ todo: ['1', '2'], done: ['3'] })
  })

  it('ends a drag whose task someone else deletes, and ignores other boards', () => {
    const s = useBoardsStore()
    s.dragging = '2'
    s.onEvent({ type: 'board.task_deleted', board_id: 'other', data: { task_id: '2' } })
    expect(s.dragging).toBe('2')
    s.onEvent({
      type: 'board.task_moved',
      board_id: 'B',
      data: { task: { id: '2' }, to_column_id: 'done', position: 0 },
    })
    expect(s.dragging).toBe('2')
    expect(layout()).toEqual({ todo: ['1'], done: ['2', '3'] })
    s.onEvent({ type: 'board.task_deleted', board_id: 'B', data: { task_id: '2' } })
    expect(s.dragging).toBe('')
    expect(s.notice).toMatch(/removed by someone else/)
  })

  it("draws other people's pointers with their names", () => {
    const s = useBoardsStore()
    s.onEvent({ type: 'board.cursor_move', board_id: 'B', data: { user_id: 'u2', user_name: 'Bob', x: 5, y: 7 } })
    s.onEvent({ type: 'board.cursor_move', board_id: 'B', data: { user_id: 'u3', x: 1, y: 1 } })
    expect(s.pointers.map((p) => [p.name, p.x, p.y])).toEqual([
      ['Bob', 5, 7],
      ['Unknown', 1, 1],
    ])
  })
})
