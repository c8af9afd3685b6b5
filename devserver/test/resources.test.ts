import assert from 'node:assert/strict'
import { test } from 'node:test'
import { demoIds, joinSocket, startTestServer, waitFor } from './helpers.ts'

test('a channel resource is saved with a version check, announced live and kept with its history', async () => {
  const t = await startTestServer()
  const alice = (await t.login('alice@zavik.test')).tokens.access_token
  const bob = (await t.login('bob@zavik.test')).tokens.access_token
  const { byName } = await demoIds(t, alice)
  const ch = byName('general')
  const sock = await joinSocket(t.srv, '/ws', 'chat:lobby', bob)
  sock.channel.push('subscribe', { channel_id: ch.id })
  await new Promise((r) => setTimeout(r, 100))

  const empty = (await t.api('GET', `/channels/${ch.id}/resource`, { token: alice })).body.data
  assert.deepEqual(empty, { channel: ch.id, content: '', version: 0, updated_by: null, updated_at: null })

  const first = await t.api('PUT', `/channels/${ch.id}/resource`, {
    token: alice,
    body: { content: '# Links', version: 0 },
  })
  assert.equal(first.status, 200, JSON.stringify(first.body))
  assert.equal(first.body.data.version, 1)
  const live = await waitFor(() => sock.events.find((e) => e.event === 'resource.update'), 3000, 'resource.update')
  assert.deepEqual(live.payload, { channel_id: ch.id, data: first.body.data })

  // Bob edits from the same starting version: refused with the words the client looks for.
  const stale = await t.api('PUT', `/channels/${ch.id}/resource`, { token: bob, body: { content: 'mine', version: 0 } })
  assert.equal(stale.status, 409)
  assert.equal(stale.body.error.code, 'VERSION_CONFLICT')
  assert.match(stale.body.error.message, /^Version conflict/)

  const second = await t.api('PUT', `/channels/${ch.id}/resource`, { token: bob, body: { content: '', version: 1 } })
  assert.equal(second.body.data.version, 2)
  assert.equal(second.body.data.content, '')
  assert.equal((await t.api('GET', `/channels/${ch.id}/resource`, { token: alice })).body.data.version, 2)

  const history = (await t.api('GET', `/channels/${ch.id}/resource/history?limit=20&offset=0`, { token: alice })).body
    .data
  assert.equal(history.total, 2)
  assert.deepEqual(
    history.edits.map((e: any) => [e.version, e.content]),
    [
      [2, ''],
      [1, '# Links'],
    ],
  )
  const page2 = (await t.api('GET', `/channels/${ch.id}/resource/history?limit=1&offset=1`, { token: alice })).body.data
  assert.deepEqual(
    page2.edits.map((e: any) => e.version),
    [1],
  )
})

test('bad saves are refused', async () => {
  const t = await startTestServer()
  const alice = (await t.login('alice@zavik.test')).tokens.access_token
  const { byName } = await demoIds(t, alice)
  const ch = byName('general')
  const cases: [string, unknown, number][] = [
    ['no version', { content: 'x' }, 400],
    ['version as text', { content: 'x', version: '0' }, 400],
    ['content not text', { content: 5, version: 0 }, 400],
    ['too long', { content: 'x'.repeat(200_001), version: 0 }, 400],
  ]
  for (const [name, body, status] of cases) {
    const r = await t.api('PUT', `/channels/${ch.id}/resource`, { token: alice, body })
    assert.equal(r.status, status, name)
  }
  assert.equal((await t.api('GET', `/channels/nope/resource`, { token: alice })).status, 404)
  assert.equal((await t.api('GET', `/channels/${ch.id}/resource`, {})).status, 401)
})
