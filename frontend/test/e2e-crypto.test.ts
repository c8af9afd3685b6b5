import { describe, expect, it } from 'vitest'
import {
  decryptText,
  encryptText,
  exportPublicKey,
  fromBase64,
  generateDeviceKeys,
  generateSessionKey,
  importSessionKey,
  toBase64,
  unwrapSessionKey,
  wrapSessionKey,
} from '../src/lib/e2e/crypto'

// Fixed vectors made with an independent implementation (OpenSSL through node:crypto): two P-256
// keys, the session key 00112233…eeff, the nonce 000102…0b.
const A = {
  kty: 'EC',
  crv: 'P-256',
  d: 'ERERERERERERERERERERERERERERERERERERERERERE',
  x: 'AhfmF_C2RDkoJ4-WmZ5pojpPLBUr321s32bluAKC1O0',
  y: 'GUp968uXcS0t2jyoWqh2Wlb0X8dYWZZS8ol8ZTBuV5Q',
}
const B = {
  kty: 'EC',
  crv: 'P-256',
  d: 'IiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiI',
  x: '1lqTl3yqPRsIGFL_V6eeRl8WYFdzBLrq1QXdOkhYnPM',
  y: 'UBheiVNy32Ih6joTdVfkc_3bZ1XwW9UHw8Uz_OnJEoU',
}
const PUB_A = 'BAIX5hfwtkQ5KCePlpmeaaI6TywVK99tbN9m5bgCgtTtGUp968uXcS0t2jyoWqh2Wlb0X8dYWZZS8ol8ZTBuV5Q='
const PUB_B = 'BNZak5d8qj0bCBhS/1ennkZfFmBXcwS66tUF3TpIWJzzUBheiVNy32Ih6joTdVfkc/3bZ1XwW9UHw8Uz/OnJEoU='
const SESSION = '00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff'
const NONCE = new Uint8Array([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11])
const WRAPPED_A_FOR_B = 'AAECAwQFBgcICQoL6WcfSC4RAHV0RuZPFfjviQDdtcn9eNyX52Bgl+dh9VkyQS2KpUx1CvpDGMxUwKod'
const TEXT = 'héllo, Bob 🔐'
const MESSAGE = 'AAECAwQFBgcICQoLftscWiwm4ZaLVA3cwUrwv+OCX1AWXqMBahKSBt+RT/k='

const hex = (h: string) => new Uint8Array(h.match(/../g)!.map((b) => parseInt(b, 16)))
const priv = (jwk: JsonWebKey) =>
  crypto.subtle.importKey('jwk', jwk, { name: 'ECDH', namedCurve: 'P-256' }, false, ['deriveKey'])

/** Flips one bit of the byte at `i` (negative counts from the end) of a base64 text. */
function flip(b64: string, i: number): string {
  const bytes = fromBase64(b64)
  bytes[(i + bytes.length) % bytes.length]! ^= 1
  return toBase64(bytes)
}

describe('e2e crypto against fixed vectors', () => {
  it('wraps a session key exactly as the vector, and either side unwraps it', async () => {
    const session = await importSessionKey(hex(SESSION), 1)
    expect(await wrapSessionKey(session, await priv(A), PUB_B, NONCE)).toBe(WRAPPED_A_FOR_B)
    // The ECDH secret is the same seen from B, with A as the wrapper.
    const back = await unwrapSessionKey(WRAPPED_A_FOR_B, await priv(B), PUB_A, 1)
    expect(Buffer.from(back.raw).toString('hex')).toBe(SESSION)
    expect(back.version).toBe(1)
  })

  it('encrypts a message exactly as the vector and decrypts it', async () => {
    const session = await importSessionKey(hex(SESSION), 1)
    expect(await encryptText(session, TEXT, NONCE)).toBe(MESSAGE)
    expect(await decryptText(session, MESSAGE)).toBe(TEXT)
  })

  it.each([
    ['a changed nonce', 0],
    ['a changed ciphertext byte', 12],
    ['a changed tag', -1],
  ])('refuses %s', async (_what, at) => {
    const session = await importSessionKey(hex(SESSION), 1)
    await expect(decryptText(session, flip(MESSAGE, at))).rejects.toThrow()
    await expect(unwrapSessionKey(flip(WRAPPED_A_FOR_B, at), await priv(B), PUB_A, 1)).rejects.toThrow()
  })

  it('refuses a wrong key, a wrong wrapper, a cut text and non-base64', async () => {
    const other = await generateSessionKey(2)
    await expect(decryptText(other, MESSAGE)).rejects.toThrow()
    // Unwrapping as if C had wrapped it: another shared secret.
    const c = await generateDeviceKeys()
    await expect(
      unwrapSessionKey(WRAPPED_A_FOR_B, await priv(B), await exportPublicKey(c.publicKey), 1),
    ).rejects.toThrow()
    const session = await importSessionKey(hex(SESSION), 1)
    await expect(decryptText(session, toBase64(fromBase64(MESSAGE).subarray(0, 20)))).rejects.toThrow(/too short/)
    await expect(decryptText(session, 'not base64!')).rejects.toThrow(/base64/)
  })

  it('fresh keys: a random nonce each time, a non-extractable private key, a 65-byte public key', async () => {
    const pair = await generateDeviceKeys()
    expect(pair.privateKey.extractable).toBe(false)
    await expect(crypto.subtle.exportKey('jwk', pair.privateKey)).rejects.toThrow()
    const pub = fromBase64(await exportPublicKey(pair.publicKey))
    expect([pub.length, pub[0]]).toEqual([65, 4])
    const s = await generateSessionKey(1)
    const one = await encryptText(s, 'same')
    const two = await encryptText(s, 'same')
    expect(one).not.toBe(two)
    expect(fromBase64(one).length).toBe(12 + 4 + 16)
    // Round trip between two fresh devices.
    const peer = await generateDeviceKeys()
    const w = await wrapSessionKey(s, pair.privateKey, await exportPublicKey(peer.publicKey))
    const got = await unwrapSessionKey(w, peer.privateKey, await exportPublicKey(pair.publicKey), 1)
    expect(await decryptText(got, one)).toBe('same')
  })
})
