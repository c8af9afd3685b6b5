import assert from 'node:assert/strict'
import { randomBytes } from 'node:crypto'
import { test } from 'node:test'
import { startTestServer } from './helpers.ts'

function multipart(name: string, data: Buffer, type = 'application/octet-stream') {
  const boundary = 'b' + randomBytes(12).toString('hex')
  const head = Buffer.from(
    `--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="${name.replace(/["\\]/g, (c) => '\\' + c)}"\r\nContent-Type: ${type}\r\n\r\n`,
  )
  const tail = Buffer.from(`\r\n--${boundary}--\r\n`)
  return {
    raw: Buffer.concat([head, data, tail]),
    headers: { 'Content-Type': `multipart/form-data; boundary=${boundary}` },
  }
}

async function setup() {
  const t = await startTestServer()
  const alice = await t.login('alice@zavik.test')
  const bob = await t.login('carol@zavik.test') // a plain member
  const token = alice.tokens.access_token
  const ws = (await t.api('GET', '/workspaces/', { token })).body.data.workspaces[0]
  const W = `/workspaces/${ws.id}/drives/`
  const drive = (await t.api('POST', W, { token, body: { name: 'Specs', description: '' } })).body.data
  const D = `${W}${drive.id}/`
  return { t, alice, bob, token, ws, W, D, drive }
}

test('drives: create, list, edit, refuse a duplicate name, delete', async () => {
  const { t, token, W, D, drive } = await setup()
  assert.equal(drive.name, 'Specs')
  assert.equal(drive.file_count, 0)
  assert.deepEqual(drive.agents, [])
  assert.equal((await t.api('POST', W, { token, body: { name: 'Specs', description: 'x' } })).status, 409)
  assert.equal((await t.api('POST', W, { token, body: { description: 'x' } })).status, 400)
  const list = (await t.api('GET', W, { token })).body.data
  assert.deepEqual(
    list.map((d: any) => d.name),
    ['Specs'],
  )
  const edited = await t.api('PUT', D, { token, body: { name: 'Design', description: 'Figures' } })
  assert.equal(edited.body.data.name, 'Design')
  assert.equal((await t.api('GET', D, { token })).body.data.description, 'Figures')
  assert.equal((await t.api('GET', `/workspaces/${drive.workspace_id}/drives/${drive.id}`, { token })).status, 404)
  assert.equal((await t.api('DELETE', D, { token })).status, 200)
  assert.equal((await t.api('GET', D, { token })).status, 404)
})

test('files: a large upload is kept on disk byte for byte, downloaded, deleted', async () => {
  const { t, token, bob, D } = await setup()
  const data = randomBytes(7 * 1024 * 1024 + 3)
  const up = await t.api('POST', `${D}files/`, { token, ...multipart('../a "b".bin', data) })
  assert.equal(up.status, 200, JSON.stringify(up.body))
  const f = up.body.data
  assert.equal(f.size, data.length)
  assert.equal(f.name, 'a "b".bin', 'only the last path component is kept')

  const files = (await t.api('GET', `${D}files/`, { token })).body.data
  assert.deepEqual(
    files.map((x: any) => x.id),
    [f.id],
  )
  const res = await fetch(t.srv.origin + f.download_url, { headers: { Authorization: `Bearer ${token}` } })
  assert.equal(res.status, 200)
  assert.ok(Buffer.from(await res.arrayBuffer()).equals(data))
  assert.match(res.headers.get('content-disposition') ?? '', /^attachment; filename\*=UTF-8''a%20%22b%22\.bin$/)
  assert.equal((await fetch(t.srv.origin + f.download_url)).status, 401)

  // A second workspace member may read and add files.
  const other = await t.api('POST', `${D}files/`, {
    token: bob.tokens.access_token,
    ...multipart('x.txt', Buffer.from('x')),
  })
  assert.equal(other.status, 200)
  assert.equal(
    (await t.api('POST', `${D}files/`, { token, raw: 'nope', headers: { 'Content-Type': 'text/plain' } })).status,
    400,
  )

  assert.equal((await t.api('DELETE', `${D}files/${f.id}/`, { token })).status, 200)
  assert.equal((await t.api('DELETE', `${D}files/${f.id}/`, { token })).status, 404)
  const gone = await fetch(t.srv.origin + f.download_url, { headers: { Authorization: `Bearer ${token}` } })
  assert.equal(gone.status, 404)
})

test('agent access: grant with a permission word, change it, refuse unknown words, revoke', async () => {
  const { t, token, bob, D } = await setup()
  const g = await t.api('POST', `${D}agents/`, { token, body: { bot_app_id: 'bot-1', permission: 'read' } })
  assert.equal(g.status, 200)
  assert.equal(g.body.data.permission, 'read')
  await t.api('POST', `${D}agents/`, { token, body: { bot_app_id: 'bot-1', permission: 'write' } })
  assert.deepEqual(
    (await t.api('GET', D, { token })).body.data.agents.map((a: any) => [a.bot_app_id, a.permission]),
    [['bot-1', 'write']],
  )
  assert.equal(
    (await t.api('POST', `${D}agents/`, { token, body: { bot_app_id: 'bot-1', permission: 'own' } })).status,
    400,
  )
  assert.equal(
    (
      await t.api('POST', `${D}agents/`, {
        token: bob.tokens.access_token,
        body: { bot_app_id: 'b', permission: 'read' },
      })
    ).status,
    403,
    'only the creator or an admin grants access',
  )
  assert.equal((await t.api('DELETE', `${D}agents/bot-1/`, { token })).status, 200)
  assert.equal((await t.api('DELETE', `${D}agents/bot-1/`, { token })).status, 404)
})
