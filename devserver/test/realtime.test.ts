import assert from 'node:assert/strict'
import { test } from 'node:test'
import { Socket } from 'phoenix'
import WebSocket from 'ws'
import { demoIds, joinSocket, push, sleep, startTestServer, waitFor } from './helpers.ts'

test('a message posted over REST reaches a subscribed phoenix client, and only subscribers', async () => {
  const t = await startTestServer()
  const alice = await t.login('alice@zavik.test')
  const bob = await t.login('bob@zavik.test')
  const { byName } = await demoIds(t, alice.tokens.access_token)
  const general = byName('general')

  const sub = await joinSocket(t.srv, '/ws', 'chat:lobby', bob.tokens.access_token)
  const other = await joinSocket(t.srv, '/ws', 'chat:lobby', alice.tokens.access_token)
  const ack = await push(sub.channel, 'subscribe', { channel_id: general.id })
  assert.equal(ack.status, 'ok')
  await waitFor(() => sub.events.find((e) => e.event === 'subscribed'), 2000, 'subscribed')

  const sent = (
    await t.api('POST', `/channels/${general.id}/messages/`, {
      token: alice.tokens.access_token,
      body: { content: 'over the wire' },
    })
  ).body.data
  const got = await waitFor(() => sub.events.find((e) => e.event === 'message.new'), 2000, 'message.new')
  assert.equal(got.payload.channel_id, general.id)
  assert.deepEqual(got.payload.data, sent)

  // A reply reaches subscribers as a new message plus an update of its root's counters.
  await t.api('POST', `/channels/${general.id}/messages/`, {
    token: alice.tokens.access_token,
    body: { content: 're', parent_id: sent.id },
  })
  const update = await waitFor(() => sub.events.find((e) => e.event === 'message.update'), 2000, 'message.update')
  assert.equal(update.payload.data.id, sent.id)
  assert.equal(update.payload.data.reply_count, 1)

  const reaction = (
    await t.api('POST', `/messages/${sent.id}/reactions`, { token: alice.tokens.access_token, body: { emoji: '👍' } })
  ).body.data
  const added = await waitFor(() => sub.events.find((e) => e.event === 'reaction.add'), 2000, 'reaction.add')
  assert.deepEqual(added.payload, { channel_id: general.id, data: reaction })
  await t.api('DELETE', `/messages/${sent.id}/reactions/${encodeURIComponent('👍')}/`, {
    token: alice.tokens.access_token,
  })
  await waitFor(() => sub.events.find((e) => e.event === 'reaction.remove'), 2000, 'reaction.remove')
  await t.api('DELETE', `/messages/${sent.id}/`, { token: alice.tokens.access_token })
  const deleted = await waitFor(() => sub.events.find((e) => e.event === 'message.delete'), 2000, 'message.delete')
  assert.equal(deleted.payload.data.id, sent.id)

  assert.equal(other.events.filter((e) => e.event.startsWith('message.')).length, 0, 'not subscribed, nothing heard')

  await push(sub.channel, 'unsubscribe', { channel_id: general.id })
  const seen = sub.events.length
  await t.api('POST', `/channels/${general.id}/messages/`, {
    token: alice.tokens.access_token,
    body: { content: 'after' },
  })
  await sleep(100)
  assert.equal(sub.events.slice(seen).filter((e) => e.event === 'message.new').length, 0)
})

test('the user socket brings workspace.unread and notification.new to other members', async () => {
  const t = await startTestServer()
  const alice = await t.login('alice@zavik.test')
  const bob = await t.login('bob@zavik.test')
  const { ws, byName, dms } = await demoIds(t, alice.tokens.access_token)
  const user = await joinSocket(t.srv, '/ws/user', `user_notifications:${bob.user.id}`, bob.tokens.access_token)
  const eng = byName('engineering')

  const plain = (
    await t.api('POST', `/__dev/post-message`, {
      body: { email: 'carol@zavik.test', channel_id: eng.id, content: 'plain' },
    })
  ).body
  const unread = await waitFor(() => user.events.find((e) => e.event === 'workspace.unread'), 2000, 'workspace.unread')
  assert.deepEqual(unread.payload.data, { workspace_id: ws.id, channel_id: eng.id, message_id: plain.id })

  await t.api('POST', `/channels/${eng.id}/messages/`, {
    token: alice.tokens.access_token,
    body: { content: '@Bob please look' },
  })
  const mention = await waitFor(() => user.events.find((e) => e.event === 'notification.new'), 2000, 'notification.new')
  assert.equal(mention.payload.data.category, 'mention')
  assert.equal(mention.payload.data.title, 'Alice in #engineering')
  for (const k of ['type', 'category', 'title', 'body', 'priority']) assert.ok(k in mention.payload.data, k)

  const dm = dms.find((d: any) => d.members.length === 2 && d.members.some((m: any) => m.user_id === bob.user.id))
  await t.api('POST', `/channels/${dm.id}/messages/`, { token: alice.tokens.access_token, body: { content: 'psst' } })
  await waitFor(
    () => user.events.find((e) => e.event === 'notification.new' && e.payload.data.category === 'direct_message'),
    2000,
    'DM notification',
  )
  const own = user.events.filter((e) => e.payload?.data?.sender_id === bob.user.id)
  assert.equal(own.length, 0, 'nobody is told about their own messages')
})

test("typing goes to the channel's other subscribers; a dev post broadcasts like a normal one", async () => {
  const t = await startTestServer()
  const alice = await t.login('alice@zavik.test')
  const bob = await t.login('bob@zavik.test')
  const random = (await demoIds(t, alice.tokens.access_token)).byName('random')
  const a = await joinSocket(t.srv, '/ws', 'chat:lobby', alice.tokens.access_token)
  const b = await joinSocket(t.srv, '/ws', 'chat:lobby', bob.tokens.access_token)
  for (const s of [a, b]) assert.equal((await push(s.channel, 'subscribe', { channel_id: random.id })).status, 'ok')

  assert.equal((await push(a.channel, 'typing', { channel_id: random.id })).status, 'ok')
  const typing = await waitFor(() => b.events.find((e) => e.event === 'typing'), 2000, 'typing')
  assert.equal(typing.payload.channel_id, random.id)
  assert.equal(typing.payload.user_id, alice.user.id)
  await push(a.channel, 'stop_typing', { channel_id: random.id })
  await waitFor(() => b.events.find((e) => e.event === 'stop_typing'), 2000, 'stop_typing')
  assert.equal(a.events.filter((e) => e.event === 'typing').length, 0, 'not echoed to the typist')

  await push(a.channel, 'huddle.started', {
    channel_id: random.id,
    data: { room_name: 'r', display_name: 'Alice', with_video: false, channel_label: '#random' },
  })
  const huddle = await waitFor(() => b.events.find((e) => e.event === 'huddle.started'), 2000, 'huddle.started')
  assert.equal(huddle.payload.data.room_name, 'r')

  const posted = await t.api('POST', '/__dev/post-message', {
    body: { email: 'dave@zavik.test', channel_id: random.id, content: 'from a test' },
  })
  assert.equal(posted.status, 200)
  const got = await waitFor(() => a.events.find((e) => e.event === 'message.new'), 2000, 'message.new')
  assert.equal(got.payload.data.user.email, 'dave@zavik.test')
  assert.equal(got.payload.data.id, posted.body.id)
  const stats = (await t.api('GET', '/__dev/stats')).body
  assert.equal(stats.sockets.chat, 2)
  assert.ok(stats.requests > 0 && stats.messages_posted >= 1)
})

test('presence: a joining user is announced to the lobby', async () => {
  const t = await startTestServer()
  const alice = await t.login('alice@zavik.test')
  const erin = await t.login('erin@zavik.test')
  const a = await joinSocket(t.srv, '/ws', 'chat:lobby', alice.tokens.access_token)
  const state = await waitFor(() => a.events.find((e) => e.event === 'presence_state'), 2000, 'presence_state')
  assert.ok(alice.user.id in state.payload)
  await joinSocket(t.srv, '/ws', 'chat:lobby', erin.tokens.access_token)
  const diff = await waitFor(() => a.events.find((e) => e.event === 'presence_diff'), 2000, 'presence_diff')
  assert.ok(erin.user.id in diff.payload.joins)
  await t.api('PUT', '/users/me/status', { token: erin.tokens.access_token, body: { status: 'away' } })
  const change = await waitFor(() => a.events.find((e) => e.event === 'presence.change'), 2000, 'presence.change')
  assert.deepEqual(change.payload, { user_id: erin.user.id, data: { user_id: erin.user.id, status: 'away' } })
})

test("refusals: bad token, someone else's topic, unknown topic, private channel", async () => {
  const t = await startTestServer()
  const alice = await t.login('alice@zavik.test')
  const frank = await t.login('frank@zavik.test')

  const errors: unknown[] = []
  const bad = new Socket(t.srv.origin.replace('http', 'ws') + '/ws', {
    transport: WebSocket as any,
    params: { token: 'nope' },
    reconnectAfterMs: () => 10_000,
  })
  bad.onError((e) => void errors.push(e))
  bad.connect()
  await waitFor(() => errors.length > 0, 2000, 'socket error')
  assert.equal(bad.isConnected(), false)
  bad.disconnect()

  await assert.rejects(
    joinSocket(t.srv, '/ws/user', `user_notifications:${frank.user.id}`, alice.tokens.access_token),
    /unauthorized/,
  )
  await assert.rejects(joinSocket(t.srv, '/ws', 'chat:elsewhere', alice.tokens.access_token), /unmatched topic/)

  const carol = (await t.login('carol@zavik.test')).tokens.access_token
  const { ws } = await demoIds(t, carol)
  const design = (await t.api('GET', `/workspaces/${ws.id}/channels/`, { token: carol })).body.data.channels.find(
    (c: any) => c.name === 'design',
  )
  const f = await joinSocket(t.srv, '/ws', 'chat:lobby', frank.tokens.access_token)
  assert.deepEqual(await push(f.channel, 'subscribe', { channel_id: design.id }), {
    status: 'error',
    response: { reason: 'forbidden' },
  })
  assert.equal((await push(f.channel, 'no.such.event', {})).status, 'error')
})

test('heartbeats are answered, so the client keeps its connection', async () => {
  const t = await startTestServer()
  const alice = await t.login('alice@zavik.test')
  let closes = 0
  const s = await joinSocket(t.srv, '/ws', 'chat:lobby', alice.tokens.access_token, { heartbeatIntervalMs: 40 })
  s.socket.onClose(() => void closes++)
  await sleep(400)
  assert.equal(closes, 0, 'a missed heartbeat reply would make the client reconnect')
  assert.equal(s.socket.isConnected(), true)
})

test('raw frames: the v2 array format, replies to unjoined topics, and junk ignored', async () => {
  const t = await startTestServer()
  const alice = await t.login('alice@zavik.test')
  const ws = new WebSocket(
    `${t.srv.origin.replace('http', 'ws')}/ws/websocket?vsn=2.0.0&token=${alice.tokens.access_token}`,
  )
  const frames: unknown[][] = []
  ws.on('message', (d) => frames.push(JSON.parse(d.toString())))
  await new Promise((r) => ws.once('open', r))
  ws.send('not json')
  ws.send(JSON.stringify({ not: 'an array' }))
  ws.send(JSON.stringify([null, '1', 'phoenix', 'heartbeat', {}]))
  ws.send(JSON.stringify(['2', '3', 'chat:lobby', 'subscribe', { channel_id: 'x' }]))
  ws.send(JSON.stringify(['4', '4', 'chat:lobby', 'phx_join', {}]))
  await waitFor(() => frames.length >= 3, 2000, 'replies')
  assert.deepEqual(frames[0], [null, '1', 'phoenix', 'phx_reply', { status: 'ok', response: {} }])
  assert.deepEqual(frames[1], [
    '2',
    '3',
    'chat:lobby',
    'phx_reply',
    { status: 'error', response: { reason: 'unmatched topic' } },
  ])
  assert.deepEqual(frames[2], ['4', '4', 'chat:lobby', 'phx_reply', { status: 'ok', response: {} }])
  ws.close()
})

test("board cursors are relayed to the board's other subscribers only", async () => {
  const t = await startTestServer()
  const alice = await t.login('alice@zavik.test')
  const bob = await t.login('bob@zavik.test')
  const a = await joinSocket(t.srv, '/ws', 'chat:lobby', alice.tokens.access_token)
  const b = await joinSocket(t.srv, '/ws', 'chat:lobby', bob.tokens.access_token)
  assert.equal(
    (await push(a.channel, 'board.cursor_move', { board_id: 'b1', data: { x: 1, y: 2 } })).status,
    'error',
    'subscribe first',
  )
  for (const s of [a, b]) assert.equal((await push(s.channel, 'board.subscribe', { board_id: 'b1' })).status, 'ok')
  await push(a.channel, 'board.cursor_move', { board_id: 'b1', data: { user_name: 'Alice', x: 10, y: 20 } })
  const got = await waitFor(() => b.events.find((e) => e.event === 'board.cursor_move'), 2000, 'cursor')
  assert.deepEqual(got.payload, {
    board_id: 'b1',
    user_id: alice.user.id,
    data: { user_name: 'Alice', x: 10, y: 20, user_id: alice.user.id },
  })
  assert.equal(a.events.filter((e) => e.event === 'board.cursor_move').length, 0)
})

test("the client's authToken option (token as a subprotocol) also signs the socket in", async () => {
  const t = await startTestServer()
  const alice = await t.login('alice@zavik.test')
  const s = await joinSocket(t.srv, '/ws', 'chat:lobby', '', { params: {}, authToken: alice.tokens.access_token })
  assert.equal(s.socket.isConnected(), true)
})
