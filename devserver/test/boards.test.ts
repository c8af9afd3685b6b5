import assert from 'node:assert/strict'
import { test } from 'node:test'
import { improveText } from '../src/boards.ts'
import { joinSocket, push, sleep, startTestServer, waitFor, type TestServer } from './helpers.ts'

type Events = { event: string; payload: any }[]

async function setup() {
  const t = await startTestServer()
  const alice = await t.login('alice@zavik.test') // owner
  const bob = await t.login('bob@zavik.test') // editor
  const erin = await t.login('erin@zavik.test') // viewer
  const frank = await t.login('frank@zavik.test') // not on the board
  const token = alice.tokens.access_token
  const ws = (await t.api('GET', '/workspaces/', { token })).body.data.workspaces[0]
  const list = (await t.api('GET', `/workspaces/${ws.id}/boards`, { token })).body.data.boards
  const board = list.find((b: any) => b.name === 'Product roadmap')
  const base = `/workspaces/${ws.id}/boards/${board.id}`
  const detail = async (who = token) => (await t.api('GET', base, { token: who })).body.data
  const d = await detail()
  const col = (title: string) => d.columns.find((c: any) => c.title === title)
  return { t, alice, bob, erin, frank, token, ws, board, base, detail, d, col }
}

/** Titles per column title, in order. */
function layout(d: any): Record<string, string[]> {
  return Object.fromEntries(d.columns.map((c: any) => [c.title, c.tasks.map((x: any) => x.title)]))
}

function densePositions(d: any): void {
  d.columns.forEach((c: any, i: number) => {
    assert.equal(c.position, i)
    c.tasks.forEach((x: any, j: number) => assert.equal(x.position, j, `${c.title}/${x.title}`))
  })
}

async function subscriber(t: TestServer, token: string, boardId: string): Promise<Events> {
  const s = await joinSocket(t.srv, '/ws', 'chat:lobby', token)
  assert.equal((await push(s.channel, 'board.subscribe', { board_id: boardId })).status, 'ok')
  return s.events
}

const last = (events: Events, name: string) => [...events].reverse().find((e) => e.event === name)

test('the seeded board: ordered columns, dense positions, members, a waiting agent proposal', async () => {
  const { d, t, frank, ws, base } = await setup()
  assert.deepEqual(
    d.columns.map((c: any) => c.title),
    ['Backlog', 'To do', 'In progress', 'Done'],
  )
  densePositions(d)
  assert.equal(d.my_role, 'owner')
  assert.equal(d.pending_actions.length, 1)
  assert.equal(d.pending_actions[0].kind, 'create_task')
  const roles = Object.fromEntries(d.members.map((m: any) => [m.email, m.role]))
  assert.equal(roles['bob@zavik.test'], 'editor')
  assert.equal(roles['erin@zavik.test'], 'viewer')
  const upload = d.columns[2].tasks.find((x: any) => x.title === 'File upload progress')
  assert.equal(upload.comment_count, 1)
  assert.equal(upload.assignee, upload.assignees[0])
  // Not on the board: neither listed nor readable.
  const other = frank.tokens.access_token
  assert.deepEqual((await t.api('GET', `/workspaces/${ws.id}/boards`, { token: other })).body.data.boards, [])
  assert.equal((await t.api('GET', base, { token: other })).status, 404)
})

test('moves keep positions dense in both columns and reach the other subscribers as board.task_moved', async () => {
  const { t, token, bob, base, board, detail, col } = await setup()
  const events = await subscriber(t, bob.tokens.access_token, board.id)
  const outsider = await joinSocket(t.srv, '/ws', 'chat:lobby', token) // joined but not subscribed
  const backlog = col('Backlog')
  const todo = col('To do')
  const id = (title: string) => [...backlog.tasks, ...todo.tasks].find((x: any) => x.title === title).id
  const cases: { label: string; task: string; body: any; want: Record<string, string[]> }[] = [
    {
      label: 'to the top of another column',
      task: 'Export a board as CSV',
      body: { column_id: todo.id, position: 0 },
      want: {
        Backlog: ['Dark mode for the board view'],
        'To do': ['Export a board as CSV', 'Search inside threads', 'Sidebar redesign'],
      },
    },
    {
      label: 'down within a column',
      task: 'Export a board as CSV',
      body: { column_id: todo.id, position: 2 },
      want: { 'To do': ['Search inside threads', 'Sidebar redesign', 'Export a board as CSV'] },
    },
    {
      label: 'a position past the end is the end',
      task: 'Search inside threads',
      body: { column_id: backlog.id, position: 99 },
      want: { Backlog: ['Dark mode for the board view', 'Search inside threads'] },
    },
    {
      // The host passes bodies as a JSON string spelling the object.
      label: 'body as a JSON string, no column means the same column',
      task: 'Search inside threads',
      body: JSON.stringify({ position: 0 }),
      want: { Backlog: ['Search inside threads', 'Dark mode for the board view'] },
    },
  ]
  for (const [i, c] of cases.entries()) {
    const r = await t.api('PUT', `${base}/tasks/${id(c.task)}/move`, { token, body: c.body })
    assert.equal(r.status, 200, `${c.label}: ${JSON.stringify(r.body)}`)
    const d = await detail()
    densePositions(d)
    const got = layout(d)
    for (const [column, titles] of Object.entries(c.want)) assert.deepEqual(got[column], titles, c.label)
    const moved = await waitFor(
      () => events.filter((e) => e.event === 'board.task_moved').length === i + 1 && last(events, 'board.task_moved'),
      2000,
      c.label,
    )
    assert.equal(moved.payload.board_id, board.id)
    assert.equal(moved.payload.data.task.id, r.body.data.id)
    assert.equal(moved.payload.data.to_column_id, r.body.data.column_id)
    assert.equal(moved.payload.data.position, r.body.data.position)
  }
  const first = events.find((e) => e.event === 'board.task_moved')!
  assert.equal(first.payload.data.from_column_id, backlog.id)
  assert.equal(first.payload.data.to_column_id, todo.id)
  assert.equal(first.payload.data.position, 0)
  await sleep(50)
  assert.equal(outsider.events.filter((e) => e.event.startsWith('board.task')).length, 0)
})

test('columns: create at a position, rename, reorder as a permutation, delete; each one an event', async () => {
  const { t, token, bob, base, board, detail, d } = await setup()
  const events = await subscriber(t, bob.tokens.access_token, board.id)
  const created = (
    await t.api('POST', `${base}/columns`, { token, body: { title: 'Review', color: '#8b5cf6', position: 1 } })
  ).body.data
  assert.equal(created.position, 1)
  assert.deepEqual(
    (await detail()).columns.map((c: any) => c.title),
    ['Backlog', 'Review', 'To do', 'In progress', 'Done'],
  )
  await waitFor(() => last(events, 'board.column_created'), 2000, 'column_created')
  await t.api('PUT', `${base}/columns/${created.id}`, { token, body: { title: 'QA', wip_limit: 2 } })
  const upd = await waitFor(() => last(events, 'board.column_updated'), 2000, 'column_updated')
  assert.equal(upd.payload.data.column.title, 'QA')

  const ids = (await detail()).columns.map((c: any) => c.id)
  const reversed = [...ids].reverse()
  const r = await t.api('PUT', `${base}/columns/reorder`, { token, body: { column_ids: reversed } })
  assert.equal(r.status, 200)
  assert.deepEqual(
    (await detail()).columns.map((c: any) => c.id),
    reversed,
  )
  const re = await waitFor(
    () => events.find((e) => e.event === 'board.columns_reordered' && e.payload.data.columns[0].id === reversed[0]),
    2000,
    'columns_reordered',
  )
  assert.deepEqual(
    re.payload.data.columns.map((c: any) => c.id),
    reversed,
  )
  for (const bad of [ids.slice(1), [...ids.slice(1), ids[1]], [...ids, 'x']]) {
    assert.equal((await t.api('PUT', `${base}/columns/reorder`, { token, body: { column_ids: bad } })).status, 400)
  }
  const backlog = d.columns[0]
  assert.equal((await t.api('DELETE', `${base}/columns/${backlog.id}`, { token })).status, 200)
  const del = await waitFor(() => last(events, 'board.column_deleted'), 2000, 'column_deleted')
  assert.equal(del.payload.data.column_id, backlog.id)
  const after = await detail()
  densePositions(after)
  assert.equal(after.columns.length, 4)
})

test('tasks carry every field; create, update and delete are events; bad fields are refused', async () => {
  const { t, token, bob, base, board, col, d } = await setup()
  const events = await subscriber(t, bob.tokens.access_token, board.id)
  const backlog = col('Backlog')
  const bobId = d.members.find((m: any) => m.email === 'bob@zavik.test').user_id
  const body = {
    column_id: backlog.id,
    title: 'Ship boards',
    description: 'All of it',
    priority: 'high',
    assignee: bobId,
    due_date: '2026-01-31',
    position: 0,
  }
  const task = (await t.api('POST', `${base}/tasks`, { token, body })).body.data
  assert.equal(task.position, 0)
  assert.deepEqual(task.assignees, [bobId])
  const ev = await waitFor(() => last(events, 'board.task_created'), 2000, 'task_created')
  assert.equal(ev.payload.data.column_id, backlog.id)
  assert.equal(ev.payload.data.task.id, task.id)

  const upd = await t.api('PUT', `${base}/tasks/${task.id}`, {
    token,
    body: JSON.stringify({ labels: ['x', 'y', 'x'], cover_color: '#ef4444', assignees: [], due_date: null }),
  })
  assert.equal(upd.status, 200)
  assert.deepEqual(upd.body.data.labels, ['x', 'y'])
  assert.deepEqual(upd.body.data.assignees, [])
  assert.equal(upd.body.data.assignee, null)
  assert.equal(upd.body.data.due_date, null)
  assert.equal(
    (await waitFor(() => last(events, 'board.task_updated'), 2000, 'task_updated')).payload.data.task.cover_color,
    '#ef4444',
  )

  const refused: [string, any][] = [
    ['priority', { priority: 'whenever' }],
    ['due date', { due_date: 'soon' }],
    ['assignee outside the workspace', { assignees: ['nobody'] }],
    ['empty title', { title: '  ' }],
    ['labels not texts', { labels: [1] }],
    ['body not an object', [1, 2]],
  ]
  for (const [label, b] of refused) {
    assert.equal((await t.api('PUT', `${base}/tasks/${task.id}`, { token, body: b })).status, 400, label)
  }
  assert.equal((await t.api('DELETE', `${base}/tasks/${task.id}`, { token })).status, 200)
  assert.equal(
    (await waitFor(() => last(events, 'board.task_deleted'), 2000, 'task_deleted')).payload.data.task_id,
    task.id,
  )
})

test('roles and limits: viewers only look, a full column refuses, non-members cannot subscribe', async () => {
  const { t, erin, frank, token, base, board, col } = await setup()
  const task = col('Backlog').tasks[0]
  const viewer = erin.tokens.access_token
  const moveErin = await t.api('PUT', `${base}/tasks/${task.id}/move`, {
    token: viewer,
    body: { column_id: col('To do').id, position: 0 },
  })
  assert.equal(moveErin.status, 403)
  assert.equal((await t.api('POST', `${base}/members`, { token: viewer, body: { user_id: 'x' } })).status, 403)
  // "In progress" holds 2 of at most 3 tasks.
  const inProgress = col('In progress').id
  const moves = col('Backlog').tasks.map((x: any) =>
    t.api('PUT', `${base}/tasks/${x.id}/move`, { token, body: { column_id: inProgress } }),
  )
  const statuses = (await Promise.all(moves)).map((r) => r.status)
  assert.deepEqual(statuses, [200, 409])
  const full = await t.api('PUT', `${base}/tasks/${col('To do').tasks[0].id}/move`, {
    token,
    body: { column_id: inProgress },
  })
  assert.equal(full.body.error.code, 'WIP_LIMIT')
  assert.match(full.body.error.message, /In progress/)

  const s = await joinSocket(t.srv, '/ws', 'chat:lobby', frank.tokens.access_token)
  assert.deepEqual(await push(s.channel, 'board.subscribe', { board_id: board.id }), {
    status: 'error',
    response: { reason: 'forbidden' },
  })
})

test('members: add with a role, change it, remove; the owner stays', async () => {
  const { t, token, frank, base, d } = await setup()
  const frankId = frank.user.id
  const added = await t.api('POST', `${base}/members`, { token, body: { user_id: frankId, role: 'viewer' } })
  assert.equal(added.status, 200)
  assert.deepEqual(Object.keys(added.body.data).slice(0, 5), ['user_id', 'display_name', 'avatar_url', 'email', 'role'])
  assert.equal((await t.api('GET', base, { token: frank.tokens.access_token })).status, 200)
  const again = await t.api('POST', `${base}/members`, { token, body: { user_id: frankId, role: 'editor' } })
  assert.equal(again.body.data.role, 'editor')
  const owner = d.members.find((m: any) => m.role === 'owner').user_id
  assert.equal((await t.api('DELETE', `${base}/members/${owner}`, { token })).status, 409)
  assert.equal((await t.api('DELETE', `${base}/members/${frankId}`, { token })).status, 200)
  const members = (await t.api('GET', `${base}/members`, { token })).body.data.members
  assert.equal(
    members.some((m: any) => m.user_id === frankId),
    false,
  )
})

test('comments raise the task count for the other subscribers', async () => {
  const { t, token, bob, base, board, col } = await setup()
  const events = await subscriber(t, bob.tokens.access_token, board.id)
  const task = col('To do').tasks[0]
  const c = (await t.api('POST', `${base}/tasks/${task.id}/comments`, { token, body: { content: 'Looks good' } })).body
    .data
  assert.equal(c.content, 'Looks good')
  assert.equal(c.user.display_name, 'Alice')
  const ev = await waitFor(() => last(events, 'board.task_updated'), 2000, 'task_updated')
  assert.equal(ev.payload.data.task.comment_count, 1)
  const list = (await t.api('GET', `${base}/tasks/${task.id}/comments`, { token: bob.tokens.access_token })).body.data
  assert.deepEqual(
    list.comments.map((x: any) => x.content),
    ['Looks good'],
  )
  assert.equal((await t.api('POST', `${base}/tasks/${task.id}/comments`, { token, body: { content: '' } })).status, 400)
})

test('archive, the archived list, unarchive to the end of the column, and auto-archive by age', async () => {
  const { t, token, base, detail, col } = await setup()
  const todo = col('To do')
  const first = todo.tasks[0]
  const a = await t.api('POST', `${base}/tasks/${first.id}/archive`, { token, body: { action: 'archive' } })
  assert.equal(a.body.data.archived, true)
  let d = await detail()
  densePositions(d)
  assert.equal(layout(d)['To do'].includes(first.title), false)
  let archived = (await t.api('GET', `${base}/tasks/archived`, { token })).body.data
  assert.equal(archived.total, 1)
  assert.equal(archived.tasks[0].id, first.id)
  assert.equal((await t.api('PUT', `${base}/tasks/${first.id}/move`, { token, body: { position: 0 } })).status, 409)

  await t.api('POST', `${base}/tasks/${first.id}/archive`, { token, body: { action: 'unarchive' } })
  d = await detail()
  densePositions(d)
  assert.equal(layout(d)['To do'].at(-1), first.title)

  // The seeded Done tasks were finished months ago; one finished now stays (limit 7 days).
  const fresh = col('In progress').tasks.find((x: any) => x.title === 'Release notes for 2.0')
  await t.api('PUT', `${base}/tasks/${fresh.id}/move`, { token, body: { column_id: col('Done').id } })
  const auto = (await t.api('POST', `${base}/auto-archive`, { token })).body.data
  assert.equal(auto.archived_count, 2)
  assert.deepEqual(layout(await detail()).Done, ['Release notes for 2.0'])
  archived = (await t.api('GET', `${base}/tasks/archived`, { token })).body.data
  assert.deepEqual(archived.tasks.map((x: any) => x.title).sort(), ['Fix flaky huddle test', 'Onboarding checklist'])
  assert.equal((await t.api('POST', `${base}/auto-archive`, { token })).body.data.archived_count, 0)
})

test('AI improve answers at once and sends the rewrite to the asking user only', async () => {
  const { t, token, bob, ws, board, col } = await setup()
  const mine = await subscriber(t, token, board.id)
  const theirs = await subscriber(t, bob.tokens.access_token, board.id)
  const task = col('Backlog').tasks[1]
  const r = await t.api('POST', `/workspaces/${ws.id}/boards/ai/improve-task`, {
    token,
    body: JSON.stringify({ task_id: task.id, title: 'export a board as csv.', description: '', prompt: 'shorter' }),
  })
  assert.equal(r.status, 200)
  assert.equal(r.body.data.status, 'processing')
  const ev = await waitFor(() => last(mine, 'board.ai_improve_result'), 2000, 'ai_improve_result')
  assert.equal(ev.payload.board_id, board.id)
  assert.deepEqual(
    { title: ev.payload.data.title, description: ev.payload.data.description, task_id: ev.payload.data.task_id },
    { title: 'Export a board as csv', description: 'Export a board as csv.', task_id: task.id },
  )
  await sleep(50)
  assert.equal(last(theirs, 'board.ai_improve_result'), undefined)
  const missing = await t.api('POST', `/workspaces/${ws.id}/boards/ai/improve-task`, { token, body: { task_id: 'x' } })
  assert.equal(missing.status, 404)
  assert.deepEqual(improveText('fix  it!', 'First line\nmore', ''), improveText('fix  it!', 'First line\nmore', ''))
  assert.match(improveText('fix it', '', 'tests').description, /## Acceptance criteria/)
})

test('pending actions: approve applies and is broadcast, reject vanishes, neither twice', async () => {
  const { t, token, bob, base, board, detail, d, col } = await setup()
  const events = await subscriber(t, bob.tokens.access_token, board.id)
  const seeded = d.pending_actions[0]
  const ok = await t.api('POST', `/board/pending-actions/${seeded.id}/resolve`, { token, raw: '{"approved":true}' })
  assert.equal(ok.status, 200)
  assert.equal(ok.body.data.status, 'applied')
  const created = await waitFor(() => last(events, 'board.task_created'), 2000, 'task_created')
  assert.equal(created.payload.data.task.title, 'Write the 2.0 announcement')
  assert.equal(layout(await detail())['To do'].at(-1), 'Write the 2.0 announcement')
  assert.equal(
    (await t.api('POST', `/board/pending-actions/${seeded.id}/resolve`, { token, body: { approved: true } })).status,
    404,
  )

  const task = col('Backlog').tasks[0]
  const proposed = (
    await t.api('POST', `${base}/pending-actions`, {
      token,
      body: { kind: 'move_task', payload: { task_id: task.id, column_id: col('Done').id, position: 0 } },
    })
  ).body.data
  assert.equal(proposed.agent_name, 'Ada')
  assert.equal((await detail()).pending_actions.length, 1)
  const no = await t.api('POST', `/board/pending-actions/${proposed.id}/resolve`, { token, body: { approved: false } })
  assert.equal(no.body.data.status, 'rejected')
  const after = await detail()
  assert.equal(after.pending_actions.length, 0)
  assert.equal(layout(after).Backlog[0], task.title)
  assert.equal((await t.api('POST', `${base}/pending-actions`, { token, body: { kind: 'drop_table' } })).status, 400)
})

test('pointers go to the other subscribers of the board with the sender', async () => {
  const { t, token, bob, board } = await setup()
  const a = await joinSocket(t.srv, '/ws', 'chat:lobby', token)
  const b = await subscriber(t, bob.tokens.access_token, board.id)
  await push(a.channel, 'board.subscribe', { board_id: board.id })
  await push(a.channel, 'board.cursor_move', { board_id: board.id, data: { user_name: 'Alice', x: 10, y: 20 } })
  const got = await waitFor(() => last(b, 'board.cursor_move'), 2000, 'cursor')
  assert.equal(got.payload.board_id, board.id)
  assert.deepEqual(
    { ...got.payload.data, user_id: typeof got.payload.data.user_id },
    { user_name: 'Alice', x: 10, y: 20, user_id: 'string' },
  )
  assert.equal(a.events.filter((e) => e.event === 'board.cursor_move').length, 0)
})
