import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { useChatStore } from '../src/stores/chat'
import { useEncryptionStore } from '../src/stores/encryption'
import { useLiveStore } from '../src/stores/live'
import { UNREADABLE, useMessagesStore } from '../src/stores/messages'
import { useSessionStore } from '../src/stores/session'
import { useUploadsStore } from '../src/stores/uploads'
import { E2EEngine } from '../src/lib/e2e/engine'
import { memoryKeyStore } from '../src/lib/e2e/keystore'
import { messagePreview } from '../src/lib/chat/preview'
import type { Message } from '../src/lib/chat/shapes'
import { chatMessage, installFakeHost, memoryStore, type FakeNativeHost } from './helpers'
import { Platform } from './e2e-platform'

const ME = 'u-me'
const BOB = 'u-bob'
const DM = 'd-bob'
const TARGET = { channelId: DM, isDM: true, workspaceId: 'w1' }

let host: FakeNativeHost
let p: Platform
let bob: E2EEngine
let seq = 0

function fromBob(content: string, over: Partial<Message> = {}): Message {
  seq++
  return chatMessage({
    id: `b${seq}`,
    channel_id: DM,
    user_id: BOB,
    content,
    encrypted: true,
    key_version: 1,
    created: new Date(Date.UTC(2025, 0, 1, 10, seq)).toISOString(),
    ...over,
  })
}

function calls(name: string): unknown[][] {
  return host.calls.filter((c) => c.name === `main.App.${name}`).map((c) => c.args)
}

beforeEach(async () => {
  localStorage.clear()
  p = new Platform()
  p.members.set(DM, [ME, BOB])
  const mine = p.api(ME)
  const echo = (id: string, content: string, encrypted: boolean, key_version: number, parent = '') =>
    chatMessage({ id, channel_id: DM, user_id: ME, content, encrypted, key_version, parent_id: parent || null })
  host = installFakeHost({
    'main.App.GetWorkspaces': () => [{ id: 'w1', name: 'W', slug: 'w', description: '', icon_url: '', owner: '' }],
    'main.App.GetWorkspaceUnreadSummary': () => [],
    'main.App.GetChannels': () => [],
    'main.App.GetDMs': () => [{ id: DM, workspace_id: 'w1', members: [{ user_id: ME }, { user_id: BOB }] }],
    'main.App.GetWorkspaceMembers': () => [],
    'main.App.GetChannelUnreadSummary': () => [],
    'main.App.MarkChannelRead': () => null,
    'main.App.RegisterDevice': (_t, n, ty, k) => mine.RegisterDevice(n, ty, k),
    'main.App.GetMyDevices': () => mine.GetMyDevices(),
    'main.App.RevokeDevice': (_t, id) => mine.RevokeDevice(id),
    'main.App.GetUserDevices': (_t, uid) => mine.GetUserDevices(uid),
    'main.App.GetDMSessionKey': (_t, dm, dev) => mine.GetDMSessionKey(dm, dev),
    'main.App.StoreDMSessionKeys': (_t, dm, dev, keys, v) => mine.StoreDMSessionKeys(dm, dev, keys, v),
    'main.App.SendEncryptedDMMessage': (_t, _dm, content, enc, v, parent) => echo(`s${++seq}`, content, enc, v, parent),
    'main.App.EditMessage': (_t, id, content, enc, v) => echo(id, content, enc, v),
  })
  setActivePinia(createPinia())
  localStorage.setItem('access_token', 'tok')
  useSessionStore().user = { id: ME, email: 'me@x', display_name: 'Me' } as never
  const chat = useChatStore()
  await chat.loadWorkspaces()
  await chat.selectWorkspace('w1')
  bob = new E2EEngine(p.api(BOB), memoryKeyStore(), memoryStore())
  await bob.start(BOB, 'bob')
  await useEncryptionStore().start(ME)
})

describe('messages in a DM of people', () => {
  it('are sent as ciphertext of key version 1 that the other side decrypts, and shown as typed', async () => {
    const store = useMessagesStore()
    await store.send(TARGET, 'psst, Bob')
    const [args] = calls('SendEncryptedDMMessage')
    const [, dm, content, encrypted, version, parent] = args as [string, string, string, boolean, number, string]
    expect([dm, encrypted, version, parent]).toEqual([DM, true, 1, ''])
    expect(content).not.toContain('psst')
    expect(await bob.decrypt(DM, content, 1)).toBe('psst, Bob')
    const shown = store.history(DM).messages.at(-1)!
    expect([shown.content, shown.encrypted]).toEqual(['psst, Bob', true])
    // The notification preview never shows the text, decrypted or not.
    expect(messagePreview(shown)).toBe('🔒 Encrypted message')
  })

  it('a caption sent with files is sealed like any message', async () => {
    host.handlers['main.App.UploadFile'] = () => ({
      id: 'f1',
      file_name: 'a.txt',
      mime_type: 'text/plain',
      file_size: 1,
    })
    const sent = await useUploadsStore().send(TARGET, 'see attached', [new File(['x'], 'a.txt')])
    const [args] = calls('SendEncryptedDMMessage')
    const [, , content, encrypted, version] = args as [string, string, string, boolean, number]
    expect([encrypted, version]).toEqual([true, 1])
    expect(content).not.toContain('see attached')
    expect(await bob.decrypt(DM, content, 1)).toBe('see attached')
    expect(sent.content).toBe('see attached')
  })

  it('are decrypted in the history; a wrong version or a changed text reads as unreadable, never as ciphertext', async () => {
    const store = useMessagesStore()
    await store.send(TARGET, 'first') // makes the DM's key, wrapped for Bob too
    const good = (await bob.encrypt(DM, [ME, BOB], 'from Bob')).content
    const history = [
      fromBob(good),
      fromBob(good, { key_version: 7 }),
      fromBob(good.slice(0, -6) + 'AAAAAA'),
      fromBob('plain and old', { encrypted: false, key_version: 0 }),
    ]
    host.handlers['main.App.GetMessages'] = () => ({ messages: [...history].reverse(), count: history.length })
    store.reset()
    await store.loadLatest(DM)
    expect(store.history(DM).messages.map((m) => m.content)).toEqual([
      'from Bob',
      UNREADABLE,
      UNREADABLE,
      'plain and old',
    ])
  })

  it('edits are encrypted again; thread replies and live messages are decrypted', async () => {
    const store = useMessagesStore()
    const sent = await store.send(TARGET, 'draft')
    await store.edit(DM, sent.id, 'final')
    const [, id, content, encrypted, version] = calls('EditMessage')[0] as [string, string, string, boolean, number]
    expect([id, encrypted, version]).toEqual([sent.id, true, 1])
    expect(await bob.decrypt(DM, content, 1)).toBe('final')
    expect(store.find(DM, sent.id)!.content).toBe('final')

    // Bob's answer arrives live in the open DM, and a reply in its thread.
    const live = useLiveStore()
    live.setOpenChannel(DM)
    const answer = fromBob((await bob.encrypt(DM, [ME, BOB], 'got it')).content)
    live.handle.onMessageNew({ type: 'message.new', channel_id: DM, data: answer })
    await vi.waitFor(() => expect(store.find(DM, answer.id)?.content).toBe('got it'))

    await store.openThread(store.find(DM, answer.id)!)
    await store.reply(TARGET, 'in the thread')
    const reply = calls('SendEncryptedDMMessage').at(-1) as [string, string, string, boolean, number, string]
    expect([reply[3], reply[4], reply[5]]).toEqual([true, 1, answer.id])
    expect(await bob.decrypt(DM, reply[2], 1)).toBe('in the thread')
    const bobsReply = fromBob((await bob.encrypt(DM, [ME, BOB], 'threaded too')).content, { parent_id: answer.id })
    live.handle.onMessageNew({ type: 'message.new', channel_id: DM, data: bobsReply })
    await vi.waitFor(() => expect(store.threadReplies.map((m) => m.content)).toEqual(['in the thread', 'threaded too']))
  })

  it('a device of Bob that joins is given the key by the device.new flow', async () => {
    const store = useMessagesStore()
    await store.send(TARGET, 'before the phone')
    const phone = new E2EEngine(p.api(BOB), memoryKeyStore(), memoryStore())
    await phone.start(BOB, 'phone')
    const enc = useEncryptionStore()
    await enc.onDeviceNew({ device_id: phone.device!.id, public_key: phone.device!.publicKey, user_id: BOB })
    const [, , content] = calls('SendEncryptedDMMessage')[0] as [string, string, string]
    expect(await phone.decrypt(DM, content, 1)).toBe('before the phone')
  })

  it('a device revoked from elsewhere stops at once: nothing is sent, least of all in plain text', async () => {
    const enc = useEncryptionStore()
    await enc.onDeviceRevoked({ device_id: enc.deviceId, affected_dm_ids: [DM] })
    await expect(useMessagesStore().send(TARGET, 'after revocation')).rejects.toThrow(/revoked/)
    expect(calls('SendEncryptedDMMessage')).toEqual([])
    expect(useMessagesStore().history(DM).messages.at(-1)!.failed).toMatch(/revoked/)
  })
})
