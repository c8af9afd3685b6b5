import assert from 'node:assert/strict'
import { test } from 'node:test'
import { demoIds, joinSocket, startTestServer, waitFor } from './helpers.ts'

test('a dev transcription reaches the readers of the huddle’s channel as "huddle.transcription"', async () => {
  const t = await startTestServer()
  const alice = await t.login('alice@zavik.test')
  const bob = await t.login('bob@zavik.test')
  const { byName } = await demoIds(t, alice.tokens.access_token)
  const design = byName('design') // private: bob is not in it
  const room = 'dalvo-' + design.id.replaceAll('-', '').slice(0, 20)
  const tok = await t.api('POST', '/realtime/livekit/token', {
    token: alice.tokens.access_token,
    body: { room_name: room, channel_id: design.id, device_id: 'd1' },
  })
  const sid = tok.body.data.session_id
  const aliceChat = await joinSocket(t.srv, '/ws', 'chat:lobby', alice.tokens.access_token)
  const bobChat = await joinSocket(t.srv, '/ws', 'chat:lobby', bob.tokens.access_token)

  const sent = await t.api('POST', '/__dev/huddle-transcription', {
    body: {
      channel_id: design.id,
      participant_identity: `${alice.user.id}:d1`,
      display_name: 'Alice',
      text: 'Good morning',
      source_language: 'en',
      translations: { de: 'Guten Morgen' },
      timestamp: 1700000000.5,
    },
  })
  assert.equal(sent.status, 200, JSON.stringify(sent.body))
  const got = await waitFor(() => aliceChat.events.find((e) => e.event === 'huddle.transcription'), 3000, 'event')
  assert.deepEqual(got.payload, {
    channel_id: design.id,
    data: {
      session_id: sid,
      text: 'Good morning',
      participant_identity: `${alice.user.id}:d1`,
      user_id: alice.user.id,
      display_name: 'Alice',
      timestamp: 1700000000.5,
      source_language: 'en',
      translations: { de: 'Guten Morgen' },
    },
  })

  // By session id, without a timestamp: the server's time in seconds.
  const before = Date.now() / 1000
  const again = await t.api('POST', '/__dev/huddle-transcription', { body: { session_id: sid, text: 'second' } })
  assert.equal(again.status, 200)
  const second = await waitFor(
    () => aliceChat.events.find((e) => e.event === 'huddle.transcription' && e.payload.data.text === 'second'),
    3000,
    'second',
  )
  assert.ok(second.payload.data.timestamp >= before && second.payload.data.timestamp <= Date.now() / 1000 + 1)
  assert.equal(second.payload.data.participant_identity, '')
  // Someone who may not read the channel hears nothing of it.
  assert.equal(bobChat.events.filter((e) => e.event === 'huddle.transcription').length, 0)
})

test('the dev transcription switch refuses what it cannot send', async () => {
  const t = await startTestServer()
  const alice = await t.login('alice@zavik.test')
  const { byName } = await demoIds(t, alice.tokens.access_token)
  const general = byName('general')
  const room = 'dalvo-' + general.id.replaceAll('-', '').slice(0, 20)
  const tok = await t.api('POST', '/realtime/livekit/token', {
    token: alice.tokens.access_token,
    body: { room_name: room, channel_id: general.id },
  })
  const sid = tok.body.data.session_id
  const cases: [string, unknown, number][] = [
    ['neither session nor channel', { text: 'x' }, 400],
    ['unknown session', { session_id: 'nope', text: 'x' }, 404],
    ['channel without a huddle', { channel_id: byName('design').id, text: 'x' }, 404],
    ['translations not an object', { session_id: sid, text: 'x', translations: ['de'] }, 400],
    ['a translation not a text', { session_id: sid, text: 'x', translations: { de: 5 } }, 400],
    ['timestamp not a number', { session_id: sid, text: 'x', timestamp: 'now' }, 400],
    ['text not a string', { session_id: sid, text: 7 }, 400],
    ['body not an object', [1, 2], 400],
  ]
  for (const [label, body, status] of cases) {
    const r = await t.api('POST', '/__dev/huddle-transcription', { body })
    assert.equal(r.status, status, label)
  }
})
