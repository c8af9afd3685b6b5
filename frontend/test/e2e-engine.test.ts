import { beforeEach, describe, expect, it } from 'vitest'
import { DEVICE_ID_KEY, E2EEngine } from '../src/lib/e2e/engine'
import { memoryKeyStore } from '../src/lib/e2e/keystore'
import { UNREADABLE, revealMessage } from '../src/lib/e2e/messages'
import { chatMessage, memoryStore } from './helpers'
import { Platform } from './e2e-platform'

let p: Platform
beforeEach(() => {
  p = new Platform()
  p.members.set('dm1', ['alice', 'bob'])
})

async function device(user: string, local = memoryStore(), keys = memoryKeyStore()) {
  const e = new E2EEngine(p.api(user), keys, local)
  await e.start(user, 'zavik Desktop — Linux')
  return { e, local, keys }
}

describe('the device at start', () => {
  it('registers once and keeps its key pair (non-extractable) and id across starts', async () => {
    const a = await device('alice')
    const id = a.e.device!.id
    expect(a.local.getItem(DEVICE_ID_KEY)).toBe(id)
    expect(a.keys.records.get('alice')!.privateKey.extractable).toBe(false)
    const again = new E2EEngine(p.api('alice'), a.keys, a.local)
    await again.start('alice', 'x')
    expect(again.device!.id).toBe(id)
    expect(p.calls.filter((c) => c.endsWith('RegisterDevice'))).toHaveLength(1)
  })

  it('revokes a device whose private key is lost, and forgets one revoked elsewhere; both register anew', async () => {
    const a = await device('alice')
    const first = a.e.device!.id
    a.keys.records.clear()
    const lost = new E2EEngine(p.api('alice'), a.keys, a.local)
    await lost.start('alice', 'x')
    expect(p.calls).toContain(`alice:RevokeDevice ${first}`)
    expect(lost.device!.id).not.toBe(first)

    await p.api('alice').RevokeDevice(lost.device!.id)
    const revoked = new E2EEngine(p.api('alice'), a.keys, a.local)
    await revoked.start('alice', 'x')
    expect(revoked.device!.id).not.toBe(lost.device!.id)
    expect(a.local.getItem(DEVICE_ID_KEY)).toBe(revoked.device!.id)
  })

  it('at the device limit keeps the two newest devices, revokes the rest and registers once more', async () => {
    p.limit = 4
    for (let i = 0; i < 4; i++) await device('alice')
    const before = p.devices.map((d) => d.id)
    const fresh = await device('alice')
    const active = p.devices.filter((d) => !d.is_revoked).map((d) => d.id)
    expect(active).toEqual([before[2], before[3], fresh.e.device!.id])
  })
})

describe('session keys and messages', () => {
  it('a DM key made by one side reads on the other; a new device of Bob gets it from Alice', async () => {
    const a = await device('alice')
    const b = await device('bob')
    const sent = await a.e.encrypt('dm1', ['alice', 'bob'], 'hi Bob')
    expect(sent.version).toBe(1)
    expect(sent.content).not.toContain('hi')
    expect(await b.e.decrypt('dm1', sent.content, 1)).toBe('hi Bob')
    // Bob answers with the same key, not a second one.
    const back = await b.e.encrypt('dm1', ['alice', 'bob'], 'hi Alice')
    expect(back.version).toBe(1)
    expect(await a.e.decrypt('dm1', back.content, 1)).toBe('hi Alice')

    const b2 = await device('bob')
    await expect(b2.e.decrypt('dm1', sent.content, 1)).rejects.toThrow(/no key/)
    // The device.new flow on Alice's side: every key she holds, wrapped for the new device.
    expect(await a.e.shareWith(b2.e.device!.id, b2.e.device!.publicKey, ['dm1'])).toBe(1)
    const fresh = new E2EEngine(p.api('bob'), b2.keys, b2.local)
    await fresh.start('bob', 'x')
    expect(await fresh.decrypt('dm1', sent.content, 1)).toBe('hi Bob')
    // A device that holds nothing for the DM cannot send into it either.
    const b3 = await device('bob')
    await expect(b3.e.encrypt('dm1', ['alice', 'bob'], 'x')).rejects.toThrow(/not received the key/)
  })

  it('a wrong key version or a changed text shows as unreadable, never as ciphertext', async () => {
    const a = await device('alice')
    const b = await device('bob')
    const sent = await a.e.encrypt('dm1', ['alice', 'bob'], 'secret')
    const decrypt = (dm: string, c: string, v: number) => b.e.decrypt(dm, c, v)
    const msg = chatMessage({ channel_id: 'dm1', content: sent.content, encrypted: true, key_version: 1 })
    expect((await revealMessage(msg, decrypt)).content).toBe('secret')
    for (const bad of [
      { ...msg, key_version: 2 },
      { ...msg, content: sent.content.slice(0, -4) + 'AAAA' },
    ]) {
      const shown = await revealMessage(bad, decrypt)
      expect([shown.content, shown.e2e_unreadable]).toEqual([UNREADABLE, true])
    }
  })

  it('a re-key after a revocation makes version 2; the revoked device holds none of it; a racing re-key adopts it', async () => {
    const a = await device('alice')
    const b = await device('bob')
    const b2 = await device('bob')
    const first = await a.e.encrypt('dm1', ['alice', 'bob'], 'v1')
    expect(await b.e.decrypt('dm1', first.content, 1)).toBe('v1')
    await p.api('bob').RevokeDevice(b2.e.device!.id)
    const k = await a.e.rekey('dm1', ['alice', 'bob'])
    expect(k?.version).toBe(2)
    // Bob, holding version 1 only, re-keys on the same event: the platform keeps Alice's version 2.
    const race = await b.e.rekey('dm1', ['alice', 'bob'])
    expect(race?.version).toBe(2)
    expect(Buffer.from(race!.raw).equals(Buffer.from(k!.raw))).toBe(true)
    const next = await a.e.encrypt('dm1', ['alice', 'bob'], 'after')
    expect(next.version).toBe(2)
    expect(await b.e.decrypt('dm1', next.content, 2)).toBe('after')
    expect(p.keys.some((x) => x.device === b2.e.device!.id)).toBe(false)

    // After a restart Bob holds nothing; the history from before the re-key still reads where the
    // platform hands out older versions, and honestly does not where it only gives the newest.
    const again = new E2EEngine(p.api('bob'), b.keys, b.local)
    await again.start('bob', 'x')
    expect(await again.decrypt('dm1', first.content, 1)).toBe('v1')
    const { GetDMSessionKeyVersion: _older, ...newestOnly } = p.api('bob')
    const plain = new E2EEngine(newestOnly, b.keys, b.local)
    await plain.start('bob', 'x')
    await expect(plain.decrypt('dm1', first.content, 1)).rejects.toThrow(/no key of version 1/)
    expect(await plain.decrypt('dm1', next.content, 2)).toBe('after')
  })
})
