// This device's part in encrypted DMs: its registration, the session keys of its DMs (unwrapped on
// demand and held in memory only), encrypting and decrypting message texts, and handing keys on to
// devices that join. The host only relays; the platform only ever sees public keys and wrapped keys.
import {
  decryptText,
  encryptText,
  exportPublicKey,
  generateDeviceKeys,
  generateSessionKey,
  unwrapSessionKey,
  wrapSessionKey,
  type SessionKey,
} from './crypto'
import type { KeyStore } from './keystore'

/** The host's device and key bindings, with the access token already bound. */
export interface E2EApi {
  RegisterDevice(name: string, type: string, publicKey: string): Promise<unknown>
  GetMyDevices(): Promise<unknown[] | null>
  RevokeDevice(id: string): Promise<void>
  GetUserDevices(userId: string): Promise<unknown[] | null>
  GetDMSessionKey(dmId: string, deviceId: string): Promise<unknown>
  /** An older key version of this device, where the platform keeps them (the binding fetches the newest only). */
  GetDMSessionKeyVersion?(dmId: string, deviceId: string, version: number): Promise<unknown>
  StoreDMSessionKeys(dmId: string, deviceId: string, keys: KeyEnvelope[], version: number): Promise<void>
}

/** Browser-storage keys shared with other windows of the same profile. */
export const DEVICE_ID_KEY = 'dalvo_device_id'
export const DEVICE_NAME_KEY = 'dalvo_device_name'

export interface KeyEnvelope {
  device_id: string
  encrypted_session_key: string
}

export interface DeviceInfo {
  id: string
  device_name: string
  device_type: string
  created: string
  is_revoked: boolean
  public_key: string
}

export interface LocalStore {
  getItem(key: string): string | null
  setItem(key: string, value: string): void
  removeItem(key: string): void
}

export class NoKeyError extends Error {}

const KEEP_ON_LIMIT = 2

function text(v: unknown): string {
  return typeof v === 'string' ? v : ''
}

export function asDevice(v: unknown): DeviceInfo | null {
  if (!v || typeof v !== 'object') return null
  const o = v as Record<string, unknown>
  const id = text(o.id) || text(o.device_id)
  if (!id) return null
  return {
    id,
    device_name: text(o.device_name),
    device_type: text(o.device_type),
    created: text(o.created),
    is_revoked: o.is_revoked === true,
    public_key: text(o.public_key),
  }
}

function messageOf(e: unknown): string {
  return e instanceof Error ? e.message : String(e)
}

export class E2EEngine {
  userId = ''
  device: { id: string; privateKey: CryptoKey; publicKey: string } | null = null
  /** Unwrapped session keys by DM, then by version. Never written anywhere. */
  private sessions = new Map<string, Map<number, SessionKey>>()
  private fetching = new Map<string, Promise<SessionKey | null>>()

  constructor(
    private api: E2EApi,
    private keys: KeyStore,
    private local: LocalStore,
  ) {}

  /** The start-up rules: a lost key revokes its device, a device gone from the platform is forgotten, then registration. */
  async start(userId: string, deviceName: string): Promise<void> {
    this.reset()
    this.userId = userId
    const storedId = this.local.getItem(DEVICE_ID_KEY) ?? ''
    let rec = await this.keys.get(userId)
    if (!rec && storedId) {
      // The id is known but its private key is gone: that device can never read again.
      await this.api.RevokeDevice(storedId).catch(() => undefined)
      this.local.removeItem(DEVICE_ID_KEY)
    }
    if (rec) {
      const mine = ((await this.api.GetMyDevices()) ?? []).map(asDevice)
      const found = mine.find((d) => d?.id === rec!.deviceId)
      if (!found || found.is_revoked) {
        await this.keys.delete(userId)
        this.local.removeItem(DEVICE_ID_KEY)
        rec = undefined
      }
    }
    if (!rec) rec = await this.register(userId, deviceName)
    this.local.setItem(DEVICE_ID_KEY, rec.deviceId)
    this.device = { id: rec.deviceId, privateKey: rec.privateKey, publicKey: rec.publicKey }
  }

  private async register(userId: string, deviceName: string) {
    const pair = await generateDeviceKeys()
    const publicKey = await exportPublicKey(pair.publicKey)
    let reply: unknown
    try {
      reply = await this.api.RegisterDevice(deviceName, 'desktop', publicKey)
    } catch (e) {
      const m = messageOf(e)
      if (!(m.includes('maximum') && m.includes('device'))) throw e
      // Over the platform's limit: keep the two newest devices, revoke the rest, and try once more.
      const mine = ((await this.api.GetMyDevices()) ?? [])
        .map(asDevice)
        .filter((d): d is DeviceInfo => !!d && !d.is_revoked)
        .sort((a, b) => Date.parse(b.created) - Date.parse(a.created))
      for (const d of mine.slice(KEEP_ON_LIMIT)) await this.api.RevokeDevice(d.id).catch(() => undefined)
      reply = await this.api.RegisterDevice(deviceName, 'desktop', publicKey)
    }
    const r = (reply ?? {}) as Record<string, unknown>
    const deviceId = text(r.device_id) || text(r.id)
    if (!deviceId) throw new Error('the platform registered the device without naming it')
    const rec = { userId, deviceId, privateKey: pair.privateKey, publicKey }
    await this.keys.put(rec)
    this.local.setItem(DEVICE_NAME_KEY, deviceName)
    return rec
  }

  reset(): void {
    this.sessions.clear()
    this.fetching.clear()
    this.device = null
    this.userId = ''
  }

  private requireDevice() {
    if (!this.device) throw new NoKeyError('Encryption is not set up on this device')
    return this.device
  }

  private hold(dmId: string, k: SessionKey): void {
    let m = this.sessions.get(dmId)
    if (!m) this.sessions.set(dmId, (m = new Map()))
    m.set(k.version, k)
  }

  /** The newest session key held for a DM, without asking the platform. */
  held(dmId: string, version?: number): SessionKey | undefined {
    const m = this.sessions.get(dmId)
    if (!m || m.size === 0) return undefined
    if (version !== undefined) return m.get(version)
    return [...m.values()].reduce((a, b) => (b.version > a.version ? b : a))
  }

  /** Fetches this device's wrapped key of a DM (the newest, or one version) and unwraps it; null when there is none. */
  fetchKey(dmId: string, want?: number): Promise<SessionKey | null> {
    const slot = `${dmId}#${want ?? ''}`
    const busy = this.fetching.get(slot)
    if (busy) return busy
    const p = (async () => {
      const dev = this.requireDevice()
      let r: Record<string, unknown>
      try {
        const reply =
          want === undefined
            ? await this.api.GetDMSessionKey(dmId, dev.id)
            : await this.api.GetDMSessionKeyVersion?.(dmId, dev.id, want)
        r = (reply ?? {}) as Record<string, unknown>
      } catch {
        return null
      }
      const wrapped = text(r.encrypted_session_key)
      const by = text(r.wrapped_by_public_key)
      const version = typeof r.key_version === 'number' ? r.key_version : 0
      if (!wrapped || !by || version < 1 || (want !== undefined && version !== want)) return null
      try {
        const k = await unwrapSessionKey(wrapped, dev.privateKey, by, version)
        this.hold(dmId, k)
        return k
      } catch {
        // Wrapped for another key pair, or changed on the way: as good as no key.
        console.warn('[e2e] the session key for this device does not unwrap')
        return null
      }
    })().finally(() => this.fetching.delete(slot))
    this.fetching.set(slot, p)
    return p
  }

  /** The key to encrypt with: the newest held or fetched one, or a new version 1 for a DM without keys. */
  async keyForSending(dmId: string, memberIds: string[]): Promise<SessionKey> {
    const k = this.held(dmId) ?? (await this.fetchKey(dmId)) ?? (await this.createKey(dmId, memberIds, 1))
    if (!k) throw new NoKeyError('This device has not received the key of this conversation yet')
    return k
  }

  /**
   * Makes a session key of `version`, wraps it for every device of the DM's people and stores the
   * envelopes. The platform keeps the first key of a version, so the key used afterwards is the one it
   * hands back (another device may have made this version a moment earlier).
   */
  async createKey(dmId: string, memberIds: string[], version: number): Promise<SessionKey | null> {
    const dev = this.requireDevice()
    const session = await generateSessionKey(version)
    const envelopes = await this.envelopesFor(session, [...new Set([this.userId, ...memberIds])])
    if (!envelopes.some((e) => e.device_id === dev.id)) {
      envelopes.push({
        device_id: dev.id,
        encrypted_session_key: await wrapSessionKey(session, dev.privateKey, dev.publicKey),
      })
    }
    try {
      await this.api.StoreDMSessionKeys(dmId, dev.id, envelopes, version)
    } catch (e) {
      console.warn('[e2e] storing a new session key:', messageOf(e))
    }
    this.sessions.get(dmId)?.delete(version)
    const k = await this.fetchKey(dmId)
    return k && k.version >= version ? k : null
  }

  private async envelopesFor(session: SessionKey, userIds: string[]): Promise<KeyEnvelope[]> {
    const dev = this.requireDevice()
    const out: KeyEnvelope[] = []
    for (const uid of userIds) {
      let list: unknown[]
      try {
        list = (await this.api.GetUserDevices(uid)) ?? []
      } catch (e) {
        console.warn('[e2e] devices of', uid, messageOf(e))
        continue
      }
      for (const d of list.map(asDevice)) {
        if (!d || d.is_revoked || !d.public_key) continue
        try {
          out.push({
            device_id: d.id,
            encrypted_session_key: await wrapSessionKey(session, dev.privateKey, d.public_key),
          })
        } catch {
          // A device whose key cannot be used is left out.
        }
      }
    }
    return out
  }

  async encrypt(dmId: string, memberIds: string[], plain: string): Promise<{ content: string; version: number }> {
    const k = await this.keyForSending(dmId, memberIds)
    return { content: await encryptText(k, plain), version: k.version }
  }

  /** Decrypts a message text of a DM; refuses when the key of its version is not here or the text was changed. */
  async decrypt(dmId: string, content: string, version: number): Promise<string> {
    let k = this.held(dmId, version)
    if (!k) {
      const newest = this.held(dmId)
      // A newer version than any held (a re-key) or nothing held yet: ask the platform.
      if (!newest || version > newest.version) {
        await this.fetchKey(dmId)
        k = this.held(dmId, version)
      }
      // An older version (history from before a re-key), where the platform hands it out.
      if (!k && this.api.GetDMSessionKeyVersion) k = (await this.fetchKey(dmId, version)) ?? undefined
    }
    if (!k) throw new NoKeyError(`no key of version ${version} on this device`)
    return decryptText(k, content)
  }

  /** Hands every key held (or fetchable) for these DMs to a device that just joined. */
  async shareWith(deviceId: string, publicKey: string, dmIds: string[]): Promise<number> {
    const dev = this.requireDevice()
    if (deviceId === dev.id || !publicKey) return 0
    let stored = 0
    for (const dmId of dmIds) {
      if (!this.held(dmId)) await this.fetchKey(dmId)
      const versions = [...(this.sessions.get(dmId)?.values() ?? [])]
      for (const k of versions) {
        try {
          const env = { device_id: deviceId, encrypted_session_key: await wrapSessionKey(k, dev.privateKey, publicKey) }
          await this.api.StoreDMSessionKeys(dmId, dev.id, [env], k.version)
          stored++
        } catch (e) {
          console.warn('[e2e] sharing a key with a new device:', messageOf(e))
        }
      }
    }
    return stored
  }

  /** A device of someone in these DMs was revoked: a new key version that it never sees. */
  async rekey(dmId: string, memberIds: string[]): Promise<SessionKey | null> {
    const current = this.held(dmId) ?? (await this.fetchKey(dmId))
    return this.createKey(dmId, memberIds, (current?.version ?? 0) + 1)
  }
}
