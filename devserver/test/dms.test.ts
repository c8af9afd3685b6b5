import assert from 'node:assert/strict'
import { test } from 'node:test'
import { demoIds, joinSocket, push, startTestServer, waitFor } from './helpers.ts'

async function twoPeopleDM() {
  const t = await startTestServer()
  const alice = await t.login('alice@zavik.test')
  const bob = await t.login('bob@zavik.test')
  const a = alice.tokens.access_token
  const b = bob.tokens.access_token
  const { ws } = await demoIds(t, a)
  const dm = (await t.api('POST', `/workspaces/${ws.id}/dms/`, { token: a, body: { user_ids: [bob.user.id] } })).body
    .data
  return { t, alice, bob, a, b, ws, dm }
}

test('a DM message is sent, read back by the other person, answered in a thread, edited and deleted', async () => {
  const { t, alice, bob, a, b, dm } = await twoPeopleDM()
  const sock = await joinSocket(t.srv, '/ws', 'chat:lobby', b)
  assert.equal((await push(sock.channel, 'subscribe', { channel_id: dm.id })).status, 'ok')

  const sent = await t.api('POST', `/dms/${dm.id}/messages`, {
    token: a,
    body: { content: 'hi bob', encrypted: false, key_version: 0 },
  })
  assert.equal(sent.status, 200)
  const root = sent.body.data
  assert.deepEqual(
    [root.channel_id, root.user_id, root.content, root.parent_id],
    [dm.id, alice.user.id, 'hi bob', null],
  )
  const live = await waitFor(() => sock.events.find((e) => e.event === 'message.new'), 2000, 'message.new')
  assert.equal(live.payload.data.id, root.id)

  const page = (await t.api('GET', `/channels/${dm.id}/messages/?limit=50&offset=0`, { token: b })).body.data
  assert.equal(page.messages[0].id, root.id)

  // Bob answers in a thread through the same address; the root counts one reply for both.
  const reply = (
    await t.api('POST', `/dms/${dm.id}/messages`, {
      token: b,
      body: { content: 'hi alice', encrypted: false, key_version: 0, parent_id: root.id },
    })
  ).body.data
  assert.equal(reply.parent_id, root.id)
  const thread = (await t.api('GET', `/messages/${root.id}/thread?limit=100&offset=0`, { token: a })).body.data
  assert.deepEqual(
    thread.messages.map((m: any) => m.content),
    ['hi alice'],
  )
  const top = (await t.api('GET', `/channels/${dm.id}/messages/?limit=50&offset=0`, { token: a })).body.data
  assert.equal(top.messages.find((m: any) => m.id === root.id).reply_count, 1)
  assert.ok(!top.messages.some((m: any) => m.id === reply.id), 'replies stay out of the conversation')

  const edited = await t.api('PUT', `/messages/${reply.id}/`, {
    token: b,
    body: { content: 'hi alice!', encrypted: false, key_version: 0 },
  })
  assert.equal(edited.body.data.content, 'hi alice!')
  assert.equal(edited.body.data.edited_by, bob.user.id)
  assert.equal((await t.api('PUT', `/messages/${reply.id}/`, { token: a, body: { content: 'x' } })).status, 403)

  assert.equal((await t.api('DELETE', `/messages/${reply.id}/`, { token: b })).status, 200)
  const after = (await t.api('GET', `/messages/${root.id}/thread?limit=100&offset=0`, { token: a })).body.data
  assert.equal(after.count, 0)
  const gone = await waitFor(() => sock.events.find((e) => e.event === 'message.delete'), 2000, 'message.delete')
  assert.equal(gone.payload.data.id, reply.id)
})

test('encrypted content and its key version are stored as given; metadata rides along', async () => {
  const { t, a, b, dm } = await twoPeopleDM()
  const cipher = 'AAECAwQFBgcICQoL3q2+7w=='
  const m = (
    await t.api('POST', `/dms/${dm.id}/messages`, {
      token: a,
      body: { content: cipher, encrypted: true, key_version: 3, pending_file_count: 1 },
    })
  ).body.data
  assert.deepEqual([m.content, m.encrypted, m.key_version], [cipher, true, 3])
  assert.deepEqual(m.metadata, { pending_file_count: 1 })
  const seen = (await t.api('GET', `/channels/${dm.id}/messages/?limit=1&offset=0`, { token: b })).body.data
  assert.deepEqual([seen.messages[0].content, seen.messages[0].encrypted], [cipher, true])
})

test('a closed DM opens again for everyone when a message arrives', async () => {
  const { t, a, b, ws, dm } = await twoPeopleDM()
  assert.equal((await t.api('POST', `/dms/${dm.id}/close`, { token: b })).status, 200)
  const listed = async () =>
    ((await t.api('GET', `/workspaces/${ws.id}/dms/`, { token: b })).body.data as any[]).some((d) => d.id === dm.id)
  assert.equal(await listed(), false)
  await t.api('POST', `/dms/${dm.id}/messages`, { token: a, body: { content: 'still there?' } })
  assert.equal(await listed(), true)
})

test('refusals: not a participant, not a DM, no content, a reply to a reply', async () => {
  const { t, a, dm } = await twoPeopleDM()
  const carol = (await t.login('carol@zavik.test')).tokens.access_token
  const general = (await demoIds(t, a)).byName('general')
  const count = async () =>
    (await t.api('GET', `/channels/${dm.id}/messages/?limit=1&offset=0`, { token: a })).body.data.count as number
  const root = (await t.api('POST', `/dms/${dm.id}/messages`, { token: a, body: { content: 'root' } })).body.data
  const before = await count()
  const reply = (
    await t.api('POST', `/dms/${dm.id}/messages`, { token: a, body: { content: 'r', parent_id: root.id } })
  ).body.data
  const cases: [string, string, string | undefined, unknown, number, string][] = [
    ['outsider', dm.id, carol, { content: 'x' }, 404, 'Direct message not found'],
    ['a channel is not a DM', general.id, a, { content: 'x' }, 404, 'Direct message not found'],
    ['unknown id', 'nope', a, { content: 'x' }, 404, 'Direct message not found'],
    ['no token', dm.id, undefined, { content: 'x' }, 401, 'Missing access token'],
    ['empty content', dm.id, a, { content: '  ' }, 400, 'content is required'],
    ['reply to a reply', dm.id, a, { content: 'x', parent_id: reply.id }, 400, ''],
    ['body not an object', dm.id, a, [1], 400, ''],
  ]
  for (const [label, id, token, body, status, text] of cases) {
    const r = await t.api('POST', `/dms/${id}/messages`, { token, body })
    assert.equal(r.status, status, label)
    assert.equal(r.body.success, false, label)
    if (text) assert.equal(r.body.error.message, text, label)
  }
  // Nothing of the refused posts reached the conversation.
  assert.equal(await count(), before)
  const thread = (await t.api('GET', `/messages/${root.id}/thread?limit=10&offset=0`, { token: a })).body.data
  assert.equal(thread.count, 1)
})

test('the other person is told of a new DM message on the user socket', async () => {
  const { t, bob, a, ws, dm } = await twoPeopleDM()
  const user = await joinSocket(t.srv, '/ws/user', `user_notifications:${bob.user.id}`, bob.tokens.access_token)
  const m = (await t.api('POST', `/dms/${dm.id}/messages`, { token: a, body: { content: 'ping' } })).body.data
  const unread = await waitFor(() => user.events.find((e) => e.event === 'workspace.unread'), 2000, 'workspace.unread')
  assert.deepEqual(unread.payload.data, { workspace_id: ws.id, channel_id: dm.id, message_id: m.id })
  const note = await waitFor(() => user.events.find((e) => e.event === 'notification.new'), 2000, 'notification')
  assert.equal(note.payload.data.category, 'direct_message')
})
