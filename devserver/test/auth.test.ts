import assert from 'node:assert/strict'
import { test } from 'node:test'
import { sleep, startTestServer } from './helpers.ts'

function claims(jwt: string) {
  return JSON.parse(Buffer.from(jwt.split('.')[1], 'base64url').toString())
}

test('sign-in answers an AuthResponse whose access token is a JWT with user_id and expiry', async () => {
  const t = await startTestServer({ tokenTtl: 120 })
  const r = await t.api('POST', '/auth/login', {
    body: { email: 'Alice@Zavik.test', password: t.password('alice@zavik.test') },
  })
  assert.equal(r.status, 200)
  assert.equal(r.body.success, true)
  const { user, tokens } = r.body.data
  assert.equal(user.email, 'alice@zavik.test')
  assert.equal(user.display_name, 'Alice')
  assert.deepEqual(Object.keys(tokens), ['access_token', 'refresh_token', 'expires_in', 'token_type'])
  assert.equal(tokens.expires_in, 120)
  assert.equal(tokens.token_type, 'Bearer')
  const c = claims(tokens.access_token)
  assert.equal(c.user_id, user.id)
  assert.ok(c.exp - c.iat === 120 || c.exp - c.iat === 121, `lifetime ${c.exp - c.iat}`)
  const me = await t.api('GET', '/users/me', { token: tokens.access_token })
  assert.equal(me.body.data.id, user.id)
})

test('wrong or missing credentials are refused with the error envelope', async () => {
  const t = await startTestServer()
  const cases: [unknown, number, string][] = [
    [{ email: 'alice@zavik.test', password: 'wrong-password' }, 401, 'Invalid email or password'],
    [{ email: 'nobody@zavik.test', password: 'whatever1' }, 401, 'Invalid email or password'],
    [{ email: 'alice@zavik.test' }, 400, 'password is required'],
    [{ email: 5, password: 'x' }, 400, 'email must be a string'],
    [[1, 2], 400, 'Request body must be a JSON object'],
  ]
  for (const [body, status, message] of cases) {
    const r = await t.api('POST', '/auth/login', { body })
    assert.equal(r.status, status, JSON.stringify(body))
    assert.equal(r.body.success, false)
    assert.equal(r.body.error.message, message)
  }
})

test('an expired access token gets 401, and a refresh gives a working pair and rotates the old one', async () => {
  const t = await startTestServer({ tokenTtl: 1 })
  const { tokens } = await t.login('bob@zavik.test')
  assert.equal((await t.api('GET', '/users/me', { token: tokens.access_token })).status, 200)
  await sleep(2100)
  const expired = await t.api('GET', '/users/me', { token: tokens.access_token })
  assert.equal(expired.status, 401)
  assert.deepEqual(expired.body.error, { code: 'TOKEN_EXPIRED', message: 'Access token expired' })

  const before = (await t.api('GET', '/__dev/stats')).body.refresh_calls
  const r = await t.api('POST', '/auth/refresh', { body: { refresh_token: tokens.refresh_token } })
  assert.equal(r.status, 200)
  const fresh = r.body.data.tokens
  assert.equal(r.body.data.user.email, 'bob@zavik.test')
  assert.notEqual(fresh.refresh_token, tokens.refresh_token)
  assert.equal((await t.api('GET', '/users/me', { token: fresh.access_token })).status, 200)
  assert.equal((await t.api('GET', '/__dev/stats')).body.refresh_calls, before + 1)

  // The old refresh token is spent: usable only within a short grace period after its exchange.
  const again = await t.api('POST', '/auth/refresh', { body: { refresh_token: tokens.refresh_token } })
  assert.equal(again.status, 200, 'a concurrent refresh with the same token still succeeds')
  for (const rec of Object.values(t.srv.app.store.data.refresh_tokens)) if (rec.rotated_at) rec.rotated_at -= 31_000
  const spent = await t.api('POST', '/auth/refresh', { body: { refresh_token: tokens.refresh_token } })
  assert.equal(spent.status, 401)
  assert.equal(spent.body.error.message, 'Refresh token already used')

  // The new refresh token works again; garbage does not.
  assert.equal((await t.api('POST', '/auth/refresh', { body: { refresh_token: fresh.refresh_token } })).status, 200)
  const bad = await t.api('POST', '/auth/refresh', { body: { refresh_token: 'not-a-token' } })
  assert.equal(bad.status, 401)
  assert.equal(bad.body.error.message, 'Invalid refresh token')
})

test('bad access tokens are 401 whatever is wrong with them', async () => {
  const t = await startTestServer()
  const { tokens } = await t.login('alice@zavik.test')
  const [h, p, s] = tokens.access_token.split('.')
  const forged = Buffer.from(JSON.stringify({ ...claims(tokens.access_token), user_id: 'someone-else' })).toString(
    'base64url',
  )
  const cases: [string, Record<string, string>][] = [
    ['missing', {}],
    ['not bearer', { Authorization: `Basic ${tokens.access_token}` }],
    ['garbage', { Authorization: 'Bearer abc' }],
    ['tampered payload', { Authorization: `Bearer ${h}.${forged}.${s}` }],
    ['tampered signature', { Authorization: `Bearer ${h}.${p}.${s.slice(0, -2)}AA` }],
  ]
  for (const [name, headers] of cases) {
    const r = await t.api('GET', '/workspaces/', { headers })
    assert.equal(r.status, 401, name)
    assert.equal(r.body.success, false, name)
    assert.equal(typeof r.body.error.code, 'string', name)
    assert.ok(r.body.error.message, name)
  }
})

test('a token signed with another secret is refused', async () => {
  const a = await startTestServer({ jwtSecret: 'first-secret-value' })
  const b = await startTestServer({ jwtSecret: 'second-secret-value' })
  const { tokens } = await a.login('alice@zavik.test')
  assert.equal((await b.api('GET', '/users/me', { token: tokens.access_token })).status, 401)
})

test('sign-out ends the session: its access and refresh tokens stop working', async () => {
  const t = await startTestServer()
  const one = (await t.login('carol@zavik.test')).tokens
  const other = (await t.login('carol@zavik.test')).tokens
  assert.equal((await t.api('POST', '/auth/logout', { token: one.access_token })).status, 200)
  assert.equal((await t.api('GET', '/users/me', { token: one.access_token })).status, 401)
  assert.equal((await t.api('POST', '/auth/refresh', { body: { refresh_token: one.refresh_token } })).status, 401)
  assert.equal((await t.api('GET', '/users/me', { token: other.access_token })).status, 200, 'other sessions stay')
  assert.equal((await t.api('POST', '/auth/logout')).status, 401)
})

test('registration, duplicate e-mail, and the password reset through the outbox', async () => {
  const t = await startTestServer()
  const reg = await t.api('POST', '/auth/register', {
    body: { email: 'zoe@zavik.test', password: 'zoe-password', display_name: 'Zoe' },
  })
  assert.equal(reg.status, 200)
  assert.equal(reg.body.data.user.display_name, 'Zoe')
  const dup = await t.api('POST', '/auth/register', {
    body: { email: 'ZOE@zavik.test', password: 'another-pass', display_name: 'Z' },
  })
  assert.equal(dup.status, 409)
  const short = await t.api('POST', '/auth/register', {
    body: { email: 'y@zavik.test', password: 'short', display_name: 'Y' },
  })
  assert.equal(short.status, 400)

  for (const email of ['zoe@zavik.test', 'unknown@zavik.test']) {
    const r = await t.api('POST', '/auth/forgot-password', { body: { email } })
    assert.equal(r.status, 200, 'same answer for known and unknown addresses')
  }
  const mail = (await t.api('GET', '/__dev/outbox')).body.find((m: any) => m.to === 'zoe@zavik.test')
  const code = /code to choose a new password: (\S+)/.exec(mail.body)![1]
  assert.equal(
    (await t.api('POST', '/auth/reset-password', { body: { token: 'nope', new_password: 'new-password' } })).status,
    400,
  )
  assert.equal(
    (await t.api('POST', '/auth/reset-password', { body: { token: code, new_password: 'new-password' } })).status,
    200,
  )
  assert.equal(
    (await t.api('GET', '/users/me', { token: reg.body.data.tokens.access_token })).status,
    401,
    'old sessions end',
  )
  assert.equal(
    (await t.api('POST', '/auth/login', { body: { email: 'zoe@zavik.test', password: 'new-password' } })).status,
    200,
  )
  assert.equal(
    (await t.api('POST', '/auth/reset-password', { body: { token: code, new_password: 'again-password' } })).status,
    400,
    'single use',
  )
})

test('provider sign-in redirects only to a loopback desktop address, with working tokens', async () => {
  const t = await startTestServer()
  const start = (redirect: string, extra = '') =>
    t.api('GET', `/auth/oauth/google?desktop_redirect=${encodeURIComponent(redirect)}${extra}`)

  const ok = await start('http://127.0.0.1:53111/oauth/callback')
  assert.equal(ok.status, 302)
  const loc = new URL(ok.headers.get('location')!)
  assert.equal(loc.origin + loc.pathname, 'http://127.0.0.1:53111/oauth/callback')
  const access = loc.searchParams.get('access_token')!
  assert.ok(loc.searchParams.get('refresh_token'))
  const me = await t.api('GET', '/users/me', { token: access })
  assert.equal(me.body.data.email, 'alice@zavik.test')

  const hinted = await start('http://localhost:4000/oauth/callback', '&login_hint=dave@zavik.test')
  const token = new URL(hinted.headers.get('location')!).searchParams.get('access_token')!
  assert.equal((await t.api('GET', '/users/me', { token })).body.data.email, 'dave@zavik.test')

  for (const evil of [
    'https://127.0.0.1:5000/oauth/callback',
    'http://evil.example/oauth/callback',
    'http://127.0.0.1.evil.example:5000/',
    'http://user:pw@127.0.0.1:5000/',
    'http://127.0.0.1/oauth/callback',
    'javascript:alert(1)',
    'not a url',
  ]) {
    const r = await start(evil)
    assert.equal(r.status, 400, evil)
    assert.equal(r.headers.get('location'), null, evil)
    assert.equal(r.body.error.code, 'INVALID_REDIRECT', evil)
  }
  assert.equal((await t.api('GET', '/auth/oauth/google')).status, 400)
  assert.equal((await t.api('GET', '/auth/oauth/myspace?desktop_redirect=http%3A%2F%2F127.0.0.1%3A5%2F')).status, 404)
})
