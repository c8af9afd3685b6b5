import assert from 'node:assert/strict'
import { existsSync, mkdtempSync, readdirSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { test } from 'node:test'
import { PRESIGN_TTL_S, serveSignedFile } from '../src/routes/files.ts'
import { demoIds, joinSocket, startTestServer, waitFor, type TestServer } from './helpers.ts'

function form(fields: Record<string, string>, file?: { name: string; type: string; data: Buffer }) {
  const b = 'xYz' + Math.random().toString(16).slice(2)
  const parts: Buffer[] = []
  for (const [k, v] of Object.entries(fields))
    parts.push(Buffer.from(`--${b}\r\nContent-Disposition: form-data; name="${k}"\r\n\r\n${v}\r\n`))
  if (file)
    parts.push(
      Buffer.from(
        `--${b}\r\nContent-Disposition: form-data; name="file"; filename="${file.name}"\r\nContent-Type: ${file.type}\r\n\r\n`,
      ),
      file.data,
      Buffer.from('\r\n'),
    )
  parts.push(Buffer.from(`--${b}--\r\n`))
  return { raw: Buffer.concat(parts), headers: { 'Content-Type': `multipart/form-data; boundary=${b}` } }
}

async function setup(t: TestServer) {
  const token = (await t.login('alice@zavik.test')).tokens.access_token
  const { ws, byName } = await demoIds(t, token)
  const ch = byName('general')
  const post = async (content: string) =>
    (await t.api('POST', `/channels/${ch.id}/messages/`, { token, body: { content, pending_file_count: 1 } })).body.data
  return { token, ws, ch, post }
}

test('an uploaded file is attached to its message, listed, downloaded and announced', async () => {
  const t = await startTestServer()
  const { token, ws, ch, post } = await setup(t)
  const bob = (await t.login('bob@zavik.test')).tokens.access_token
  const sock = await joinSocket(t.srv, '/ws', 'chat:lobby', bob)
  sock.channel.push('subscribe', { channel_id: ch.id })
  await new Promise((r) => setTimeout(r, 100))

  const msg = await post('')
  const bytes = Buffer.from(Array.from({ length: 70000 }, (_, i) => (i * 31) & 0xff))
  const up = await t.api('POST', '/files/upload', {
    token,
    ...form(
      { workspace_id: ws.id, channel_id: ch.id, message_id: msg.id },
      { name: '../q3 report.pdf', type: 'application/pdf', data: bytes },
    ),
  })
  assert.equal(up.status, 200, JSON.stringify(up.body))
  const file = up.body.data
  assert.equal(file.file_name, 'q3 report.pdf')
  assert.equal(file.file_size, bytes.length)
  assert.equal(file.mime_type, 'application/pdf')
  assert.equal(file.message_id, msg.id)
  assert.ok(file.url.startsWith(t.srv.origin + '/uploads/'), file.url)

  const update = await waitFor(() => sock.events.find((e) => e.event === 'message.update'), 3000, 'message.update')
  assert.equal(update.payload.data.files[0].id, file.id)

  const list = await t.api('GET', `/channels/${ch.id}/files?limit=20&offset=0`, { token })
  assert.deepEqual(Object.keys(list.body), ['results', 'count'], 'the list is not an envelope')
  assert.equal(list.body.count, 1)
  assert.equal(list.body.results[0].id, file.id)
  assert.equal((await t.api('GET', `/channels/${ch.id}/files?limit=20&offset=0&type=image`, { token })).body.count, 0)

  const dl = await t.api('GET', `/files/${file.id}/download`, { token })
  assert.equal(dl.status, 200)
  assert.equal(dl.headers.get('content-type'), 'application/pdf')
  assert.match(dl.headers.get('content-disposition')!, /^attachment; filename\*=UTF-8''q3%20report\.pdf$/)
  const raw = await fetch(`${t.srv.apiBase}/files/${file.id}/download`, {
    headers: { Authorization: `Bearer ${token}` },
  })
  assert.deepEqual(Buffer.from(await raw.arrayBuffer()), bytes)
  assert.equal((await t.api('GET', `/files/${file.id}/download`, {})).status, 401)

  const served = await fetch(file.url)
  assert.equal(served.headers.get('content-disposition'), 'attachment', 'not an image: never rendered on our origin')
  assert.deepEqual(Buffer.from(await served.arrayBuffer()), bytes)
})

test('pre-signed addresses work without a token until they expire, and only as signed', async () => {
  const t = await startTestServer()
  const { token, ws, ch, post } = await setup(t)
  const msg = await post('signed')
  const data = Buffer.from('hello signed world')
  const file = (
    await t.api('POST', '/files/upload', {
      token,
      ...form(
        { workspace_id: ws.id, channel_id: ch.id, message_id: msg.id },
        { name: 'a.txt', type: 'text/plain', data },
      ),
    })
  ).body.data
  const signed = (await t.api('GET', `/files/${file.id}/presigned-url`, { token })).body.data as string
  assert.ok(signed.startsWith(`${t.srv.origin}/files/signed/${file.id}?expires=`), signed)
  const ok = await fetch(signed)
  assert.equal(ok.status, 200)
  assert.equal(await ok.text(), 'hello signed world')

  const u = new URL(signed)
  const expires = Number(u.searchParams.get('expires'))
  const later = serveSignedFile(t.srv.app, u.pathname, u.searchParams, (expires + 1) * 1000)
  assert.equal(later?.status, 403)
  assert.equal(String(later?.body), 'link expired\n')
  const inTime = serveSignedFile(t.srv.app, u.pathname, u.searchParams, (expires - PRESIGN_TTL_S + 1) * 1000)
  assert.equal(inTime?.status, 200)
  for (const bad of [
    signed.replace(/expires=\d+/, `expires=${expires + 3600}`),
    signed.replace(/signature=./, 'signature=0'),
    signed.replace(/&signature=.*/, ''),
  ])
    assert.equal((await fetch(bad)).status, 403, bad)
})

test('uploads are refused for other messages, other channels and malformed forms', async () => {
  const t = await startTestServer()
  const { token, ws, ch, post } = await setup(t)
  const bob = (await t.login('bob@zavik.test')).tokens.access_token
  const msg = await post('mine')
  const file = { name: 'x.bin', type: 'application/octet-stream', data: Buffer.from('x') }
  const cases: [string, string, ReturnType<typeof form>, number][] = [
    ['someone else’s message', bob, form({ workspace_id: ws.id, channel_id: ch.id, message_id: msg.id }, file), 403],
    ['unknown message', token, form({ workspace_id: ws.id, channel_id: ch.id, message_id: 'nope' }, file), 404],
    ['unknown channel', token, form({ workspace_id: ws.id, channel_id: 'nope', message_id: msg.id }, file), 404],
    ['other workspace', token, form({ workspace_id: 'w-x', channel_id: ch.id, message_id: msg.id }, file), 400],
    ['no file part', token, form({ workspace_id: ws.id, channel_id: ch.id, message_id: msg.id }), 400],
    ['not multipart', token, { raw: Buffer.from('{}'), headers: { 'Content-Type': 'application/json' } }, 400],
  ]
  for (const [name, who, body, status] of cases) {
    const r = await t.api('POST', '/files/upload', { token: who, ...body })
    assert.equal(r.status, status, `${name}: ${JSON.stringify(r.body)}`)
    assert.equal(r.body.success, false, name)
  }
  const files = (await t.api('GET', `/channels/${ch.id}/files?limit=20&offset=0`, { token })).body
  assert.equal(files.count, 0)
})

test('links are gathered from messages, newest first, paged', async () => {
  const t = await startTestServer()
  const { token, ch, post } = await setup(t)
  await post('see https://one.example/a, and https://two.example/b?x=1.')
  await post('again https://one.example/a and https://one.example/a')
  const all = (await t.api('GET', `/channels/${ch.id}/links?limit=20&offset=0`, { token })).body
  assert.ok(all.count >= 3)
  assert.deepEqual(
    all.results.slice(0, 3).map((l: any) => l.url),
    ['https://one.example/a', 'https://one.example/a', 'https://two.example/b?x=1'],
  )
  assert.equal(all.results[0].site_name, 'one.example')
  const second = (await t.api('GET', `/channels/${ch.id}/links?limit=1&offset=1`, { token })).body
  assert.equal(second.results.length, 1)
  assert.equal(second.results[0].url, 'https://one.example/a')
})

test('with a data file, uploads are kept on disk beside it and survive a restart', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'zv-files-test-'))
  try {
    const dataFile = join(dir, 'state.json')
    const t = await startTestServer({ dataFile })
    const { token, ws, ch, post } = await setup(t)
    const msg = await post('kept')
    const data = Buffer.from('kept on disk')
    const file = (
      await t.api('POST', '/files/upload', {
        token,
        ...form(
          { workspace_id: ws.id, channel_id: ch.id, message_id: msg.id },
          { name: 'k.txt', type: 'text/plain', data },
        ),
      })
    ).body.data
    assert.equal(readdirSync(join(dir, 'state.json.uploads')).length, 1)
    await t.srv.close()
    const again = await startTestServer({ dataFile })
    const tok = (await again.login('alice@zavik.test')).tokens.access_token
    const r = await fetch(`${again.srv.apiBase}/files/${file.id}/download`, {
      headers: { Authorization: `Bearer ${tok}` },
    })
    assert.equal(await r.text(), 'kept on disk')
    await again.srv.close()
    assert.ok(existsSync(join(dir, 'state.json.uploads')), 'closing keeps the data file’s uploads')
  } finally {
    rmSync(dir, { recursive: true, force: true })
  }
})
