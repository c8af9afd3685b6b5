// The cryptography of encrypted DMs, on the Web Crypto API only. Device keys are ECDH P-256 pairs; a
// DM's session key is a random AES-256-GCM key, wrapped for each device with an AES-256-GCM key taken
// straight from the ECDH shared secret of the two devices. Wrapped keys and message texts travel as
// base64 of a 12-byte nonce followed by the ciphertext with its 16-byte tag.

const NONCE_BYTES = 12
const TAG_BYTES = 16
const SESSION_KEY_BYTES = 32

/** Bytes in an ordinary (not shared) buffer, as Web Crypto takes them. */
export type Bytes = Uint8Array<ArrayBuffer>

function subtle(): SubtleCrypto {
  const s = globalThis.crypto?.subtle
  if (!s) throw new Error('This window offers no Web Crypto; encrypted messages are unavailable')
  return s
}

export function toBase64(bytes: Uint8Array): string {
  let s = ''
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000))
  return btoa(s)
}

export function fromBase64(text: string): Bytes {
  if (!/^[A-Za-z0-9+/]*={0,2}$/.test(text) || text.length % 4 !== 0) throw new Error('not base64')
  const s = atob(text)
  const out = new Uint8Array(s.length)
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i)
  return out
}

/** A new device key pair; the private key can derive keys but never be exported. */
export async function generateDeviceKeys(): Promise<CryptoKeyPair> {
  return (await subtle().generateKey({ name: 'ECDH', namedCurve: 'P-256' }, false, ['deriveKey'])) as CryptoKeyPair
}

/** Base64 of the raw uncompressed point of a public key. */
export async function exportPublicKey(key: CryptoKey): Promise<string> {
  return toBase64(new Uint8Array(await subtle().exportKey('raw', key)))
}

export async function importPublicKey(b64: string): Promise<CryptoKey> {
  const raw = fromBase64(b64)
  if (raw.length !== 65 || raw[0] !== 0x04) throw new Error('not a P-256 public key')
  return subtle().importKey('raw', raw, { name: 'ECDH', namedCurve: 'P-256' }, false, [])
}

/** The AES-GCM key two devices share: the ECDH secret itself, with no further derivation. */
async function pairKey(privateKey: CryptoKey, publicKeyB64: string): Promise<CryptoKey> {
  return subtle().deriveKey(
    { name: 'ECDH', public: await importPublicKey(publicKeyB64) },
    privateKey,
    { name: 'AES-GCM', length: 256 },
    false,
    ['encrypt', 'decrypt'],
  )
}

async function seal(key: CryptoKey, plain: Bytes, nonce?: Bytes): Promise<string> {
  const iv = nonce ?? globalThis.crypto.getRandomValues(new Uint8Array(NONCE_BYTES))
  const ct = new Uint8Array(await subtle().encrypt({ name: 'AES-GCM', iv }, key, plain))
  const out = new Uint8Array(iv.length + ct.length)
  out.set(iv)
  out.set(ct, iv.length)
  return toBase64(out)
}

/** Opens nonce + ciphertext + tag; a wrong key or any changed byte is refused. */
async function open(key: CryptoKey, b64: string): Promise<Bytes> {
  const all = fromBase64(b64)
  if (all.length < NONCE_BYTES + TAG_BYTES) throw new Error('ciphertext too short')
  const iv = all.subarray(0, NONCE_BYTES)
  return new Uint8Array(await subtle().decrypt({ name: 'AES-GCM', iv }, key, all.subarray(NONCE_BYTES)))
}

/** A session key as held in memory: usable for messages, and its raw bytes for wrapping. */
export interface SessionKey {
  version: number
  key: CryptoKey
  raw: Bytes
}

export async function importSessionKey(raw: Bytes, version: number): Promise<SessionKey> {
  if (raw.length !== SESSION_KEY_BYTES) throw new Error('a session key has 32 bytes')
  const key = await subtle().importKey('raw', raw, { name: 'AES-GCM' }, false, ['encrypt', 'decrypt'])
  return { version, key, raw }
}

export async function generateSessionKey(version: number): Promise<SessionKey> {
  return importSessionKey(globalThis.crypto.getRandomValues(new Uint8Array(SESSION_KEY_BYTES)), version)
}

/** The session key wrapped for the device whose public key is given. */
export async function wrapSessionKey(
  session: SessionKey,
  myPrivateKey: CryptoKey,
  theirPublicKey: string,
  nonce?: Bytes,
): Promise<string> {
  return seal(await pairKey(myPrivateKey, theirPublicKey), session.raw, nonce)
}

/** Unwraps a session key that the device with `wrapperPublicKey` wrapped for this device. */
export async function unwrapSessionKey(
  wrapped: string,
  myPrivateKey: CryptoKey,
  wrapperPublicKey: string,
  version: number,
): Promise<SessionKey> {
  const raw = await open(await pairKey(myPrivateKey, wrapperPublicKey), wrapped)
  return importSessionKey(raw, version)
}

export async function encryptText(session: SessionKey, text: string, nonce?: Bytes): Promise<string> {
  return seal(session.key, new TextEncoder().encode(text), nonce)
}

export async function decryptText(session: SessionKey, b64: string): Promise<string> {
  return new TextDecoder('utf-8', { fatal: true }).decode(await open(session.key, b64))
}
