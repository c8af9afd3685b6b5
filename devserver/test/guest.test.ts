// Guest access: invites for chosen channels, the claim without an account, what a guest may see,
// and blocking a guest, which ends its sockets and refuses its next request.
import assert from 'node:assert/strict'
import { test } from 'node:test'
import { demoIds, joinSocket, push, startTestServer, waitFor } from './helpers.ts'

async function setup() {
  const t = await startTestServer()
  const admin = (await t.login('bob@zavik.test')).tokens.access_token
  const { ws, byName } = await demoIds(t, admin)
  const general = byName('general').id
  const random = byName('random').id
  const invite = async (body: unknown) => t.api('POST', `/workspaces/${ws.id}/guests/invites/`, { token: admin, body })
  return { t, admin, ws, general, random, invite }
}

test('a guest claims an invite and sees, reads and writes only the invited channels', async () => {
  const { t, admin, ws, general, random, invite } = await setup()
  const inv = (await invite({ channel_ids: [general], label: 'Auditor' })).body.data
  assert.equal(inv.url, `${t.srv.origin}/guest/${inv.token}`)
  assert.ok(inv.token.length >= 32)

  const detail = await t.api('GET', `/guests/invites/${inv.token}/`)
  assert.equal(detail.status, 200)
  assert.equal(detail.body.data.workspace_name, ws.name)
  assert.deepEqual(detail.body.data.channels, [{ id: general, name: 'general' }])
  assert.equal(detail.body.data.token, undefined)

  const claim = await t.api('POST', `/guests/invites/${inv.token}/claim/`, {
    body: { screen_name: 'Greta Guest', email: 'Greta@Example.com' },
  })
  assert.equal(claim.status, 200, JSON.stringify(claim.body))
  const g = claim.body.data
  assert.ok(g.access_token && g.refresh_token)
  assert.equal(g.user.display_name, 'Greta Guest')

  const me = await t.api('GET', '/users/me', { token: g.access_token })
  assert.equal(me.body.data.display_name, 'Greta Guest')
  const channels = (await t.api('GET', `/workspaces/${ws.id}/channels/`, { token: g.access_token })).body.data.channels
  assert.deepEqual(
    channels.map((c: any) => c.name),
    ['general'],
  )
  const post = (id: string) =>
    t.api('POST', `/channels/${id}/messages/`, { token: g.access_token, body: { content: 'hello from a guest' } })
  assert.equal((await post(general)).status, 200)
  for (const r of [
    await post(random),
    await t.api('GET', `/channels/${random}/messages/?limit=5&offset=0`, { token: g.access_token }),
    await t.api('POST', `/channels/${random}/join`, { token: g.access_token, body: {} }),
  ]) {
    assert.equal(r.status, 403)
    assert.equal(r.body.error.message, 'You are not a member of this channel')
  }
  // Administration stays closed to guests.
  const adminCall = await t.api('GET', `/workspaces/${ws.id}/guests/sessions/`, { token: g.access_token })
  assert.equal(adminCall.status, 403)

  const sessions = (await t.api('GET', `/workspaces/${ws.id}/guests/sessions/`, { token: admin })).body.data
  const mine = sessions.find((s: any) => s.id === g.session_id)
  assert.deepEqual(
    { name: mine.screen_name, email: mine.email, blocked: mine.blocked },
    { name: 'Greta Guest', email: 'greta@example.com', blocked: false },
  )
})

test('a guest socket subscribes only to invited channels', async () => {
  const { t, general, random, invite } = await setup()
  const inv = (await invite({ channel_ids: [general] })).body.data
  const g = (await t.api('POST', `/guests/invites/${inv.token}/claim/`, { body: { screen_name: 'Sam', email: '' } }))
    .body.data
  const { channel } = await joinSocket(t.srv, '/ws', 'chat:lobby', g.access_token)
  assert.equal((await push(channel, 'subscribe', { channel_id: general })).status, 'ok')
  assert.equal((await push(channel, 'subscribe', { channel_id: random })).status, 'error')
})

test('invites run out, get revoked, name known channels and need a screen name', async () => {
  const { t, admin, ws, general, invite } = await setup()
  const once = (await invite({ channel_ids: [general], max_uses: 1 })).body.data
  const claim = (token: string, body: unknown = { screen_name: 'Pat', email: '' }) =>
    t.api('POST', `/guests/invites/${token}/claim/`, { body })

  const cases: [string, () => Promise<any>, number, string][] = [
    ['no screen name', () => claim(once.token, { screen_name: '  ', email: '' }), 400, 'screen_name is required'],
    ['bad e-mail', () => claim(once.token, { screen_name: 'Pat', email: 'nope' }), 400, 'Invalid email address'],
    ['first use', () => claim(once.token), 200, ''],
    ['used up', () => claim(once.token), 410, 'This invite has expired (no uses left)'],
    ['unknown token', () => t.api('GET', '/guests/invites/no-such-token/'), 404, 'This invite is no longer valid'],
    ['no channel', () => invite({}), 400, 'Choose at least one channel for the guest'],
    [
      'unknown channel',
      () => invite({ channel_ids: ['x'] }),
      400,
      'channel_ids names a channel this workspace does not have',
    ],
  ]
  for (const [label, run, status, message] of cases) {
    const r = await run()
    assert.equal(r.status, status, `${label}: ${JSON.stringify(r.body)}`)
    if (message) assert.equal(r.body.error.message, message, label)
  }

  const revoked = (await invite({ channel_ids: [general] })).body.data
  const del = await t.api('DELETE', `/workspaces/${ws.id}/guests/invites/${revoked.id}/`, { token: admin })
  assert.equal(del.status, 200)
  assert.equal((await t.api('GET', `/guests/invites/${revoked.token}/`)).status, 404)
  const listed = (await t.api('GET', `/workspaces/${ws.id}/guests/invites/`, { token: admin })).body.data
  assert.ok(!listed.some((i: any) => i.id === revoked.id))
  assert.ok(listed.some((i: any) => i.id === once.id && i.uses === 1))
})

test('blocking a guest ends its sockets and refuses its next request and its refresh', async () => {
  const { t, admin, ws, general, invite } = await setup()
  const inv = (await invite({ channel_ids: [general] })).body.data
  const g = (await t.api('POST', `/guests/invites/${inv.token}/claim/`, { body: { screen_name: 'Bo', email: '' } }))
    .body.data
  const { socket } = await joinSocket(t.srv, '/ws', 'chat:lobby', g.access_token, { reconnectAfterMs: () => 60_000 })
  let closed = false
  socket.onClose(() => {
    closed = true
  })

  const r = await t.api('POST', `/workspaces/${ws.id}/guests/sessions/${g.session_id}/block/`, { token: admin })
  assert.equal(r.status, 200)
  assert.equal(r.body.data.blocked, true)
  await waitFor(() => closed, 3000, 'the guest socket to close')

  const next = await t.api('GET', `/workspaces/${ws.id}/channels/`, { token: g.access_token })
  assert.equal(next.status, 401)
  assert.deepEqual(next.body.error, {
    code: 'GUEST_BLOCKED',
    message: 'Your guest access to this workspace was blocked by an admin',
  })
  const refresh = await t.api('POST', '/auth/refresh', { body: { refresh_token: g.refresh_token } })
  assert.equal(refresh.status, 401)
  // Blocking twice answers the same blocked session.
  const again = await t.api('POST', `/workspaces/${ws.id}/guests/sessions/${g.session_id}/block/`, { token: admin })
  assert.equal(again.body.data.blocked, true)
})
