// Encrypted DMs for the signed-in user: the device set-up at start, encryption of what is sent into a
// DM of people only, decryption of what is shown, and the device.* events of the chat socket.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import {
  GetDMSessionKey,
  GetMyDevices,
  GetUserDevices,
  RegisterDevice,
  RevokeDevice,
  StoreDMSessionKeys,
} from '../host/bindings'
import { E2EEngine, asDevice, type DeviceInfo } from '../lib/e2e/engine'
import { indexedDBKeyStore, memoryKeyStore, type KeyStore } from '../lib/e2e/keystore'
import { revealMessage, type Sealed } from '../lib/e2e/messages'
import type { Message } from '../lib/chat/shapes'
import { errorText } from '../lib/errors'
import { storage } from '../lib/storage'
import { useSessionStore } from './session'
import { useChatStore } from './chat'

function platformName(): string {
  const nav = globalThis.navigator as (Navigator & { userAgentData?: { platform?: string } }) | undefined
  const p = nav?.userAgentData?.platform || nav?.platform || ''
  if (/win/i.test(p)) return 'Windows'
  if (/mac/i.test(p)) return 'macOS'
  if (/linux/i.test(p)) return 'Linux'
  return p || 'Linux'
}

export const DEVICE_NAME = `zavik Desktop — ${platformName()}`

function defaultKeyStore(): KeyStore {
  return typeof indexedDB === 'undefined' ? memoryKeyStore() : indexedDBKeyStore()
}

export const useEncryptionStore = defineStore('encryption', () => {
  const session = useSessionStore()
  const chat = useChatStore()
  const token = () => session.accessToken()

  const engine = new E2EEngine(
    {
      RegisterDevice: (n, t, k) => RegisterDevice(token(), n, t, k),
      GetMyDevices: () => GetMyDevices(token()),
      RevokeDevice: (id) => RevokeDevice(token(), id),
      GetUserDevices: (uid) => GetUserDevices(token(), uid),
      GetDMSessionKey: (dm, dev) => GetDMSessionKey(token(), dm, dev),
      // The binding fetches the newest version only; an older one the page asks the platform for itself.
      GetDMSessionKeyVersion: async (dm, dev, version) => {
        const res = await fetch(
          `${session.apiBase}/encryption/dms/${encodeURIComponent(dm)}/session-key?key_version=${version}`,
          { headers: { Authorization: `Bearer ${token()}`, 'X-Device-ID': dev } },
        )
        const env = (await res.json().catch(() => null)) as { data?: unknown; error?: { message?: string } } | null
        if (!res.ok) throw new Error(env?.error?.message || `${res.status}`)
        return env?.data ?? null
      },
      StoreDMSessionKeys: (dm, dev, keys, v) => StoreDMSessionKeys(token(), dm, dev, keys, v),
    },
    defaultKeyStore(),
    storage,
  )

  /** "off" before sign-in, "ready" with a registered device, "failed" with `error` set. */
  const state = ref<'off' | 'starting' | 'ready' | 'failed'>('off')
  const error = ref('')
  const deviceId = ref('')
  const devices = ref<DeviceInfo[]>([])
  let starting: Promise<void> | null = null

  function start(userId: string): Promise<void> {
    if (starting && engine.userId === userId) return starting
    state.value = 'starting'
    error.value = ''
    starting = engine
      .start(userId, DEVICE_NAME)
      .then(() => {
        deviceId.value = engine.device?.id ?? ''
        state.value = 'ready'
      })
      .catch((e) => {
        error.value = errorText(e, 'Could not set up encryption on this device')
        state.value = 'failed'
        console.error('[e2e] start:', error.value)
      })
    return starting
  }

  function stop(): void {
    engine.reset()
    starting = null
    state.value = 'off'
    deviceId.value = ''
    devices.value = []
  }

  async function ready(): Promise<boolean> {
    // Messages may be shown before the shell has started the rest: the set-up starts on first need.
    if (!starting && session.user?.id) void start(session.user.id)
    if (starting) await starting
    return state.value === 'ready'
  }

  /** The people of a DM when all are people (a DM with a bot stays readable to the bot); null otherwise. */
  function humanMembers(dmId: string): string[] | null {
    const dm = chat.dm(dmId)
    const members = dm?.members ?? []
    if (!dm || members.length === 0 || members.some((m) => m.is_bot)) return null
    return members.map((m) => m.user_id)
  }

  async function membersForSending(dmId: string): Promise<string[] | null> {
    // A DM this page does not list yet must not be taken for one with a bot: its people are looked up first.
    if (!chat.dm(dmId)) await chat.reloadDMs()
    if (!chat.dm(dmId)) throw new Error('Not sent: this conversation is not among your direct messages')
    return humanMembers(dmId)
  }

  /**
   * What to post into a conversation: ciphertext with its key version in a DM of people, the text as
   * it is elsewhere. Never falls back to plain text in such a DM: the send fails instead.
   */
  async function seal(channelId: string, isDM: boolean, content: string): Promise<Sealed> {
    const members = isDM ? await membersForSending(channelId) : null
    if (!members) return { content, encrypted: false, keyVersion: 0 }
    if (!(await ready())) throw new Error(`Not sent: encryption is unavailable on this device (${error.value})`)
    const r = await engine.encrypt(channelId, members, content)
    return { content: r.content, encrypted: true, keyVersion: r.version }
  }

  /** The message with its text decrypted, or marked as one this device cannot read. */
  async function reveal<M extends Message>(m: M): Promise<M> {
    if (!m.encrypted || m.is_deleted) return m
    await ready()
    return revealMessage(m, (dm, content, v) => engine.decrypt(dm, content, v))
  }

  function revealAll<M extends Message>(list: M[]): Promise<M[]> {
    return Promise.all(list.map((m) => reveal(m)))
  }

  // ---- device events ------------------------------------------------------------------------

  /** A device of someone in the user's DMs (or of the user) joined: it gets the keys held for those DMs. */
  async function onDeviceNew(data: Record<string, unknown>): Promise<void> {
    const id = typeof data.device_id === 'string' ? data.device_id : ''
    const pub = typeof data.public_key === 'string' ? data.public_key : ''
    const owner = typeof data.user_id === 'string' ? data.user_id : ''
    if (!id || !pub || !(await ready()) || id === engine.device?.id) return
    const dmIds = chat.dms
      .filter((d) => humanMembers(d.id) && (!owner || (d.members ?? []).some((m) => m.user_id === owner)))
      .map((d) => d.id)
    await engine.shareWith(id, pub, dmIds)
  }

  /** A device was revoked: the DMs it could read get a new key version. */
  async function onDeviceRevoked(data: Record<string, unknown>): Promise<void> {
    const ids = Array.isArray(data.affected_dm_ids) ? data.affected_dm_ids.filter((x) => typeof x === 'string') : []
    if (data.device_id === engine.device?.id) {
      // Revoked from elsewhere: this device stops reading and sending at once. Setting up a new device
      // waits for the next start, so a revocation is not undone behind the user's back.
      engine.reset()
      starting = Promise.resolve()
      deviceId.value = ''
      state.value = 'failed'
      error.value = 'this device was revoked; it is set up again when zavik next starts'
      return
    }
    if (!(await ready())) return
    for (const dmId of ids as string[]) {
      const members = humanMembers(dmId)
      if (members) await engine.rekey(dmId, members).catch((e) => console.warn('[e2e] re-key:', errorText(e)))
    }
  }

  // ---- the devices page ---------------------------------------------------------------------

  async function loadDevices(): Promise<void> {
    const list = ((await GetMyDevices(token())) ?? []).map(asDevice).filter((d): d is DeviceInfo => !!d)
    devices.value = list.sort((a, b) => Date.parse(b.created) - Date.parse(a.created))
  }

  async function restart(): Promise<void> {
    const uid = engine.userId || session.user?.id || ''
    stop()
    if (uid) await start(uid)
  }

  async function revoke(id: string): Promise<void> {
    await RevokeDevice(token(), id)
    if (id === engine.device?.id) await restart()
    await loadDevices()
  }

  session.onSignOut(stop)

  return {
    state,
    error,
    deviceId,
    devices,
    start,
    stop,
    ready,
    seal,
    reveal,
    revealAll,
    humanMembers,
    onDeviceNew,
    onDeviceRevoked,
    loadDevices,
    revoke,
    engine,
  }
})
