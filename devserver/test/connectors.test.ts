import assert from 'node:assert/strict'
import { createPublicKey, verify } from 'node:crypto'
import { test } from 'node:test'
import { opensshPublicKey } from '../src/connectors.ts'
import { startTestServer } from './helpers.ts'

async function setup() {
  const t = await startTestServer()
  const token = (await t.login('alice@zavik.test')).tokens.access_token
  const ws = (await t.api('GET', '/workspaces/', { token })).body.data
  const workspaceId = (Array.isArray(ws) ? ws : ws.workspaces)[0].id
  const bots = (await t.api('GET', `/workspaces/${workspaceId}/bots/`, { token })).body.data.bots
  return { t, token, workspaceId, botId: bots[0].id as string }
}

test('the catalogue lists API-key and browser-authorised connectors', async () => {
  const { t, token } = await setup()
  const list = (await t.api('GET', '/connectors/', { token })).body.data
  assert.ok(list.some((c: any) => c.auth_type === 'oauth'))
  assert.ok(list.some((c: any) => c.auth_type === 'api_key'))
  assert.equal((await t.api('GET', '/connectors/')).status, 401)
})

test('an API key connects, is never answered back, and a disconnect removes it with its grants', async () => {
  const { t, token, botId } = await setup()
  const key = 'lin_api_SECRETSECRET1234'
  const made = await t.api('POST', '/connectors/linear/connect', { token, body: { api_key: key } })
  assert.equal(made.status, 200)
  assert.equal(made.body.data.key_hint, '••••1234')
  const mine = await t.api('GET', '/connectors/connections/', { token })
  assert.equal(mine.body.data.length, 1)
  assert.ok(!JSON.stringify(mine.body).includes('SECRETSECRET'))
  const id = made.body.data.id

  // Grants: on the agent, listed on the connection, revoked by permission id.
  const g = await t.api('POST', `/bots/${botId}/connectors/`, { token, body: { connection_id: id } })
  assert.equal(g.status, 200)
  assert.equal((await t.api('GET', '/connectors/connections/', { token })).body.data[0].grants[0].id, g.body.data.id)
  assert.equal((await t.api('DELETE', `/bots/${botId}/connectors/${g.body.data.id}`, { token })).status, 200)
  assert.equal((await t.api('DELETE', `/bots/${botId}/connectors/${g.body.data.id}`, { token })).status, 404)
  await t.api('POST', `/bots/${botId}/connectors/`, { token, body: { connection_id: id } })

  // Another user neither sees, checks nor removes it, nor grants it.
  const bob = (await t.login('bob@zavik.test')).tokens.access_token
  assert.deepEqual((await t.api('GET', '/connectors/connections/', { token: bob })).body.data, [])
  assert.equal((await t.api('GET', `/connectors/connections/${id}/status`, { token: bob })).status, 404)
  assert.equal((await t.api('DELETE', `/connectors/connections/${id}`, { token: bob })).status, 404)
  assert.equal(
    (await t.api('POST', `/bots/${botId}/connectors/`, { token: bob, body: { connection_id: id } })).status,
    404,
  )

  assert.equal((await t.api('GET', `/connectors/connections/${id}/status`, { token })).body.data.status, 'active')
  assert.equal((await t.api('DELETE', `/connectors/connections/${id}`, { token })).status, 200)
  assert.deepEqual((await t.api('GET', '/connectors/connections/', { token })).body.data, [])
  assert.equal((await t.api('GET', `/connectors/connections/${id}/status`, { token })).status, 404)
})

test('connect requests are checked', async () => {
  const { t, token } = await setup()
  const cases: [string, unknown, number, RegExp][] = [
    ['/connectors/linear/connect', { api_key: '' }, 400, /API key is required/],
    ['/connectors/linear/connect', {}, 400, /API key is required/],
    ['/connectors/nope/connect', { api_key: 'x' }, 404, /Connector not found/],
    ['/connectors/sentry/connect', { api_key: 'x' }, 400, /only be connected for a workspace/],
    ['/connectors/github/connect', {}, 400, /redirect_uri/],
    ['/connectors/github/connect', { redirect_uri: 'http://evil.test:80/connector/callback' }, 400, /loopback/],
    ['/connectors/github/connect', { redirect_uri: 'https://127.0.0.1:5/connector/callback' }, 400, /loopback/],
    ['/connectors/github/connect', { redirect_uri: 'http://127.0.0.1/connector/callback' }, 400, /loopback/],
    ['/connectors/github/connect', { redirect_uri: 'http://u:p@127.0.0.1:5/cb' }, 400, /loopback/],
  ]
  for (const [path, body, status, msg] of cases) {
    const r = await t.api('POST', path, { token, body })
    assert.equal(r.status, status, `${path} ${JSON.stringify(body)}`)
    assert.match(r.body.error.message, msg)
  }
})

test('the authorisation page approves once and sends the browser to the loopback callback', async () => {
  const { t, token } = await setup()
  const redirect = 'http://127.0.0.1:45678/connector/callback'
  const start = await t.api('POST', '/connectors/github/connect', { token, body: { redirect_uri: redirect } })
  assert.equal(start.status, 200)
  const { url, state } = start.body.data
  assert.ok(url.startsWith(t.srv.apiBase + '/connectors/authorize/'))
  assert.match(state, /^[A-Za-z0-9_-]{16,}$/)

  const page = await fetch(url)
  assert.equal(page.status, 200)
  const html = await page.text()
  assert.match(html, /Connect GitHub/)
  assert.match(html, /value="approve"/)
  assert.match(page.headers.get('content-security-policy') ?? '', /frame-ancestors 'none'/)

  const post = (decision: string) =>
    fetch(url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: `decision=${decision}`,
      redirect: 'manual',
    })
  assert.equal((await post('maybe')).status, 400)
  const approved = await post('approve')
  assert.equal(approved.status, 303)
  const to = new URL(approved.headers.get('location')!)
  assert.equal(to.origin + to.pathname, redirect)
  assert.equal(to.searchParams.get('status'), 'success')
  assert.equal(to.searchParams.get('connector'), 'github')
  const mine = (await t.api('GET', '/connectors/connections/', { token })).body.data
  assert.equal(mine.length, 1)
  assert.equal(to.searchParams.get('connection_id'), mine[0].id)
  assert.equal(mine[0].auth_type, 'oauth')

  // Used once: a replay finds the link gone.
  assert.equal((await post('approve')).status, 404)
  assert.equal((await fetch(url)).status, 404)
})

test('a denied authorisation reports the error to the callback and connects nothing', async () => {
  const { t, token } = await setup()
  const start = await t.api('POST', '/connectors/notion/connect', {
    token,
    body: { redirect_uri: 'http://127.0.0.1:4000/connector/callback' },
  })
  const denied = await fetch(start.body.data.url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: 'decision=deny',
    redirect: 'manual',
  })
  const to = new URL(denied.headers.get('location')!)
  assert.equal(to.searchParams.get('status'), 'error')
  assert.equal(to.searchParams.get('connector_error'), 'access_denied')
  assert.equal(to.searchParams.get('connection_id'), null)
  assert.deepEqual((await t.api('GET', '/connectors/connections/', { token })).body.data, [])
})

test('workspace connections need an admin and are seen by members; agents may use them', async () => {
  const { t, token, workspaceId, botId } = await setup()
  const W = `/workspaces/${workspaceId}/connectors`
  const made = await t.api('POST', `${W}/sentry/connect`, { token, body: { api_key: 'sntrys_abcdef' } })
  assert.equal(made.status, 200)
  assert.equal(made.body.data.scope, 'workspace')
  assert.equal((await t.api('POST', `${W}/github/connect`, { token, body: { api_key: 'x' } })).status, 400)
  const carol = (await t.login('carol@zavik.test')).tokens.access_token
  const seen = await t.api('GET', `${W}/`, { token: carol })
  assert.equal(seen.body.data.length, 1)
  assert.equal(seen.body.data[0].key_hint, '••••cdef')
  assert.equal((await t.api('DELETE', `${W}/${made.body.data.id}`, { token: carol })).status, 403)
  assert.equal((await t.api('POST', `${W}/openai/connect`, { token: carol, body: { api_key: 'k' } })).status, 403)
  const g = await t.api('POST', `/bots/${botId}/connectors/`, { token, body: { connection_id: made.body.data.id } })
  assert.equal(g.status, 200)
  assert.equal((await t.api('DELETE', `${W}/${made.body.data.id}`, { token })).status, 200)
  assert.deepEqual((await t.api('GET', `${W}/`, { token })).body.data, [])
})

test('the SSH key is a real Ed25519 key in OpenSSH form; regenerate replaces it', async () => {
  const { t, token } = await setup()
  const first = (await t.api('GET', '/connectors/ssh-key/', { token })).body.data
  assert.match(first.public_key, /^ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI[A-Za-z0-9+/]{43} alice@zavik\.test$/)
  assert.match(first.fingerprint, /^SHA256:[A-Za-z0-9+/]{43}$/)
  assert.deepEqual((await t.api('GET', '/connectors/ssh-key/', { token })).body.data, first)
  const next = (await t.api('POST', '/connectors/ssh-key/regenerate', { token })).body.data
  assert.notEqual(next.public_key, first.public_key)
  assert.deepEqual((await t.api('GET', '/connectors/ssh-key/', { token })).body.data, next)

  // The blob carries a usable public key: import it back and check a signature against it.
  const blob = Buffer.from(next.public_key.split(' ')[1], 'base64')
  const raw = blob.subarray(blob.length - 32)
  assert.equal(opensshPublicKey(raw, 'x').fingerprint, next.fingerprint)
  const key = createPublicKey({ key: { kty: 'OKP', crv: 'Ed25519', x: raw.toString('base64url') }, format: 'jwk' })
  assert.equal(key.asymmetricKeyType, 'ed25519')
  assert.equal(verify(null, Buffer.from('m'), key, Buffer.alloc(64)), false)
})
