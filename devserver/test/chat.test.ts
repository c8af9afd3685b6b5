import assert from 'node:assert/strict'
import { test } from 'node:test'
import { demoIds, startTestServer } from './helpers.ts'

const MESSAGE_KEYS = [
  'id',
  'channel_id',
  'user_id',
  'content',
  'type',
  'created',
  'modified',
  'edited_at',
  'edited_by',
  'parent_id',
  'is_deleted',
  'encrypted',
  'key_version',
  'reply_count',
  'latest_reply_at',
  'bot_app_id',
  'user',
  'reactions',
  'files',
  'link_previews',
]

test('the seeded workspace has channels, people, DMs and a few hundred messages with threads and reactions', async () => {
  const t = await startTestServer()
  const token = (await t.login('alice@zavik.test')).tokens.access_token
  const { ws, channels, dms } = await demoIds(t, token)
  assert.deepEqual(
    channels.map((c: any) => c.name),
    ['general', 'random', 'engineering', 'design', 'announcements'],
  )
  assert.ok(
    dms.some((d: any) => d.members.some((m: any) => m.is_bot)),
    'a DM with the agent',
  )
  const members = (await t.api('GET', `/workspaces/${ws.id}/members`, { token })).body.data.members
  assert.ok(members.length >= 6)
  let total = 0
  let threads = 0
  let reactions = 0
  for (const c of [...channels, ...dms]) {
    const page = (await t.api('GET', `/channels/${c.id}/messages/?limit=500&offset=0`, { token })).body.data
    total += page.count
    threads += page.messages.filter((m: any) => m.reply_count > 0).length
    reactions += page.messages.filter((m: any) => m.reactions.length > 0).length
  }
  assert.ok(total >= 200, `messages: ${total}`)
  assert.ok(threads >= 10 && reactions >= 20, `threads ${threads}, reactions ${reactions}`)
})

test('messages page newest first and carry every member of the message record', async () => {
  const t = await startTestServer()
  const token = (await t.login('alice@zavik.test')).tokens.access_token
  const general = (await demoIds(t, token)).byName('general')
  const sent = await t.api('POST', `/channels/${general.id}/messages/`, {
    token,
    body: { content: 'hello there', pending_file_count: 0 },
  })
  assert.equal(sent.status, 200)
  const msg = sent.body.data
  for (const k of MESSAGE_KEYS) assert.ok(k in msg, `member ${k}`)
  assert.equal(msg.user.email, 'alice@zavik.test')
  assert.deepEqual(msg.metadata, { pending_file_count: 0 })
  assert.equal(msg.edited_at, null)
  assert.deepEqual([msg.reactions, msg.files, msg.link_previews], [[], [], []])

  const first = (await t.api('GET', `/channels/${general.id}/messages/?limit=3&offset=0`, { token })).body.data
  assert.equal(first.messages.length, 3)
  assert.equal(first.messages[0].id, msg.id)
  assert.ok(
    first.messages[0].created >= first.messages[1].created && first.messages[1].created >= first.messages[2].created,
  )
  const second = (await t.api('GET', `/channels/${general.id}/messages/?limit=3&offset=3`, { token })).body.data
  assert.ok(second.messages[0].created <= first.messages[2].created)
  assert.equal(second.count, first.count)
  assert.ok(
    first.messages.every((m: any) => m.parent_id === null),
    'no thread replies in the channel page',
  )
})

test('threads, edits, deletion and reactions', async () => {
  const t = await startTestServer()
  const alice = (await t.login('alice@zavik.test')).tokens.access_token
  const bob = (await t.login('bob@zavik.test')).tokens.access_token
  const general = (await demoIds(t, alice)).byName('general')
  const root = (await t.api('POST', `/channels/${general.id}/messages/`, { token: alice, body: { content: 'root' } }))
    .body.data
  const reply = await t.api('POST', `/channels/${general.id}/messages/`, {
    token: bob,
    body: { content: 'a reply', parent_id: root.id },
  })
  assert.equal(reply.body.data.parent_id, root.id)
  const nested = await t.api('POST', `/channels/${general.id}/messages/`, {
    token: bob,
    body: { content: 'x', parent_id: reply.body.data.id },
  })
  assert.equal(nested.status, 400)
  const thread = (await t.api('GET', `/messages/${root.id}/thread?limit=50&offset=0`, { token: alice })).body.data
  assert.deepEqual(
    thread.messages.map((m: any) => m.content),
    ['a reply'],
  )
  const page = (await t.api('GET', `/channels/${general.id}/messages/?limit=1&offset=0`, { token: alice })).body.data
  assert.equal(page.messages[0].reply_count, 1)
  assert.equal(page.messages[0].latest_reply_at, reply.body.data.created)

  assert.equal(
    (
      await t.api('PUT', `/messages/${root.id}/`, {
        token: bob,
        body: { content: 'hijack', encrypted: false, key_version: 0 },
      })
    ).status,
    403,
  )
  const edited = (
    await t.api('PUT', `/messages/${root.id}/`, {
      token: alice,
      body: { content: 'root v2', encrypted: false, key_version: 0 },
    })
  ).body.data
  assert.equal(edited.content, 'root v2')
  assert.ok(edited.edited_at)
  assert.equal(edited.edited_by, edited.user_id)

  const r1 = (await t.api('POST', `/messages/${root.id}/reactions`, { token: bob, body: { emoji: '🎉' } })).body.data
  assert.deepEqual(Object.keys(r1), ['id', 'message_id', 'user_id', 'emoji', 'created'])
  const again = (await t.api('POST', `/messages/${root.id}/reactions`, { token: bob, body: { emoji: '🎉' } })).body.data
  assert.equal(again.id, r1.id, 'the same reaction twice is one reaction')
  assert.equal(
    (await t.api('DELETE', `/messages/${root.id}/reactions/${encodeURIComponent('🎉')}/`, { token: alice })).status,
    404,
    "only one's own",
  )
  assert.equal(
    (await t.api('DELETE', `/messages/${root.id}/reactions/${encodeURIComponent('🎉')}/`, { token: bob })).status,
    200,
  )

  assert.equal((await t.api('DELETE', `/messages/${reply.body.data.id}/`, { token: bob })).status, 200)
  const after = (await t.api('GET', `/messages/${root.id}/thread?limit=50&offset=0`, { token: alice })).body.data
  assert.equal(after.count, 0)
})

test('DMs open once per set of people, close, and come back when written to', async () => {
  const t = await startTestServer()
  const alice = (await t.login('alice@zavik.test')).tokens.access_token
  const erinLogin = await t.login('erin@zavik.test')
  const { ws } = await demoIds(t, alice)
  const a = (
    await t.api('POST', `/workspaces/${ws.id}/dms/`, { token: alice, body: { user_ids: [erinLogin.user.id] } })
  ).body.data
  const b = (
    await t.api('POST', `/workspaces/${ws.id}/dms/`, {
      token: erinLogin.tokens.access_token,
      body: { user_ids: [(await t.login('alice@zavik.test')).user.id] },
    })
  ).body.data
  assert.equal(a.id, b.id)
  assert.deepEqual(
    a.members.map((m: any) => m.is_bot),
    [false, false],
  )
  const list = async () =>
    (await t.api('GET', `/workspaces/${ws.id}/dms/`, { token: alice })).body.data.map((d: any) => d.id)
  assert.ok((await list()).includes(a.id))
  assert.equal((await t.api('POST', `/dms/${a.id}/close`, { token: alice })).status, 200)
  assert.ok(!(await list()).includes(a.id))
  await t.api('POST', `/channels/${a.id}/messages/`, {
    token: erinLogin.tokens.access_token,
    body: { content: 'ping' },
  })
  assert.ok((await list()).includes(a.id))
  const outsider = await t.api('POST', `/workspaces/${ws.id}/dms/`, {
    token: alice,
    body: { user_ids: ['not-a-member'] },
  })
  assert.equal(outsider.status, 404)
})

test('unread counts follow new messages and mark-read', async () => {
  const t = await startTestServer()
  const alice = (await t.login('alice@zavik.test')).tokens.access_token
  const bob = (await t.login('bob@zavik.test')).tokens.access_token
  const { ws, byName } = await demoIds(t, alice)
  const eng = byName('engineering')
  const unread = async () =>
    (await t.api('GET', `/channels/unread-summary/?workspace_id=${ws.id}`, { token: alice })).body.data.find(
      (u: any) => u.channel_id === eng.id,
    )
  const wsUnread = async () =>
    (await t.api('GET', '/workspaces/unread-summary/', { token: alice })).body.data.find(
      (u: any) => u.workspace_id === ws.id,
    )
  await t.api('POST', `/channels/${eng.id}/mark-read/`, { token: alice })
  assert.deepEqual(await unread(), { channel_id: eng.id, unread_count: 0, unread_mentions: 0 })
  const before = await wsUnread()
  await t.api('POST', `/channels/${eng.id}/messages/`, {
    token: alice,
    body: { content: 'my own message does not count' },
  })
  await t.api('POST', `/channels/${eng.id}/messages/`, { token: bob, body: { content: 'build is green' } })
  await t.api('POST', `/channels/${eng.id}/messages/`, { token: bob, body: { content: '@Alice can you review?' } })
  assert.deepEqual(await unread(), { channel_id: eng.id, unread_count: 2, unread_mentions: 1 })
  assert.equal((await wsUnread()).unread_count, before.unread_count + 2)
  await t.api('POST', `/channels/${eng.id}/mark-read/`, { token: alice })
  assert.equal((await unread()).unread_count, 0)
})

test('channels: create, join, leave, members', async () => {
  const t = await startTestServer()
  const alice = (await t.login('alice@zavik.test')).tokens.access_token
  const dave = await t.login('dave@zavik.test')
  const { ws } = await demoIds(t, alice)
  const created = await t.api('POST', `/workspaces/${ws.id}/channels/`, {
    token: alice,
    body: { name: 'Launch Party', description: '🎈', type: 'public' },
  })
  assert.equal(created.status, 200)
  const ch = created.body.data
  assert.equal(ch.slug, 'launch-party')
  assert.equal(
    (
      await t.api('POST', `/workspaces/${ws.id}/channels/`, {
        token: alice,
        body: { name: 'launch party', description: '', type: 'public' },
      })
    ).status,
    409,
  )
  assert.equal(
    (
      await t.api('POST', `/workspaces/${ws.id}/channels/`, {
        token: alice,
        body: { name: 'x', description: '', type: 'secret' },
      })
    ).status,
    400,
  )
  const daveToken = dave.tokens.access_token
  assert.equal(
    (await t.api('POST', `/channels/${ch.id}/messages/`, { token: daveToken, body: { content: 'hi' } })).status,
    403,
    'join first',
  )
  assert.equal((await t.api('POST', `/channels/${ch.id}/join`, { token: daveToken })).status, 200)
  const members = (await t.api('GET', `/channels/${ch.id}/members`, { token: alice })).body.data.members
  assert.deepEqual(members.map((m: any) => m.email).sort(), ['alice@zavik.test', 'dave@zavik.test'])
  assert.equal((await t.api('POST', `/channels/${ch.id}/leave`, { token: daveToken })).status, 200)
  const added = await t.api('POST', `/channels/${ch.id}/members`, { token: alice, body: { user_id: dave.user.id } })
  assert.equal(added.body.data.display_name, 'Dave')
  assert.equal((await t.api('DELETE', `/channels/${ch.id}/members/${dave.user.id}/`, { token: alice })).status, 200)
})

test('invites: a link code brings a new person into the workspace', async () => {
  const t = await startTestServer()
  const alice = (await t.login('alice@zavik.test')).tokens.access_token
  const { ws } = await demoIds(t, alice)
  const invite = (
    await t.api('POST', `/workspaces/${ws.id}/invite`, { token: alice, body: { max_uses: 1, expires_in_days: 7 } })
  ).body.data
  assert.equal(
    (await t.api('GET', `/workspaces/${ws.id}/invites`, { token: alice })).body.data.invites[0].code,
    invite.code,
  )
  const reg = await t.api('POST', '/auth/register-invite', {
    body: { email: 'nina@zavik.test', password: 'nina-password', display_name: 'Nina', invite_code: invite.code },
  })
  assert.equal(reg.status, 200)
  const nina = reg.body.data.tokens.access_token
  const names = (await t.api('GET', '/workspaces/', { token: nina })).body.data.workspaces.map((w: any) => w.name)
  assert.deepEqual(names, ['Zavik Demo'])
  const used = await t.api('POST', '/auth/register-invite', {
    body: { email: 'omar@zavik.test', password: 'omar-password', display_name: 'Omar', invite_code: invite.code },
  })
  assert.equal(used.status, 410)
  assert.match(used.body.error.message, /expired/)
  assert.equal(
    (await t.api('POST', '/auth/login', { body: { email: 'omar@zavik.test', password: 'omar-password' } })).status,
    401,
    'no account left behind',
  )
})

test('search escapes its query and finds messages, channels and people', async () => {
  const t = await startTestServer()
  const alice = (await t.login('alice@zavik.test')).tokens.access_token
  const { ws, byName } = await demoIds(t, alice)
  await t.api('POST', `/channels/${byName('random').id}/messages/`, {
    token: alice,
    body: { content: 'fish & chips <b>tonight</b>' },
  })
  const q = encodeURIComponent('fish & chips').replace(/%20/g, '+')
  const found = (await t.api('GET', `/workspaces/${ws.id}/search/messages?q=${q}&limit=20&offset=0`, { token: alice }))
    .body.data
  assert.equal(found.total, 1)
  assert.equal(
    found.results[0].highlight,
    '<mark>fish</mark> <mark>&#38;</mark> <mark>chips</mark> &#60;b&#62;tonight&#60;/b&#62;',
  )
  const channels = (await t.api('GET', `/workspaces/${ws.id}/search/channels?q=eng&limit=10`, { token: alice })).body
    .data.results
  assert.deepEqual(
    channels.map((r: any) => r.channel.name),
    ['engineering'],
  )
  const users = (await t.api('GET', `/workspaces/${ws.id}/search/users?q=car&limit=20&offset=0`, { token: alice })).body
    .data
  assert.deepEqual(
    users.results.map((r: any) => r.user.email),
    ['carol@zavik.test'],
  )
  const quick = (await t.api('GET', `/workspaces/${ws.id}/search/quick?limit=15`, { token: alice })).body.data.results
  assert.ok(quick.length > 0 && quick.length <= 15)
  assert.deepEqual(
    (await t.api('GET', '/users/search?q=dave&limit=5&offset=0', { token: alice })).body.data.users.map(
      (u: any) => u.email,
    ),
    ['dave@zavik.test'],
  )
})
