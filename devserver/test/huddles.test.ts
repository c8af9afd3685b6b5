import assert from 'node:assert/strict'
import { test } from 'node:test'
import { TokenVerifier } from 'livekit-server-sdk'
import WebSocket from 'ws'
import { huddlesOf } from '../src/routes/huddles.ts'
import { demoIds, joinSocket, push, startTestServer, waitFor, type TestServer } from './helpers.ts'

async function tokenFor(t: TestServer, access: string, body: Record<string, unknown>) {
  return t.api('POST', '/realtime/livekit/token', { token: access, body })
}

async function roomClient(url: string, token: string) {
  const ws = new WebSocket(url)
  const got: any[] = []
  ws.on('message', (d) => got.push(JSON.parse(d.toString())))
  await new Promise((r, j) => {
    ws.once('open', r)
    ws.once('error', j)
  })
  ws.send(JSON.stringify({ type: 'join', token }))
  await waitFor(() => got.find((m) => m.type === 'joined'), 3000, 'joined')
  return { ws, got }
}

test('the token verifies with the SDK, carries the grants and names the devserver room; the dev switch', async () => {
  const t = await startTestServer()
  const alice = await t.login('alice@zavik.test')
  const { byName } = await demoIds(t, alice.tokens.access_token)
  const general = byName('general')
  const room = 'dalvo-' + general.id.replaceAll('-', '').slice(0, 20)

  const r = await tokenFor(t, alice.tokens.access_token, {
    room_name: room,
    display_name: 'Alice A.',
    device_id: 'abc123-f00',
    channel_id: general.id,
  })
  assert.equal(r.status, 200, JSON.stringify(r.body))
  const data = r.body.data
  assert.equal(data.transport, 'devserver')
  assert.equal(data.url, `ws://127.0.0.1:${t.srv.port}/huddle-room`)
  const h = huddlesOf(t.srv.app)
  const claims = await new TokenVerifier(h.apiKey, h.apiSecret).verify(data.token)
  assert.equal(claims.sub, `${alice.user.id}:abc123-f00`)
  assert.equal(claims.name, 'Alice A.')
  assert.equal(claims.video?.room, room)
  for (const g of ['roomJoin', 'canPublish', 'canSubscribe', 'canPublishData'] as const)
    assert.equal(claims.video?.[g], true, g)
  await assert.rejects(new TokenVerifier(h.apiKey, 'some-other-secret-value').verify(data.token))

  // Without channel_id the room name finds its channel; the session is the same running one.
  const again = await tokenFor(t, alice.tokens.access_token, { room_name: room, device_id: 'x' })
  assert.equal(again.body.data.session_id, data.session_id)
  assert.equal(again.body.data.channel_id, general.id)

  const sw = await t.api('POST', '/__dev/huddle-transport', { body: { mode: 'livekit', url: 'ws://127.0.0.1:9' } })
  assert.equal(sw.status, 200)
  const lk = (await tokenFor(t, alice.tokens.access_token, { room_name: room, channel_id: general.id })).body.data
  assert.equal(lk.url, 'ws://127.0.0.1:9')
  assert.ok(!('transport' in lk))
  assert.equal(
    (await t.api('POST', '/__dev/huddle-transport', { body: { mode: 'livekit', url: 'http://x' } })).status,
    400,
  )
  await t.api('POST', '/__dev/huddle-transport', { body: { mode: 'devserver' } })
  const back = (await tokenFor(t, alice.tokens.access_token, { room_name: room, channel_id: general.id })).body.data
  assert.equal(back.transport, 'devserver')
})

test('only those who may read the channel get a token or the records', async () => {
  const t = await startTestServer()
  const alice = await t.login('alice@zavik.test')
  const bob = await t.login('bob@zavik.test')
  const { byName } = await demoIds(t, alice.tokens.access_token)
  const design = byName('design') // private: bob is not in it
  const general = byName('general')
  const room = 'dalvo-' + design.id.replaceAll('-', '').slice(0, 20)
  const ok = await tokenFor(t, alice.tokens.access_token, { room_name: room, channel_id: design.id })
  assert.equal(ok.status, 200)
  const sid = ok.body.data.session_id
  const b = bob.tokens.access_token

  const cases: [string, Promise<{ status: number }>, number][] = [
    ['token for the channel', tokenFor(t, b, { room_name: room, channel_id: design.id }), 403],
    [
      "token naming a readable channel for another channel's room",
      tokenFor(t, b, { room_name: room, channel_id: general.id }),
      403,
    ],
    ['token by room name alone', tokenFor(t, b, { room_name: room }), 403],
    ['token for a missing channel', tokenFor(t, b, { room_name: 'r', channel_id: 'nope' }), 404],
    ['token without room', tokenFor(t, b, { channel_id: general.id }), 400],
    ['channel list', t.api('GET', `/realtime/channels/${design.id}/huddles`, { token: b }), 403],
    ['session', t.api('GET', `/realtime/huddles/${sid}`, { token: b }), 403],
    ['messages', t.api('GET', `/realtime/huddles/${sid}/messages`, { token: b }), 403],
    ['artifacts', t.api('GET', `/realtime/huddles/${sid}/artifacts`, { token: b }), 403],
    ['events', t.api('GET', `/realtime/huddles/${sid}/events`, { token: b }), 403],
    ['send', t.api('POST', `/realtime/huddles/${sid}/messages/send`, { token: b, body: { content: 'x' } }), 403],
    ['recording', t.api('POST', `/realtime/huddles/${sid}/recording/start`, { token: b, body: {} }), 403],
    ['unknown session', t.api('GET', '/realtime/huddles/nope', { token: b }), 404],
    ['signed out', t.api('GET', `/realtime/huddles/${sid}`), 401],
  ]
  for (const [name, reply, status] of cases) assert.equal((await reply).status, status, name)
  const mine = await t.api('GET', '/realtime/huddles/mine', { token: b })
  assert.deepEqual(mine.body.data, [])
  const hers = await t.api('GET', '/realtime/huddles/mine', { token: alice.tokens.access_token })
  assert.deepEqual(
    hers.body.data.map((s: any) => s.id),
    [sid],
  )
})

test('a session lives from the first token to the last leave, with events, chat lines, artifacts and a recording', async () => {
  const t = await startTestServer()
  const alice = await t.login('alice@zavik.test')
  const bob = await t.login('bob@zavik.test')
  const carol = await t.login('carol@zavik.test')
  const { byName } = await demoIds(t, alice.tokens.access_token)
  const general = byName('general')
  const room = 'dalvo-' + general.id.replaceAll('-', '').slice(0, 20)
  // Carol watches on the chat socket without having opened the channel.
  const watch = await joinSocket(t.srv, '/ws', 'chat:lobby', carol.tokens.access_token)

  const ta = (
    await tokenFor(t, alice.tokens.access_token, { room_name: room, channel_id: general.id, device_id: 'd1' })
  ).body.data
  const tb = (await tokenFor(t, bob.tokens.access_token, { room_name: room, channel_id: general.id, device_id: 'd2' }))
    .body.data
  const sid = ta.session_id
  await waitFor(() => watch.events.find((e) => e.event === 'huddle.session_created'), 3000, 'session_created')

  const a = await roomClient(ta.url, ta.token)
  const b = await roomClient(tb.url, tb.token)
  b.ws.send(JSON.stringify({ type: 'tracks', tracks: [{ sid: 'v', kind: 'video', source: 'camera', muted: false }] }))
  await waitFor(() => a.got.find((m) => m.type === 'tracks'), 3000, 'tracks')
  await waitFor(
    () => watch.events.filter((e) => e.event === 'huddle.participant_joined').length === 2,
    3000,
    'participant_joined',
  )

  const send = await t.api('POST', `/realtime/huddles/${sid}/messages/send`, {
    token: bob.tokens.access_token,
    body: { content: 'hello room', message_type: 'text', metadata: { x: 1 } },
  })
  assert.equal(send.status, 200)
  assert.equal(
    (
      await t.api('POST', `/realtime/huddles/${sid}/messages/send`, {
        token: bob.tokens.access_token,
        body: { content: 'x', metadata: 'no' },
      })
    ).status,
    400,
  )
  const art = await t.api('POST', `/realtime/huddles/${sid}/artifacts/create`, {
    token: alice.tokens.access_token,
    body: { artifact_type: 'poll', title: 'Lunch?', content: '{"question":"Lunch?"}' },
  })
  assert.equal(art.status, 200)
  assert.equal(
    (await t.api('POST', `/realtime/huddles/${sid}/recording/start`, { token: alice.tokens.access_token, body: {} }))
      .body.data.status,
    'recording_started',
  )
  assert.equal(
    (await t.api('POST', `/realtime/huddles/${sid}/recording/start`, { token: bob.tokens.access_token, body: {} }))
      .status,
    409,
  )
  const stop = await t.api('POST', `/realtime/huddles/${sid}/recording/stop`, {
    token: bob.tokens.access_token,
    body: {},
  })
  assert.equal(stop.body.data.status, 'recording_stopped')
  const file = await fetch(t.srv.origin + stop.body.data.artifact.url)
  assert.equal(file.status, 200)
  assert.equal(
    Buffer.from(await file.arrayBuffer())
      .subarray(0, 4)
      .toString(),
    'RIFF',
  )

  b.ws.close()
  await waitFor(() => a.got.find((m) => m.type === 'participant_left'), 3000, 'participant_left')
  a.ws.send(JSON.stringify({ type: 'leave' }))
  const ended = await waitFor(() => watch.events.find((e) => e.event === 'huddle.ended'), 3000, 'huddle.ended')
  assert.equal(ended.payload.channel_id, general.id)
  assert.equal(ended.payload.data.id, sid)

  const token = carol.tokens.access_token
  const detail = (await t.api('GET', `/realtime/huddles/${sid}`, { token })).body.data
  assert.equal(detail.status, 'ended')
  assert.ok(detail.ended_at)
  assert.equal(detail.has_video, true)
  assert.equal(detail.recording, false)
  assert.deepEqual(
    detail.participants.map((p: any) => [p.user_id, p.identity, !!p.left_at]),
    [
      [alice.user.id, `${alice.user.id}:d1`, true],
      [bob.user.id, `${bob.user.id}:d2`, true],
    ],
  )
  const msgs = (await t.api('GET', `/realtime/huddles/${sid}/messages`, { token })).body.data
  assert.deepEqual(
    msgs.map((m: any) => [m.sender_id, m.content, m.message_type, m.metadata]),
    [[bob.user.id, 'hello room', 'text', { x: 1 }]],
  )
  const arts = (await t.api('GET', `/realtime/huddles/${sid}/artifacts`, { token })).body.data
  assert.deepEqual(
    arts.map((x: any) => x.artifact_type),
    ['poll', 'recording'],
  )
  const events = (await t.api('GET', `/realtime/huddles/${sid}/events`, { token })).body.data
  assert.deepEqual(
    events.map((e: any) => e.event_type),
    [
      'started',
      'joined',
      'joined',
      'artifact',
      'recording_started',
      'artifact',
      'recording_stopped',
      'left',
      'left',
      'ended',
    ],
  )
  const list = (await t.api('GET', `/realtime/channels/${general.id}/huddles`, { token })).body.data
  assert.deepEqual(
    list.map((s: any) => s.id),
    [sid],
  )

  // The next token for the room starts a new session.
  const next = (await tokenFor(t, alice.tokens.access_token, { room_name: room, channel_id: general.id })).body.data
  assert.notEqual(next.session_id, sid)
})

test('a huddle.started push rings the channel members on their chat and user sockets', async () => {
  const t = await startTestServer()
  const alice = await t.login('alice@zavik.test')
  const carol = await t.login('carol@zavik.test')
  const bob = await t.login('bob@zavik.test')
  const { byName } = await demoIds(t, alice.tokens.access_token)
  const design = byName('design')
  const carolUser = await joinSocket(
    t.srv,
    '/ws/user',
    `user_notifications:${carol.user.id}`,
    carol.tokens.access_token,
  )
  const bobUser = await joinSocket(t.srv, '/ws/user', `user_notifications:${bob.user.id}`, bob.tokens.access_token)
  const aliceChat = await joinSocket(t.srv, '/ws', 'chat:lobby', alice.tokens.access_token)
  const data = { room_name: 'dalvo-x', display_name: 'Alice', with_video: true, channel_label: '#design' }
  const ack = await push(aliceChat.channel, 'huddle.started', { channel_id: design.id, data })
  assert.equal(ack.status, 'ok')
  const got = await waitFor(() => carolUser.events.find((e) => e.event === 'huddle.started'), 3000, 'ring')
  assert.equal(got.payload.channel_id, design.id)
  assert.deepEqual(got.payload.data, { ...data, user_id: alice.user.id })
  await push(aliceChat.channel, 'typing', { channel_id: design.id })
  assert.equal(bobUser.events.filter((e) => e.event === 'huddle.started').length, 0, 'bob is no member')
})
