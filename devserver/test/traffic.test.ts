import assert from 'node:assert/strict'
import { test } from 'node:test'
import { demoIds, joinSocket, push, sleep, startTestServer, waitFor } from './helpers.ts'

test('traffic: others talk, react, type and change presence in the user channels until stopped', async () => {
  const t = await startTestServer()
  const alice = await t.login('alice@zavik.test')
  const token = alice.tokens.access_token
  const { byName } = await demoIds(t, token)
  const general = byName('general')
  const before = (await t.api('GET', `/channels/${general.id}/messages/?limit=1`, { token })).body.data.count

  const sock = await joinSocket(t.srv, '/ws', 'chat:lobby', token)
  await push(sock.channel, 'subscribe', { channel_id: general.id })
  const started = await t.api('POST', '/__dev/traffic', {
    body: { email: 'alice@zavik.test', rate: 200, delete_after: 3 },
  })
  assert.equal(started.status, 200)
  assert.ok(started.body.channels >= 2)
  const kinds = ['message.new', 'reaction.add', 'typing', 'presence.change', 'message.delete']
  for (const k of kinds) await waitFor(() => sock.events.find((e) => e.event === k), 5000, k)
  for (const e of sock.events.filter((x) => x.event === 'message.new')) {
    assert.notEqual(e.payload.data.user_id, alice.user.id, 'the user never talks to herself')
  }

  await sleep(300)
  const stopped = await t.api('DELETE', '/__dev/traffic')
  assert.equal(stopped.body.running, false)
  const sent = (await t.api('GET', '/__dev/traffic')).body
  assert.equal(sent.running, false)
  // delete_after keeps the channels about as long as they were: at most 3 of its messages stay.
  const after = (await t.api('GET', `/channels/${general.id}/messages/?limit=1`, { token })).body.data.count
  assert.ok(after - before <= 3, `general grew by ${after - before}`)
  const n = sock.events.length
  await sleep(200)
  assert.equal(sock.events.length, n, 'nothing more after stop')
})

test('traffic: unknown users and out-of-range rates are refused', async () => {
  const t = await startTestServer()
  for (const [body, status] of [
    [{ email: 'nobody@zavik.test' }, 404],
    [{ email: 'alice@zavik.test', rate: 0 }, 400],
    [{ email: 'alice@zavik.test', rate: 1.5 }, 400],
    [{ email: 'alice@zavik.test', delete_after: -1 }, 400],
  ] as const) {
    assert.equal((await t.api('POST', '/__dev/traffic', { body })).status, status, JSON.stringify(body))
  }
})
