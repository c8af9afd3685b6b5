// Devices and the wrapped session keys of encrypted direct messages. The server keeps public keys and
// keys wrapped for one device each; it never holds a private key, a session key or a plaintext.
import { createPublicKey } from 'node:crypto'
import type { App } from './app.ts'
import { ApiError, badRequest, forbidden, notFound } from './http.ts'
import type { ChannelRec, UserRec } from './store.ts'

export const MAX_DEVICES = 5
export const DEVICE_TYPES = new Set(['desktop', 'mobile', 'web'])
/** 12-byte nonce, the 32-byte key and the 16-byte tag. */
const WRAPPED_KEY_BYTES = 12 + 32 + 16

export interface DeviceRec {
  id: string
  user_id: string
  device_name: string
  device_type: string
  public_key: string
  created: string
  is_revoked: boolean
  revoked_at: string | null
}

export interface WrappedKeyRec {
  dm_id: string
  device_id: string
  key_version: number
  encrypted_session_key: string
  wrapped_by_device_id: string
  wrapped_by_public_key: string
  created: string
}

export interface E2EData {
  devices: DeviceRec[]
  keys: WrappedKeyRec[]
  /** The newest key version of each DM. */
  versions: Record<string, number>
}

export interface Envelope {
  device_id: string
  encrypted_session_key: string
}

/** The encryption state, kept beside the rest of the data (absent in older data files). */
export function e2eData(app: App): E2EData {
  const data = app.store.data as typeof app.store.data & { e2e?: E2EData }
  return (data.e2e ??= { devices: [], keys: [], versions: {} })
}

function strictBase64(s: string): Buffer | null {
  if (!/^[A-Za-z0-9+/]*={0,2}$/.test(s) || s.length % 4 !== 0) return null
  return Buffer.from(s, 'base64')
}

/** A raw uncompressed P-256 point in base64, checked to lie on the curve. */
export function validPublicKey(b64: string): boolean {
  const raw = strictBase64(b64)
  if (!raw || raw.length !== 65 || raw[0] !== 0x04) return false
  try {
    createPublicKey({
      key: {
        kty: 'EC',
        crv: 'P-256',
        x: raw.subarray(1, 33).toString('base64url'),
        y: raw.subarray(33).toString('base64url'),
      },
      format: 'jwk',
    })
    return true
  } catch {
    return false
  }
}

export function deviceView(d: DeviceRec) {
  return {
    id: d.id,
    device_id: d.id,
    user_id: d.user_id,
    device_name: d.device_name,
    device_type: d.device_type,
    public_key: d.public_key,
    created: d.created,
    is_revoked: d.is_revoked,
  }
}

export function activeDevices(app: App, userId: string): DeviceRec[] {
  return e2eData(app).devices.filter((d) => d.user_id === userId && !d.is_revoked)
}

/** Users who take part in a DM with `userId` (the user included), each with those DMs. */
function dmPartners(app: App, userId: string): Map<string, string[]> {
  const out = new Map<string, string[]>([[userId, []]])
  for (const c of app.store.data.channels) {
    if (c.type !== 'dm' || !app.store.channelMember(c.id, userId)) continue
    for (const m of app.store.channelMembers(c.id)) {
      const list = out.get(m.user_id) ?? []
      list.push(c.id)
      out.set(m.user_id, list)
    }
  }
  return out
}

export function registerDevice(app: App, user: UserRec, name: string, type: string, publicKey: string): DeviceRec {
  if (!DEVICE_TYPES.has(type)) throw badRequest('device_type must be desktop, mobile or web', 'VALIDATION_ERROR')
  if (!validPublicKey(publicKey))
    throw badRequest('public_key must be a base64 raw P-256 public key', 'VALIDATION_ERROR')
  if (activeDevices(app, user.id).length >= MAX_DEVICES) {
    throw new ApiError(
      400,
      'DEVICE_LIMIT',
      `You have reached the maximum number of devices (${MAX_DEVICES}); revoke a device first`,
    )
  }
  const d: DeviceRec = {
    id: app.store.id(),
    user_id: user.id,
    device_name: name,
    device_type: type,
    public_key: publicKey,
    created: app.now(),
    is_revoked: false,
    revoked_at: null,
  }
  e2eData(app).devices.push(d)
  app.store.changed()
  // Everyone who shares a DM with the user (and the user's other devices) can now wrap keys for it.
  const payload = { data: { device_id: d.id, public_key: d.public_key, user_id: user.id } }
  app.realtime.toChatUsers([...dmPartners(app, user.id).keys()], 'device.new', payload)
  return d
}

export function revokeDevice(app: App, user: UserRec, deviceId: string): void {
  const e = e2eData(app)
  const d = e.devices.find((x) => x.id === deviceId && x.user_id === user.id)
  if (!d) throw notFound('Device not found')
  if (d.is_revoked) return
  d.is_revoked = true
  d.revoked_at = app.now()
  const affected = new Set(e.keys.filter((k) => k.device_id === d.id).map((k) => k.dm_id))
  // The revoked device's copies of the session keys go with it.
  e.keys = e.keys.filter((k) => k.device_id !== d.id)
  app.store.changed()
  for (const [uid, dms] of dmPartners(app, user.id)) {
    const mine = dms.filter((id) => affected.has(id))
    if (uid !== user.id && mine.length === 0) continue
    app.realtime.toChatUsers([uid], 'device.revoked', {
      data: { device_id: d.id, user_id: user.id, affected_dm_ids: uid === user.id ? [...affected] : mine },
    })
  }
}

/** The caller's active device named by the X-Device-ID header. */
export function callingDevice(app: App, user: UserRec, header: string | string[] | undefined): DeviceRec {
  const id = typeof header === 'string' ? header.trim() : ''
  if (!id) throw badRequest('X-Device-ID header is required', 'VALIDATION_ERROR')
  const d = e2eData(app).devices.find((x) => x.id === id && x.user_id === user.id)
  if (!d || d.is_revoked) throw forbidden('Unknown or revoked device')
  return d
}

export function storeSessionKeys(
  app: App,
  dm: ChannelRec,
  wrapper: DeviceRec,
  envelopes: Envelope[],
  version: number,
): { stored: number; key_version: number } {
  const e = e2eData(app)
  const current = e.versions[dm.id] ?? 0
  if (version < 1 || version > current + 1) {
    throw badRequest(`key_version must be between 1 and ${current + 1}`, 'VALIDATION_ERROR')
  }
  const holds = (deviceId: string) =>
    e.keys.some((k) => k.dm_id === dm.id && k.device_id === deviceId && k.key_version === version)
  // A version is made once; after that only a device that holds it may share it (with a new device).
  if (version <= current && !holds(wrapper.id)) {
    throw new ApiError(409, 'KEY_VERSION_EXISTS', `Session key version ${version} of this conversation exists already`)
  }
  const participants = new Set(app.store.channelMembers(dm.id).map((m) => m.user_id))
  let stored = 0
  for (const env of envelopes) {
    const target = e.devices.find((d) => d.id === env.device_id)
    // Keys only go to active devices of the DM's people; a device that holds this version keeps its copy.
    if (!target || target.is_revoked || !participants.has(target.user_id) || holds(target.id)) continue
    e.keys.push({
      dm_id: dm.id,
      device_id: target.id,
      key_version: version,
      encrypted_session_key: env.encrypted_session_key,
      wrapped_by_device_id: wrapper.id,
      wrapped_by_public_key: wrapper.public_key,
      created: app.now(),
    })
    stored++
  }
  if (version > current && stored > 0) e.versions[dm.id] = version
  if (stored > 0) app.store.changed()
  return { stored, key_version: e.versions[dm.id] ?? 0 }
}

/** Checks the envelopes of a store request: objects of a device id and a wrapped key of the right size. */
export function parseEnvelopes(v: unknown): Envelope[] {
  if (!Array.isArray(v)) throw badRequest('keys must be a list of key envelopes', 'VALIDATION_ERROR')
  if (v.length > 200) throw badRequest('too many keys', 'VALIDATION_ERROR')
  return v.map((x) => {
    const o = (x ?? {}) as Record<string, unknown>
    const id = o.device_id
    const key = o.encrypted_session_key
    if (typeof id !== 'string' || !id || typeof key !== 'string') {
      throw badRequest('each key needs device_id and encrypted_session_key', 'VALIDATION_ERROR')
    }
    if (strictBase64(key)?.length !== WRAPPED_KEY_BYTES) {
      throw badRequest('encrypted_session_key must be base64 of a nonce, a wrapped key and a tag', 'VALIDATION_ERROR')
    }
    return { device_id: id, encrypted_session_key: key }
  })
}

/** The session key wrapped for `device`: the newest version, or the one asked for. */
export function sessionKeyFor(app: App, dm: ChannelRec, device: DeviceRec, version?: number) {
  const mine = e2eData(app).keys.filter(
    (k) => k.dm_id === dm.id && k.device_id === device.id && (version === undefined || k.key_version === version),
  )
  if (mine.length === 0) throw notFound('No session key for this device')
  const k = mine.reduce((a, b) => (b.key_version > a.key_version ? b : a))
  return {
    device_id: k.device_id,
    key_version: k.key_version,
    encrypted_session_key: k.encrypted_session_key,
    wrapped_by_device_id: k.wrapped_by_device_id,
    wrapped_by_public_key: k.wrapped_by_public_key,
  }
}
