import assert from 'node:assert/strict'
import { test } from 'node:test'
import { joinSocket, push, startTestServer, waitFor } from './helpers.ts'

async function setup() {
  const t = await startTestServer()
  const alice = await t.login('alice@zavik.test')
  const bob = await t.login('bob@zavik.test')
  const carol = await t.login('carol@zavik.test')
  const token = alice.tokens.access_token
  const ws = (await t.api('GET', '/workspaces/', { token })).body.data.workspaces[0]
  const W = `/workspaces/${ws.id}/canvases`
  const created = await t.api('POST', W, { token, body: JSON.stringify({ name: 'Plan', description: '' }) })
  assert.equal(created.status, 200, JSON.stringify(created.body))
  const canvas = created.body.data
  const C = `${W}/${canvas.id}`
  return { t, alice, bob, carol, token, ws, W, C, canvas }
}

test('a canvas takes bodies as objects or as JSON strings, and lists with counts', async () => {
  const { t, token, W, C, canvas } = await setup()
  assert.equal(canvas.name, 'Plan')
  assert.equal(canvas.visibility, 'workspace')
  assert.deepEqual(canvas.elements, [])
  assert.equal(canvas.members[0].role, 'owner')

  const note = await t.api('POST', `${C}/elements`, {
    token,
    body: {
      element_type: 'sticky_note',
      x: 10,
      y: 20,
      width: 200,
      height: 150,
      data: { text: 'hi', color: '#fde68a' },
    },
  })
  assert.equal(note.status, 200)
  assert.equal(note.body.data.z_index, 1)
  assert.equal(note.body.data.rotation, 0)
  const shape = await t.api('POST', `${C}/elements`, { token, body: JSON.stringify({ element_type: 'shape' }) })
  assert.equal(shape.body.data.z_index, 2, 'a new element goes on top')
  assert.equal(shape.body.data.width, null)

  const list = (await t.api('GET', W, { token })).body.data.canvases
  assert.equal(list.find((c: any) => c.id === canvas.id).element_count, 2)
  const detail = (await t.api('GET', C, { token })).body.data
  assert.deepEqual(
    detail.elements.map((e: any) => e.element_type),
    ['sticky_note', 'shape'],
  )

  const renamed = await t.api('PUT', C, { token, body: JSON.stringify({ name: 'Roadmap' }) })
  assert.equal(renamed.body.data.name, 'Roadmap')
  assert.equal(renamed.body.data.description, '')
})

test('element updates: fields, bad values refused, a stale base refused with 409', async () => {
  const { t, token, C } = await setup()
  const e = (await t.api('POST', `${C}/elements`, { token, body: { element_type: 'text', data: { text: 'a' } } })).body
    .data
  const moved = await t.api('PUT', `${C}/elements/${e.id}`, {
    token,
    body: { x: 5.5, y: -3, rotation: 45, z_index: 9, base_modified: e.modified },
  })
  assert.equal(moved.status, 200)
  assert.deepEqual(
    [moved.body.data.x, moved.body.data.y, moved.body.data.rotation, moved.body.data.z_index],
    [5.5, -3, 45, 9],
  )
  assert.deepEqual(moved.body.data.data, { text: 'a' }, 'data untouched when not sent')
  assert.ok(moved.body.data.modified > e.modified)

  const stale = await t.api('PUT', `${C}/elements/${e.id}`, { token, body: { x: 1, base_modified: e.modified } })
  assert.equal(stale.status, 409)
  assert.match(stale.body.error.message, /changed by someone else/)

  for (const body of [{ x: 'left' }, { width: 0 }, { data: [1] }, { rotation: Infinity }]) {
    const r = await t.api('PUT', `${C}/elements/${e.id}`, { token, body })
    assert.equal(r.status, 400, JSON.stringify(body))
  }
  const bad = await t.api('POST', `${C}/elements`, { token, body: { element_type: 'bomb' } })
  assert.equal(bad.status, 400)
  assert.equal((await t.api('PUT', `${C}/elements/nope`, { token, body: { x: 1 } })).status, 404)
  assert.equal((await t.api('DELETE', `${C}/elements/${e.id}`, { token })).status, 200)
  assert.equal((await t.api('DELETE', `${C}/elements/${e.id}`, { token })).status, 404)
})

test('members: a viewer cannot edit, a private canvas is hidden from others, the owner stays', async () => {
  const { t, token, bob, carol, W } = await setup()
  const priv = (await t.api('POST', W, { token, body: { name: 'Secret', visibility: 'private' } })).body.data
  const P = `${W}/${priv.id}`
  const bobToken = bob.tokens.access_token
  assert.equal((await t.api('GET', P, { token: bobToken })).status, 404)
  assert.ok(!(await t.api('GET', W, { token: bobToken })).body.data.canvases.some((c: any) => c.id === priv.id))

  const added = await t.api('POST', `${P}/members`, { token, body: { user_id: bob.user.id, role: 'viewer' } })
  assert.equal(added.status, 200)
  assert.equal((await t.api('GET', P, { token: bobToken })).status, 200)
  const denied = await t.api('POST', `${P}/elements`, { token: bobToken, body: { element_type: 'text' } })
  assert.equal(denied.status, 403)
  assert.equal(
    (await t.api('POST', `${P}/members`, { token, body: { user_id: carol.user.id, role: 'boss' } })).status,
    400,
  )
  const members = (await t.api('GET', `${P}/members`, { token })).body.data.members
  assert.deepEqual(members.map((m: any) => m.role).sort(), ['owner', 'viewer'])
  assert.equal((await t.api('DELETE', `${P}/members/${priv.created_by}`, { token })).status, 400)
  assert.equal((await t.api('DELETE', `${P}/members/${bob.user.id}`, { token })).status, 200)
  assert.equal((await t.api('GET', P, { token: bobToken })).status, 404)
  assert.equal((await t.api('DELETE', P, { token: bobToken })).status, 404)
  assert.equal((await t.api('DELETE', P, { token })).status, 200)
})

test('followers of a canvas see element changes live; others do not', async () => {
  const { t, token, bob, carol, C, canvas, W } = await setup()
  const bobSock = await joinSocket(t.srv, '/ws', 'chat:lobby', bob.tokens.access_token)
  assert.equal((await push(bobSock.channel, 'canvas.subscribe', { canvas_id: canvas.id })).status, 'ok')
  const priv = (await t.api('POST', W, { token, body: { name: 'Mine', visibility: 'private' } })).body.data
  const carolSock = await joinSocket(t.srv, '/ws', 'chat:lobby', carol.tokens.access_token)
  assert.equal((await push(carolSock.channel, 'canvas.subscribe', { canvas_id: priv.id })).status, 'error')

  const e = (await t.api('POST', `${C}/elements`, { token, body: { element_type: 'sticky_note', x: 1 } })).body.data
  await t.api('PUT', `${C}/elements/${e.id}`, { token, body: { x: 300 } })
  await t.api('DELETE', `${C}/elements/${e.id}`, { token })
  await t.api('POST', `${W}/${priv.id}/elements`, { token, body: { element_type: 'text' } })
  const events = await waitFor(() => {
    const got = bobSock.events.filter((x) => x.event.startsWith('canvas.'))
    return got.length >= 3 && got
  })
  assert.deepEqual(
    events.map((x) => x.event),
    ['canvas.element_created', 'canvas.element_updated', 'canvas.element_deleted'],
  )
  assert.equal(events[1].payload.canvas_id, canvas.id)
  assert.equal(events[1].payload.data.x, 300)
  assert.equal(events[1].payload.user_id, canvas.created_by)
  assert.deepEqual(events[2].payload.data, { id: e.id })
  assert.ok(!carolSock.events.some((x) => x.event.startsWith('canvas.')))
})
