import assert from 'node:assert/strict'
import { test } from 'node:test'
import { startTestServer } from './helpers.ts'

test('an API token is created with its secret shown once, listed without it and revoked', async () => {
  const t = await startTestServer()
  const { tokens } = await t.login('alice@zavik.test')
  const token = tokens.access_token
  const empty = await t.api('GET', '/users/me/api-tokens', { token })
  assert.deepEqual(empty.body.data, { tokens: [] })

  const made = await t.api('POST', '/users/me/api-tokens', { token, body: { name: ' CI bot ', expires_in_days: 30 } })
  assert.equal(made.status, 200)
  const { token: rec, secret } = made.body.data
  assert.match(secret, /^zvk_[A-Za-z0-9_-]{32}$/)
  assert.equal(rec.name, 'CI bot')
  assert.equal(rec.prefix, secret.slice(0, 8))
  assert.ok(Date.parse(rec.expires_at) - Date.parse(rec.created_at) === 30 * 86_400_000)

  const listed = await t.api('GET', '/users/me/api-tokens', { token })
  assert.deepEqual(listed.body.data.tokens, [rec])
  assert.ok(!JSON.stringify(listed.body).includes(secret), 'the list never carries the secret')

  // Another user neither sees nor revokes it.
  const bob = (await t.login('bob@zavik.test')).tokens.access_token
  assert.deepEqual((await t.api('GET', '/users/me/api-tokens', { token: bob })).body.data.tokens, [])
  assert.equal((await t.api('DELETE', `/users/me/api-tokens/${rec.id}`, { token: bob })).status, 404)

  const gone = await t.api('DELETE', `/users/me/api-tokens/${rec.id}`, { token })
  assert.deepEqual(gone.body.data, { revoked: true })
  assert.deepEqual((await t.api('GET', '/users/me/api-tokens', { token })).body.data.tokens, [])
  assert.equal((await t.api('DELETE', `/users/me/api-tokens/${rec.id}`, { token })).status, 404)
})

test('API token requests are checked', async () => {
  const t = await startTestServer()
  const token = (await t.login('alice@zavik.test')).tokens.access_token
  const cases: [unknown, string][] = [
    [{}, 'name is required'],
    [{ name: '   ' }, 'name is required'],
    [{ name: 'x'.repeat(81) }, 'name is too long'],
    [{ name: 'ok', expires_in_days: -1 }, 'expires_in_days must be between 0 and 3650'],
    [{ name: 'ok', expires_in_days: 1.5 }, 'expires_in_days must be an integer'],
  ]
  for (const [body, message] of cases) {
    const r = await t.api('POST', '/users/me/api-tokens', { token, body })
    assert.equal(r.status, 400, JSON.stringify(body))
    assert.equal(r.body.error.message, message)
  }
  const made = await t.api('POST', '/users/me/api-tokens', { token, body: { name: 'forever' } })
  assert.equal(made.body.data.token.expires_at, null)
  assert.equal((await t.api('GET', '/users/me/api-tokens')).status, 401)
})
