import assert from 'node:assert/strict'
import { webcrypto } from 'node:crypto'
import { test } from 'node:test'
import { MAX_DEVICES } from '../src/encryption.ts'
import { demoIds, joinSocket, startTestServer, waitFor, type TestServer } from './helpers.ts'

const subtle = webcrypto.subtle

async function publicKey(): Promise<string> {
  const pair = await subtle.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, true, ['deriveKey'])
  return Buffer.from(await subtle.exportKey('raw', pair.publicKey)).toString('base64')
}

/** A wrapped key of the right size (the server cannot tell it from a real one, nor should it). */
const wrapped = (fill: number) => Buffer.alloc(60, fill).toString('base64')

async function setup() {
  const t = await startTestServer()
  const alice = await t.login('alice@zavik.test')
  const bob = await t.login('bob@zavik.test')
  const carol = await t.login('carol@zavik.test')
  const a = alice.tokens.access_token as string
  const b = bob.tokens.access_token as string
  const { ws } = await demoIds(t, a)
  const dm = (await t.api('POST', `/workspaces/${ws.id}/dms/`, { token: a, body: { user_ids: [bob.user.id] } })).body
    .data
  return { t, alice, bob, carol, a, b, c: carol.tokens.access_token as string, dm }
}

async function register(t: TestServer, token: string, name = 'zv_ Desktop — Linux') {
  const r = await t.api('POST', '/encryption/devices', {
    token,
    body: { device_name: name, device_type: 'desktop', public_key: await publicKey() },
  })
  assert.equal(r.status, 200, JSON.stringify(r.body))
  return r.body.data
}

const withDevice = (token: string, device: string) => ({ token, headers: { 'X-Device-ID': device } })

test('devices: registered, listed for their owner and for others, refused when malformed or over the limit', async () => {
  const { t, alice, a, b, c } = await setup()
  const d1 = await register(t, a)
  assert.equal(d1.device_id, d1.id)
  assert.equal(d1.is_revoked, false)

  for (const [body, word] of [
    [{ device_name: 'x', device_type: 'desktop', public_key: 'AAAA' }, 'public_key'],
    [{ device_name: 'x', device_type: 'desktop', public_key: Buffer.alloc(65, 4).toString('base64') }, 'public_key'],
    [{ device_name: 'x', device_type: 'toaster', public_key: await publicKey() }, 'device_type'],
    [{ device_type: 'desktop', public_key: await publicKey() }, 'device_name'],
  ] as const) {
    const r = await t.api('POST', '/encryption/devices', { token: a, body })
    assert.equal(r.status, 400)
    assert.match(r.body.error.message, new RegExp(word))
  }

  const others = (await t.api('GET', `/encryption/devices/user/${alice.user.id}`, { token: b })).body.data
  assert.deepEqual(
    others.map((d: any) => [d.id, d.public_key]),
    [[d1.id, d1.public_key]],
  )
  assert.equal((await t.api('GET', '/encryption/devices/user/nobody', { token: c })).status, 404)

  for (let i = 1; i < MAX_DEVICES; i++) await register(t, a, `device ${i}`)
  const over = await t.api('POST', '/encryption/devices', {
    token: a,
    body: { device_name: 'one too many', device_type: 'web', public_key: await publicKey() },
  })
  assert.equal(over.status, 400)
  assert.match(over.body.error.message, /maximum/)
  assert.match(over.body.error.message, /device/)

  // Revoking one makes room; the list keeps it, marked.
  assert.equal((await t.api('DELETE', `/encryption/devices/${d1.id}`, { token: a })).status, 200)
  assert.equal((await t.api('DELETE', `/encryption/devices/${d1.id}`, { token: b })).status, 404)
  await register(t, a, 'after revoking')
  const mine = (await t.api('GET', '/encryption/devices', { token: a })).body.data
  assert.equal(mine.length, MAX_DEVICES + 1)
  assert.equal(mine.find((d: any) => d.id === d1.id).is_revoked, true)
  assert.ok(
    !(await t.api('GET', `/encryption/devices/user/${alice.user.id}`, { token: b })).body.data.some(
      (d: any) => d.id === d1.id,
    ),
  )
})

test('session keys: stored per device and version, made once, shared on by a holder, never to outsiders', async () => {
  const { t, carol, a, b, c, dm } = await setup()
  const da = await register(t, a)
  const db = await register(t, b)
  const dc = await register(t, c)

  // Before any key, the DM has none for anyone.
  assert.equal((await t.api('GET', `/encryption/dms/${dm.id}/session-key`, withDevice(a, da.id))).status, 404)

  const store = (token: string, device: string, keys: unknown, key_version: number) =>
    t.api('POST', `/encryption/dms/${dm.id}/session-key`, { ...withDevice(token, device), body: { keys, key_version } })

  // Alice makes version 1 for both devices; a device outside the DM is left out.
  const first = await store(
    a,
    da.id,
    [
      { device_id: da.id, encrypted_session_key: wrapped(1) },
      { device_id: db.id, encrypted_session_key: wrapped(2) },
      { device_id: dc.id, encrypted_session_key: wrapped(3) },
    ],
    1,
  )
  assert.equal(first.status, 200)
  assert.deepEqual(first.body.data, { stored: 2, key_version: 1 })

  const atBob = (await t.api('GET', `/encryption/dms/${dm.id}/session-key`, withDevice(b, db.id))).body.data
  assert.deepEqual(
    [atBob.encrypted_session_key, atBob.key_version, atBob.wrapped_by_public_key],
    [wrapped(2), 1, da.public_key],
  )

  // Bob, racing to make version 1 himself after Alice did, replaces nothing: his copy stays Alice's key.
  const race = await store(b, db.id, [{ device_id: db.id, encrypted_session_key: wrapped(9) }], 1)
  assert.deepEqual(race.body.data, { stored: 0, key_version: 1 })
  const still = (await t.api('GET', `/encryption/dms/${dm.id}/session-key`, withDevice(b, db.id))).body.data
  assert.equal(still.encrypted_session_key, wrapped(2))
  // A version may not skip ahead.
  assert.equal((await store(a, da.id, [{ device_id: da.id, encrypted_session_key: wrapped(4) }], 3)).status, 400)

  // Bob's new device gets the key from Bob's first one, which holds it; the first copy stays.
  const db2 = await register(t, b, 'second')
  assert.equal(
    (await store(b, db2.id, [{ device_id: db2.id, encrypted_session_key: wrapped(7) }], 1)).status,
    409,
    'a device without the key cannot hand it out',
  )
  const shared = await store(b, db.id, [{ device_id: db2.id, encrypted_session_key: wrapped(5) }], 1)
  assert.deepEqual(shared.body.data, { stored: 1, key_version: 1 })
  const again = await store(a, da.id, [{ device_id: db2.id, encrypted_session_key: wrapped(6) }], 1)
  assert.deepEqual(again.body.data, { stored: 0, key_version: 1 })
  const atBob2 = (await t.api('GET', `/encryption/dms/${dm.id}/session-key`, withDevice(b, db2.id))).body.data
  assert.deepEqual([atBob2.encrypted_session_key, atBob2.wrapped_by_public_key], [wrapped(5), db.public_key])

  // Version 2 after a re-key; version 1 can still be asked for by number.
  await store(a, da.id, [{ device_id: da.id, encrypted_session_key: wrapped(8) }], 2)
  const newest = (await t.api('GET', `/encryption/dms/${dm.id}/session-key`, withDevice(a, da.id))).body.data
  assert.equal(newest.key_version, 2)
  const v1 = (await t.api('GET', `/encryption/dms/${dm.id}/session-key?key_version=1`, withDevice(a, da.id))).body.data
  assert.equal(v1.encrypted_session_key, wrapped(1))

  // Outsiders, foreign or missing device ids and malformed envelopes are refused.
  assert.equal((await t.api('GET', `/encryption/dms/${dm.id}/session-key`, withDevice(c, dc.id))).status, 404)
  assert.equal((await t.api('GET', `/encryption/dms/${dm.id}/session-key`, withDevice(a, db.id))).status, 403)
  assert.equal((await t.api('GET', `/encryption/dms/${dm.id}/session-key`, { token: a })).status, 400)
  for (const keys of [{}, [{ device_id: db.id }], [{ device_id: db.id, encrypted_session_key: 'c2hvcnQ=' }]]) {
    assert.equal((await store(a, da.id, keys, 2)).status, 400, JSON.stringify(keys))
  }
  assert.ok(carol)
})

test('device events: a new device is announced to DM partners; a revoked one loses its keys and names the DMs', async () => {
  const { t, alice, bob, a, b, dm } = await setup()
  const da = await register(t, a)
  const db = await register(t, b)
  await t.api('POST', `/encryption/dms/${dm.id}/session-key`, {
    ...withDevice(a, da.id),
    body: {
      keys: [
        { device_id: da.id, encrypted_session_key: wrapped(1) },
        { device_id: db.id, encrypted_session_key: wrapped(2) },
      ],
      key_version: 1,
    },
  })
  const atAlice = await joinSocket(t.srv, '/ws', 'chat:lobby', a)

  const db2 = await register(t, b, 'phone')
  const added = await waitFor(() => atAlice.events.find((e) => e.event === 'device.new'), 2000, 'device.new')
  assert.deepEqual(added.payload.data, { device_id: db2.id, public_key: db2.public_key, user_id: bob.user.id })

  assert.equal((await t.api('DELETE', `/encryption/devices/${db.id}`, { token: b })).status, 200)
  const revoked = await waitFor(() => atAlice.events.find((e) => e.event === 'device.revoked'), 2000, 'device.revoked')
  assert.deepEqual(revoked.payload.data.affected_dm_ids, [dm.id])
  assert.equal((await t.api('GET', `/encryption/dms/${dm.id}/session-key`, withDevice(b, db.id))).status, 403)
  assert.ok(alice)
})

test('an encrypted DM message is kept as the ciphertext sent, and only DMs may be encrypted', async () => {
  const { t, a, dm } = await setup()
  const cipher = Buffer.alloc(40, 7).toString('base64')
  const sent = await t.api('POST', `/dms/${dm.id}/messages`, {
    token: a,
    body: { content: cipher, encrypted: true, key_version: 1 },
  })
  assert.equal(sent.status, 200)
  const kept = t.srv.app.store.message(sent.body.data.id)!
  assert.deepEqual([kept.content, kept.encrypted, kept.key_version], [cipher, true, 1])
  const { byName } = await demoIds(t, a)
  const plain = await t.api('POST', `/channels/${byName('general').id}/messages/`, {
    token: a,
    body: { content: cipher, encrypted: true, key_version: 1 },
  })
  assert.equal(plain.status, 400)
})
