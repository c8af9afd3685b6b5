import assert from 'node:assert/strict'
import { test } from 'node:test'
import { demoIds, startTestServer } from './helpers.ts'

const PNG = Buffer.concat([
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  Buffer.from('0000000d49484452000000010000000108060000001f15c489', 'hex'),
])

function multipart(field: string, filename: string, data: Buffer, boundary = 'b0undary') {
  const body = Buffer.concat([
    Buffer.from(
      `--${boundary}\r\nContent-Disposition: form-data; name="${field}"; filename="${filename}"\r\nContent-Type: application/octet-stream\r\n\r\n`,
    ),
    data,
    Buffer.from(`\r\n--${boundary}--\r\n`),
  ])
  return { raw: body, headers: { 'Content-Type': `multipart/form-data; boundary=${boundary}` } }
}

test('success answers are envelopes with success true and data', async () => {
  const t = await startTestServer()
  const { tokens } = await t.login('alice@zavik.test')
  const r = await t.api('GET', '/workspaces/', { token: tokens.access_token })
  assert.equal(r.status, 200)
  assert.match(r.headers.get('content-type')!, /^application\/json/)
  assert.deepEqual(Object.keys(r.body), ['success', 'data'])
  assert.equal(r.body.success, true)
  assert.ok(Array.isArray(r.body.data.workspaces))
})

test('every failure is an error envelope with a code and a message', async () => {
  const t = await startTestServer()
  const { tokens } = await t.login('frank@zavik.test') // a guest: not in #design
  const token = tokens.access_token
  const { ws, byName } = await demoIds(t, (await t.login('alice@zavik.test')).tokens.access_token)
  const design = (
    await t.api('GET', `/workspaces/${ws.id}/channels/`, {
      token: (await t.login('carol@zavik.test')).tokens.access_token,
    })
  ).body.data.channels.find((c: any) => c.name === 'design')
  const general = byName('general')

  const cases: {
    name: string
    method: string
    path: string
    body?: unknown
    raw?: string
    status: number
    code: string
    auth?: boolean
  }[] = [
    { name: 'unknown API path', method: 'GET', path: '/no/such/path', status: 404, code: 'NOT_FOUND' },
    { name: 'unknown path outside the API', method: 'GET', path: '/__dev/nothing', status: 404, code: 'NOT_FOUND' },
    {
      name: 'trailing slash matters',
      method: 'GET',
      path: `/workspaces/${ws.id}/channels`,
      status: 404,
      code: 'NOT_FOUND',
    },
    { name: 'empty identifier', method: 'GET', path: '/channels//messages/', status: 404, code: 'NOT_FOUND' },
    { name: 'wrong method', method: 'DELETE', path: '/users/me', status: 405, code: 'METHOD_NOT_ALLOWED' },
    { name: 'no token', method: 'GET', path: '/users/me', status: 401, code: 'UNAUTHORIZED', auth: false },
    {
      name: 'malformed JSON',
      method: 'POST',
      path: `/channels/${general.id}/messages/`,
      raw: '{"content":',
      status: 400,
      code: 'INVALID_JSON',
    },
    {
      name: 'body not an object',
      method: 'POST',
      path: `/channels/${general.id}/messages/`,
      body: 'hi',
      status: 400,
      code: 'BAD_REQUEST',
    },
    {
      name: 'missing content',
      method: 'POST',
      path: `/channels/${general.id}/messages/`,
      body: {},
      status: 400,
      code: 'VALIDATION_ERROR',
    },
    { name: 'unknown channel', method: 'GET', path: '/channels/nope/messages/', status: 404, code: 'NOT_FOUND' },
    {
      name: 'private channel of others',
      method: 'GET',
      path: `/channels/${design.id}/messages/`,
      status: 403,
      code: 'FORBIDDEN',
    },
    {
      name: 'limit not a number',
      method: 'GET',
      path: `/channels/${general.id}/messages/?limit=ten&offset=0`,
      status: 400,
      code: 'VALIDATION_ERROR',
    },
    {
      name: 'negative offset',
      method: 'GET',
      path: `/channels/${general.id}/messages/?limit=5&offset=-1`,
      status: 400,
      code: 'VALIDATION_ERROR',
    },
    {
      name: 'malformed percent-encoding',
      method: 'DELETE',
      path: '/messages/x/reactions/%E0%A4%A/',
      status: 400,
      code: 'BAD_REQUEST',
    },
    {
      name: 'non-admin administration',
      method: 'GET',
      path: `/workspaces/${ws.id}/invites`,
      status: 403,
      code: 'FORBIDDEN',
    },
    {
      name: 'user_ids not a list',
      method: 'POST',
      path: `/workspaces/${ws.id}/dms/`,
      body: { user_ids: null },
      status: 400,
      code: 'VALIDATION_ERROR',
    },
    {
      name: 'unread summary without workspace',
      method: 'GET',
      path: '/channels/unread-summary/?workspace_id=',
      status: 400,
      code: 'VALIDATION_ERROR',
    },
  ]
  for (const c of cases) {
    const headers: Record<string, string> = c.raw ? { 'Content-Type': 'application/json' } : {}
    const r = await t.api(c.method, c.path, {
      token: c.auth === false ? undefined : token,
      body: c.body,
      raw: c.raw,
      headers,
    })
    assert.equal(r.status, c.status, `${c.name}: ${JSON.stringify(r.body)}`)
    assert.equal(r.body.success, false, c.name)
    assert.equal(r.body.error.code, c.code, c.name)
    assert.equal(typeof r.body.error.message, 'string', c.name)
    assert.notEqual(r.body.error.message, '', c.name)
  }
})

test('avatar and workspace icon uploads are stored and served back', async () => {
  const t = await startTestServer()
  const token = (await t.login('alice@zavik.test')).tokens.access_token
  const up = await t.api('PUT', '/users/me/avatar', { token, ...multipart('avatar', 'me "1".png', PNG) })
  assert.equal(up.status, 200, JSON.stringify(up.body))
  const url = up.body.data.avatar_url as string
  assert.ok(url.startsWith(t.srv.origin + '/uploads/'), url)
  const file = await fetch(url)
  assert.equal(file.status, 200)
  assert.equal(file.headers.get('content-type'), 'image/png')
  assert.deepEqual(Buffer.from(await file.arrayBuffer()), PNG)
  assert.equal((await t.api('GET', '/users/me', { token })).body.data.avatar_url, url)

  const { ws } = await demoIds(t, token)
  const icon = await t.api('PUT', `/workspaces/${ws.id}/icon`, { token, ...multipart('icon', 'logo.png', PNG) })
  assert.equal(icon.status, 200)
  assert.equal((await fetch(icon.body.data.icon_url)).status, 200)
  const cleared = await t.api('DELETE', `/workspaces/${ws.id}/icon`, { token })
  assert.equal(cleared.body.data.icon_url, '')
  assert.equal((await fetch(icon.body.data.icon_url)).status, 404, 'the old icon is gone')

  const random = await t.api('POST', '/users/me/avatar', { token })
  const svg = await fetch(random.body.data.avatar_url)
  assert.equal(svg.headers.get('content-type'), 'image/svg+xml')
  assert.equal((await fetch(url)).status, 404, 'the replaced upload is gone')
})

test('bad uploads are refused without harm', async () => {
  const t = await startTestServer()
  const token = (await t.login('alice@zavik.test')).tokens.access_token
  const big = Buffer.concat([PNG, Buffer.alloc(5 * 1024 * 1024 + 1 - PNG.length)])
  const exact = Buffer.concat([PNG, Buffer.alloc(5 * 1024 * 1024 - PNG.length)])
  const cases: [string, { raw: Buffer | string; headers: Record<string, string> }, number, string][] = [
    ['one byte over 5 MB', multipart('avatar', 'big.png', big), 413, 'file size exceeds 5 MB limit'],
    [
      'not an image',
      multipart('avatar', 'x.png', Buffer.from('<svg onload=alert(1)>')),
      400,
      'File must be a JPEG, PNG, GIF or WebP image',
    ],
    ['wrong field', multipart('picture', 'x.png', PNG), 400, 'Missing file field "avatar"'],
    [
      'not multipart',
      { raw: '{}', headers: { 'Content-Type': 'application/json' } },
      400,
      'Content-Type must be multipart/form-data',
    ],
    [
      'no boundary',
      { raw: 'x', headers: { 'Content-Type': 'multipart/form-data' } },
      400,
      'Content-Type must be multipart/form-data',
    ],
    [
      'truncated body',
      {
        raw: multipart('avatar', 'x.png', PNG).raw.subarray(0, 60),
        headers: multipart('avatar', 'x.png', PNG).headers,
      },
      400,
      'Malformed multipart body',
    ],
    [
      'garbage body',
      { raw: 'garbage', headers: { 'Content-Type': 'multipart/form-data; boundary=zz' } },
      400,
      'Malformed multipart body',
    ],
  ]
  for (const [name, req, status, message] of cases) {
    const r = await t.api('PUT', '/users/me/avatar', { token, raw: req.raw, headers: req.headers })
    assert.equal(r.status, status, name)
    assert.equal(r.body.error.message, message, name)
  }
  assert.equal(
    (await t.api('PUT', '/users/me/avatar', { token, ...multipart('avatar', 'exact.png', exact) })).status,
    200,
    'exactly 5 MB is accepted',
  )
})
