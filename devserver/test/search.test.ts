import assert from 'node:assert/strict'
import { test } from 'node:test'
import { demoIds, startTestServer } from './helpers.ts'

// The query as the client sends it: a query component with "+" for spaces.
const q = (text: string) => encodeURIComponent(text).replace(/%20/g, '+')

async function setup() {
  const t = await startTestServer()
  const alice = await t.login('alice@zavik.test')
  const token = alice.tokens.access_token
  const ids = await demoIds(t, token)
  const post = async (channelId: string, content: string) =>
    (await t.api('POST', `/channels/${channelId}/messages/`, { token, body: { content } })).body.data
  const search = async (what: string, query: string) =>
    (await t.api('GET', `/workspaces/${ids.ws.id}/search/${what}?${query}`, { token })).body
  return { t, alice, token, ...ids, post, search }
}

test('messages rank word starts above matches inside words, every term required, ties newest first', async () => {
  const s = await setup()
  const random = s.byName('random').id
  const inside = await s.post(random, 'prezorbly notes')
  const older = await s.post(random, 'zorbly gadget today')
  const newer = await s.post(random, 'Zorbly gadget again')
  await s.post(random, 'zorbly alone')
  const r = (await s.search('messages', `q=${q('zorbly gadget')}&limit=20&offset=0`)).data
  assert.deepEqual(
    r.results.map((x: any) => x.message.id),
    [newer.id, older.id],
  )
  assert.ok(r.results[0].rank > 0)
  const one = (await s.search('messages', `q=zorbly&limit=20&offset=0`)).data
  assert.equal(one.total, 4)
  assert.equal(one.results.at(-1).message.id, inside.id, 'a match inside a word ranks last')
  assert.ok(one.results.at(-1).rank < one.results[0].rank)
})

test('messages page without overlap, also within one channel, and find thread replies and new posts at once', async () => {
  const s = await setup()
  const eng = s.byName('engineering').id
  const random = s.byName('random').id
  const ids: string[] = []
  for (let i = 0; i < 5; i++) ids.push((await s.post(eng, `quuxword number ${i}`)).id)
  const reply = (
    await s.t.api('POST', `/channels/${eng}/messages/`, {
      token: s.token,
      body: { content: 'quuxword in a thread', parent_id: ids[0] },
    })
  ).body.data
  await s.post(random, 'quuxword elsewhere')
  const pages = []
  for (const offset of [0, 2, 4, 6])
    pages.push((await s.search('messages', `q=quuxword&limit=2&offset=${offset}`)).data)
  assert.deepEqual(
    pages.map((p) => [p.total, p.limit, p.offset, p.results.length]),
    [
      [7, 2, 0, 2],
      [7, 2, 2, 2],
      [7, 2, 4, 2],
      [7, 2, 6, 1],
    ],
  )
  const seen = pages.flatMap((p) => p.results.map((x: any) => x.message.id))
  assert.equal(new Set(seen).size, 7)
  assert.ok(seen.includes(reply.id))
  const within = (await s.search('messages', `q=quuxword&limit=20&offset=0&channel_id=${eng}`)).data
  assert.equal(within.total, 6)
  assert.ok(within.results.every((x: any) => x.message.channel_id === eng))
})

test("no one finds what they may not read: others' DMs and private channels, deleted and encrypted messages", async () => {
  const s = await setup()
  const bobTok = (await s.t.login('bob@zavik.test')).tokens.access_token
  const carol = (await s.t.login('carol@zavik.test')).user
  const secret = (
    await s.t.api('POST', `/workspaces/${s.ws.id}/channels/`, {
      token: s.token,
      body: { name: 'hush', description: '', type: 'private' },
    })
  ).body.data
  await s.post(secret.id, 'plughword in private')
  const dm = (await s.t.api('POST', `/workspaces/${s.ws.id}/dms/`, { token: s.token, body: { user_ids: [carol.id] } }))
    .body.data
  await s.t.api('POST', `/dms/${dm.id}/messages`, { token: s.token, body: { content: 'plughword in a DM' } })
  await s.t.api('POST', `/dms/${dm.id}/messages`, {
    token: s.token,
    body: { content: 'plughword', encrypted: true, key_version: 1 },
  })
  const gone = await s.post(s.byName('general').id, 'plughword deleted')
  await s.t.api('DELETE', `/messages/${gone.id}/`, { token: s.token })

  const mine = (await s.search('messages', 'q=plughword&limit=20&offset=0')).data
  assert.deepEqual(mine.results.map((x: any) => x.message.content).sort(), [
    'plughword in a DM',
    'plughword in private',
  ])
  const bobs = (
    await s.t.api('GET', `/workspaces/${s.ws.id}/search/messages?q=plughword&limit=20&offset=0`, { token: bobTok })
  ).body.data
  assert.equal(bobs.total, 0)
  const bobChannels = (
    await s.t.api('GET', `/workspaces/${s.ws.id}/search/channels?q=hush&limit=10`, { token: bobTok })
  ).body.data.results
  assert.deepEqual(bobChannels, [])
  const bobWithin = await s.t.api('GET', `/workspaces/${s.ws.id}/search/messages?q=x&channel_id=${secret.id}`, {
    token: bobTok,
  })
  assert.equal(bobWithin.status, 403)
})

test('channels and people, seeded and new, ranked; quick search mixes them with DMs and puts the best first', async () => {
  const s = await setup()
  await s.t.api('POST', `/workspaces/${s.ws.id}/channels/`, {
    token: s.token,
    body: { name: 'design-review', description: 'critiques', type: 'public' },
  })
  const ch = (await s.search('channels', `q=design&limit=10`)).data.results
  assert.deepEqual(
    ch.map((r: any) => r.channel.name),
    ['design', 'design-review'],
  )
  assert.ok(ch[0].rank >= ch[1].rank)
  const byDescription = (await s.search('channels', `q=critiques&limit=10`)).data.results
  assert.deepEqual(
    byDescription.map((r: any) => r.channel.name),
    ['design-review'],
  )

  // A person who joins through an invitation is found at once.
  const invite = (
    await s.t.api('POST', `/workspaces/${s.ws.id}/invite`, {
      token: s.token,
      body: { max_uses: 1, expires_in_days: 1 },
    })
  ).body.data
  const zed = (
    await s.t.api('POST', '/auth/register', {
      body: { email: 'zed@zavik.test', password: 'zed-password-1', display_name: 'Zed Quorra' },
    })
  ).body.data
  assert.equal(
    (await s.t.api('POST', `/invites/${invite.code}/accept`, { token: zed.tokens.access_token, body: {} })).status,
    200,
  )
  const people = (await s.search('users', `q=${q('zed quorra')}&limit=20&offset=0`)).data
  assert.deepEqual([people.total, people.results[0].user.email], [1, 'zed@zavik.test'])
  const paged = (await s.search('users', `q=e&limit=2&offset=2`)).data
  assert.deepEqual([paged.limit, paged.offset, paged.results.length], [2, 2, 2])
  assert.ok(paged.total > 4)

  const quick = (await s.search('quick', `limit=15&q=design`)).data.results
  assert.deepEqual(
    quick.slice(0, 2).map((r: any) => [r.type, r.name]),
    [
      ['channel', 'design'],
      ['channel', 'design-review'],
    ],
  )
  const dmHit = (await s.search('quick', `limit=15&q=bob`)).data.results
  assert.ok(dmHit.some((r: any) => r.type === 'user' && r.name === 'Bob'))
  assert.ok(dmHit.some((r: any) => r.type === 'dm' && r.members.some((m: any) => m.display_name === 'Bob')))
  const capped = (await s.search('quick', 'limit=3')).data.results
  assert.equal(capped.length, 3)
})

test('refusals: a full search without text, a bad limit, a workspace of someone else', async () => {
  const s = await setup()
  const cases: [string, number, string][] = [
    [`/workspaces/${s.ws.id}/search/messages?limit=20&offset=0`, 400, 'q is required'],
    [`/workspaces/${s.ws.id}/search/channels?q=+&limit=10`, 400, 'q is required'],
    [`/workspaces/${s.ws.id}/search/users?q=a&limit=0&offset=0`, 400, ''],
    [`/workspaces/${s.ws.id}/search/messages?q=a&limit=20&offset=-1`, 400, ''],
    ['/workspaces/nope/search/quick?limit=15', 404, 'Workspace not found'],
    ['/users/search?limit=5', 400, 'q is required'],
  ]
  for (const [path, status, text] of cases) {
    const r = await s.t.api('GET', path, { token: s.token })
    assert.equal(r.status, status, path)
    if (text) assert.equal(r.body.error.message, text, path)
  }
})
