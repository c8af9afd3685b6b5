// The platform's side of encrypted DMs as the page relies on it, in memory, for the unit tests.
import type { E2EApi, KeyEnvelope } from '../src/lib/e2e/engine'

interface Dev {
  id: string
  user: string
  public_key: string
  created: string
  is_revoked: boolean
}
interface Wrapped {
  dm: string
  device: string
  version: number
  key: string
  by: string
}

/** The platform's side as the engine relies on it: devices, and keys per device and version made once. */
export class Platform {
  devices: Dev[] = []
  keys: Wrapped[] = []
  members = new Map<string, string[]>()
  calls: string[] = []
  limit = 10
  private seq = 0

  api(user: string): E2EApi {
    const log = (s: string) => this.calls.push(`${user}:${s}`)
    return {
      RegisterDevice: async (_n, _t, public_key) => {
        log('RegisterDevice')
        if (this.devices.filter((d) => d.user === user && !d.is_revoked).length >= this.limit)
          throw new Error('You have reached the maximum number of devices')
        const d = {
          id: `dev${++this.seq}`,
          user,
          public_key,
          created: new Date(this.seq * 1000).toISOString(),
          is_revoked: false,
        }
        this.devices.push(d)
        return { device_id: d.id }
      },
      GetMyDevices: async () => this.devices.filter((d) => d.user === user),
      RevokeDevice: async (id) => {
        log(`RevokeDevice ${id}`)
        const d = this.devices.find((x) => x.id === id && x.user === user)
        if (!d) throw new Error('Device not found')
        d.is_revoked = true
        this.keys = this.keys.filter((k) => k.device !== id)
      },
      GetUserDevices: async (uid) => this.devices.filter((d) => d.user === uid && !d.is_revoked),
      GetDMSessionKeyVersion: async (dm, device, version) => {
        const k = this.keys.find((x) => x.dm === dm && x.device === device && x.version === version)
        if (!k) throw new Error('No session key for this device')
        const by = this.devices.find((d) => d.id === k.by)!
        return { encrypted_session_key: k.key, wrapped_by_public_key: by.public_key, key_version: k.version }
      },
      GetDMSessionKey: async (dm, device) => {
        const mine = this.keys.filter((k) => k.dm === dm && k.device === device)
        if (!mine.length) throw new Error('No session key for this device')
        const k = mine.reduce((a, b) => (b.version > a.version ? b : a))
        const by = this.devices.find((d) => d.id === k.by)!
        return { encrypted_session_key: k.key, wrapped_by_public_key: by.public_key, key_version: k.version }
      },
      StoreDMSessionKeys: async (dm, device, envs: KeyEnvelope[], version) => {
        log(`Store ${dm} v${version} ${envs.map((e) => e.device_id).join(',')}`)
        const holds = (id: string) => this.keys.some((k) => k.dm === dm && k.device === id && k.version === version)
        const current = Math.max(0, ...this.keys.filter((k) => k.dm === dm).map((k) => k.version))
        if (version <= current && !holds(device)) throw new Error('Session key version exists already')
        for (const e of envs) {
          const target = this.devices.find((d) => d.id === e.device_id)
          if (!target || target.is_revoked || holds(target.id)) continue
          if (!this.members.get(dm)?.includes(target.user)) continue
          this.keys.push({ dm, device: e.device_id, version, key: e.encrypted_session_key, by: device })
        }
      },
    }
  }
}
