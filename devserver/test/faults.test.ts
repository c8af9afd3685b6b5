import assert from 'node:assert/strict'
import { request } from 'node:http'
import { test } from 'node:test'
import WebSocket from 'ws'
import { globMatch } from '../src/routes/faults.ts'
import { demoIds, joinSocket, sleep, startTestServer, waitFor, type TestServer } from './helpers.ts'

interface Raw {
  status: number
  body: Buffer
}

/** One request on its own connection; resolves with what arrived, rejects when the connection broke. */
function raw(t: TestServer, method: string, path: string, opts: { token?: string; body?: unknown } = {}): Promise<Raw> {
  return new Promise((resolve, reject) => {
    const data = opts.body === undefined ? undefined : JSON.stringify(opts.body)
    const req = request(
      t.srv.origin + path,
      {
        method,
        agent: false,
        headers: {
          ...(opts.token ? { Authorization: `Bearer ${opts.token}` } : {}),
          ...(data ? { 'Content-Type': 'application/json' } : {}),
        },
      },
      (res) => {
        const chunks: Buffer[] = []
        res.on('data', (c: Buffer) => chunks.push(c))
        res.on('end', () => resolve({ status: res.statusCode ?? 0, body: Buffer.concat(chunks) }))
        res.on('error', reject)
        res.on('aborted', () => reject(new Error('aborted')))
      },
    )
    req.on('error', reject)
    req.end(data)
  })
}

const fault = (t: TestServer, f: Record<string, unknown>) => t.api('POST', '/__dev/faults', { body: f })

test('each kind of fault spoils the reply as named, for as many requests as asked, then the path works', async () => {
  const t = await startTestServer()
  const { tokens } = await t.login('alice@zavik.test')
  const token = tokens.access_token
  const path = '/api/v1/workspaces/'
  const isJson = (b: Buffer) => {
    try {
      JSON.parse(b.toString())
      return true
    } catch {
      return false
    }
  }
  const cases: { kind: string; extra?: object; check: (r: Promise<Raw>) => Promise<void> }[] = [
    { kind: 'reset', check: (r) => assert.rejects(r) },
    { kind: 'drop', check: (r) => assert.rejects(r) },
    {
      kind: 'garbage',
      check: async (r) => {
        const got = await r
        assert.equal(got.status, 200)
        assert.equal(isJson(got.body), false)
      },
    },
    {
      kind: 'truncate',
      check: async (r) => {
        const got = await r
        assert.equal(got.status, 200)
        assert.match(got.body.toString(), /^\{"success":true/)
        assert.equal(isJson(got.body), false)
      },
    },
    {
      kind: 'status',
      extra: { status: 502 },
      check: async (r) => {
        const got = await r
        assert.equal(got.status, 502)
        assert.equal(JSON.parse(got.body.toString()).success, false)
      },
    },
  ]
  for (const c of cases) {
    const added = await fault(t, { kind: c.kind, path: '/api/v1/workspaces/*', method: 'GET', times: 2, ...c.extra })
    assert.equal(added.status, 200, JSON.stringify(added.body))
    // Another method on the same path is left alone.
    assert.ok(isJson((await raw(t, 'POST', '/api/v1/workspaces/', { token, body: {} })).body), c.kind)
    await c.check(raw(t, 'GET', path, { token }))
    await c.check(raw(t, 'GET', path, { token }))
    const ok = await raw(t, 'GET', path, { token })
    assert.equal(ok.status, 200, c.kind)
    assert.ok(JSON.parse(ok.body.toString()).data.workspaces.length > 0, c.kind)
    assert.deepEqual((await t.api('GET', '/__dev/faults')).body.faults, [], `${c.kind}: used up`)
  }
})

test('a stall holds the reply past the wait and then drops it; a storm lasts until cleared', async () => {
  const t = await startTestServer()
  const { tokens } = await t.login('alice@zavik.test')
  await fault(t, { kind: 'stall', path: '/api/v1/users/me', stall_ms: 400 })
  const started = Date.now()
  await assert.rejects(raw(t, 'GET', '/api/v1/users/me', { token: tokens.access_token }))
  assert.ok(Date.now() - started >= 380, `answered after ${Date.now() - started} ms`)

  const storm = (await fault(t, { kind: 'status', path: '/api/v1/**' })).body
  for (let i = 0; i < 5; i++)
    assert.equal((await t.api('GET', '/workspaces/', { token: tokens.access_token })).status, 503)
  assert.equal((await t.api('GET', '/__dev/faults')).body.faults.find((f: any) => f.id === storm.id).hits, 5)
  await t.api('DELETE', `/__dev/faults/${storm.id}`)
  assert.equal((await t.api('GET', '/workspaces/', { token: tokens.access_token })).status, 200)
  assert.equal((await t.api('DELETE', `/__dev/faults/${storm.id}`)).status, 404)

  for (const bad of [
    { kind: 'nap', path: '/x' },
    { kind: 'drop', path: 'x' },
    { kind: 'drop', path: '/x', times: 0 },
    { kind: 'status', path: '/x', status: 200 },
    { kind: 'stall', path: '/x', stall_ms: -1 },
  ])
    assert.equal((await fault(t, bad)).status, 400, JSON.stringify(bad))
})

test('a send whose reply was lost reached the server; its retry with the same key stays one message', async () => {
  const t = await startTestServer()
  const { tokens } = await t.login('alice@zavik.test')
  const token = tokens.access_token
  const general = (await demoIds(t, token)).byName('general')
  const path = `/api/v1/channels/${general.id}/messages/`
  const count = async () => (await t.api('GET', `/channels/${general.id}/messages/?limit=1`, { token })).body.data.count
  const before = await count()
  await fault(t, { kind: 'drop', path, method: 'POST', times: 1, after: true })
  const body = { content: 'only once', client_msg_id: 'k-1' }
  await assert.rejects(raw(t, 'POST', path, { token, body }))
  assert.equal(await count(), before + 1, 'the server kept it')
  const again = await t.api('POST', `/channels/${general.id}/messages/`, { token, body })
  assert.equal(again.status, 200)
  assert.equal(await count(), before + 1, 'the retry added nothing')
  const latest = (await t.api('GET', `/channels/${general.id}/messages/?limit=1`, { token })).body.data.messages[0]
  assert.equal(again.body.data.id, latest.id)
  // Another key, or another person with the same key, is another message.
  await t.api('POST', `/channels/${general.id}/messages/`, { token, body: { ...body, client_msg_id: 'k-2' } })
  const bob = (await t.login('bob@zavik.test')).tokens.access_token
  await t.api('POST', `/channels/${general.id}/messages/`, { token: bob, body })
  assert.equal(await count(), before + 3)
})

test('an outage closes every socket and refuses new ones until it ends; with api the REST API is gone too', async () => {
  const t = await startTestServer()
  const { tokens } = await t.login('alice@zavik.test')
  const token = tokens.access_token
  const sub = await joinSocket(t.srv, '/ws', 'chat:lobby', token)
  let closes = 0
  sub.socket.onClose(() => {
    closes++
  })
  const stats = async () => (await t.api('GET', '/__dev/stats')).body.sockets.chat
  assert.equal(await stats(), 1)

  const down = await t.api('POST', '/__dev/faults/outage', { body: { seconds: 1.5 } })
  assert.equal(down.body.sockets_down, true)
  await waitFor(() => closes > 0, 3000, 'socket closed')
  // A fresh connection is refused while the outage lasts; the REST API still answers.
  const refused = await new Promise<string>((resolve) => {
    const ws = new WebSocket(`${t.srv.origin.replace('http', 'ws')}/ws/websocket?token=${token}&vsn=2.0.0`)
    ws.on('open', () => resolve('open'))
    ws.on('error', () => resolve('refused'))
  })
  assert.equal(refused, 'refused')
  assert.equal((await t.api('GET', '/workspaces/', { token })).status, 200)
  // The client's own retries get in once it is over.
  await waitFor(() => sub.socket.isConnected(), 6000, 'reconnected')
  for (let i = 0; (await stats()) !== 1; i++) {
    assert.ok(i < 300, 'counted again')
    await sleep(10)
  }

  await t.api('POST', '/__dev/faults/outage', { body: { seconds: 30, api: true } })
  await assert.rejects(raw(t, 'GET', '/api/v1/workspaces/', { token }))
  assert.equal((await t.api('DELETE', '/__dev/faults')).body.sockets_down, false)
  assert.equal((await raw(t, 'GET', '/api/v1/workspaces/', { token })).status, 200)
  await waitFor(() => sub.socket.isConnected(), 6000, 'reconnected after clearing')
  await sleep(10)
})

test('path patterns: * stays within a segment, ** crosses them, the rest is literal', () => {
  const cases: [string, string, boolean][] = [
    ['/api/v1/channels/*/messages/', '/api/v1/channels/c1/messages/', true],
    ['/api/v1/channels/*/messages/', '/api/v1/channels/a/b/messages/', false],
    ['/api/v1/**', '/api/v1/channels/a/b/messages/', true],
    ['/api/v1/workspaces/', '/api/v1/workspaces', false],
    ['/api/v1/a.b', '/api/v1/aXb', false],
    ['/api/v1/(x)+', '/api/v1/(x)+', true],
  ]
  for (const [pattern, path, want] of cases) assert.equal(globMatch(pattern, path), want, `${pattern} ~ ${path}`)
})
