import { beforeEach, describe, expect, it } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { useMessagesStore } from '../src/stores/messages'
import { useResourcesStore } from '../src/stores/resources'
import { useSessionStore } from '../src/stores/session'
import { uploadedRecord, useUploadsStore } from '../src/stores/uploads'
import { chatMessage, installFakeHost, type FakeNativeHost } from './helpers'

const TARGET = { channelId: 'c1', isDM: false, workspaceId: 'w1' }
let host: FakeNativeHost
let uploadReplies: (() => unknown)[]

function sentMessage(content: string) {
  return chatMessage({
    id: 'm9',
    user_id: 'u-me',
    content,
    created: new Date().toISOString(),
    files: [],
    link_previews: [],
    metadata: { pending_file_count: 2 },
  })
}

const settle = () => new Promise((r) => setTimeout(r, 20))

beforeEach(() => {
  uploadReplies = []
  host = installFakeHost({
    'main.App.SendMessage': (_t: string, _c: string, content: string) => sentMessage(content),
    'main.App.UploadFile': () => {
      const next = uploadReplies.shift()
      if (!next) throw new Error('no reply scripted')
      return next()
    },
  })
  setActivePinia(createPinia())
  localStorage.setItem('access_token', 'tok')
  useSessionStore().user = { id: 'u-me', email: 'me@x', display_name: 'Me' } as never
  // The channel is open: its history is loaded.
  useMessagesStore().setHistory('c1', { messages: [], total: 0, hasMore: false })
})

const file = (name: string, text: string) => new File([text], name, { type: 'text/plain' })
const uploadCalls = () => host.calls.filter((c) => c.name === 'main.App.UploadFile').map((c) => c.args)

describe('the uploads store', () => {
  it('announces the files, sends them one at a time and attaches what arrived', async () => {
    let release!: () => void
    uploadReplies.push(
      () => new Promise((r) => (release = () => r({ success: true, data: { id: 'f1', file_name: 'a.txt' } }))),
      () => ({ id: 'f2', file_name: 'b.txt' }),
    )
    const uploads = useUploadsStore()
    const messages = useMessagesStore()
    await uploads.send(TARGET, 'two files', [file('a.txt', 'hello'), file('b.txt', 'x')])
    const send = host.calls.find((c) => c.name === 'main.App.SendMessage')!
    expect(send.args.slice(1)).toEqual(['c1', 'two files', '{"pending_file_count":2}'])
    await settle()
    // The second waits for the first.
    expect(uploadCalls()).toEqual([['tok', 'w1', 'c1', 'm9', 'a.txt', btoa('hello')]])
    expect(uploads.batch('m9')!.items.map((i) => i.state)).toEqual(['uploading', 'queued'])
    release()
    await settle()
    expect(uploadCalls()[1]).toEqual(['tok', 'w1', 'c1', 'm9', 'b.txt', btoa('x')])
    expect(uploads.progress('m9')).toMatchObject({ active: false, fraction: 1 })
    expect(messages.find('c1', 'm9')!.files!.map((f) => f.id)).toEqual(['f1', 'f2'])
  })

  it('keeps a failed file for a retry and lets a queued one be cancelled', async () => {
    uploadReplies.push(() => {
      throw new Error('upload failed with status 500: disk full')
    })
    const uploads = useUploadsStore()
    const messages = useMessagesStore()
    await uploads.send(TARGET, '', [file('a.txt', 'hello'), file('b.txt', 'x')])
    await settle()
    // The failure does not hold up the next file; with no reply scripted it fails too.
    let items = uploads.batch('m9')!.items
    expect(items.map((i) => i.state)).toEqual(['failed', 'failed'])
    expect(items[0]!.error).toBe('Upload failed with status 500: disk full')
    uploads.cancel('m9', items[1]!.key)
    uploadReplies.push(() => ({ id: 'f1' }))
    uploads.retry('m9')
    await settle()
    items = uploads.batch('m9')!.items
    expect(items.map((i) => i.state)).toEqual(['done', 'cancelled'])
    expect(items[0]!.attempts).toBe(2)
    expect(uploadCalls()).toHaveLength(3)
    expect(uploadCalls()[2]![5]).toBe(btoa('hello'))
    expect(messages.find('c1', 'm9')!.files!.map((f) => f.id)).toEqual(['f1'])
  })

  it('reads the file record out of the whole reply body', () => {
    expect(uploadedRecord({ success: true, data: { id: 'f1' } })).toEqual({ id: 'f1' })
    expect(uploadedRecord({ id: 'f2' })).toEqual({ id: 'f2' })
    expect(uploadedRecord({ success: false, error: { message: 'x' } })).toBeNull()
    expect(uploadedRecord(null)).toBeNull()
  })
})

describe('the resources store', () => {
  it('saves from the version read and reloads the page when someone saved first', async () => {
    let current = { channel: 'c1', content: 'v1', version: 1 }
    host.handlers['main.App.GetChannelResource'] = () => current
    host.handlers['main.App.UpdateChannelResource'] = (_t: string, _c: string, content: string, version: number) => {
      if (version !== current.version)
        throw new Error(`Version conflict: the resource is at version ${current.version}`)
      current = { channel: 'c1', content, version: version + 1 }
      return current
    }
    const store = useResourcesStore()
    await store.load('c1')
    expect(store.resource).toMatchObject({ content: 'v1', version: 1 })
    current = { channel: 'c1', content: 'theirs', version: 2 }
    expect(await store.save('mine')).toBe(false)
    expect(store.conflict).toBe(true)
    expect(store.resource).toMatchObject({ content: 'theirs', version: 2 })
    expect(await store.save('mine')).toBe(true)
    expect(store.resource).toMatchObject({ content: 'mine', version: 3 })

    host.handlers['main.App.UpdateChannelResource'] = () => {
      throw new Error('403 forbidden')
    }
    await expect(store.save('x')).rejects.toThrow('403')
  })

  it('takes live edits of the open channel that are newer', async () => {
    host.handlers['main.App.GetChannelResource'] = () => ({ channel: 'c1', content: 'a', version: 3 })
    const store = useResourcesStore()
    await store.load('c1')
    store.applyLive({
      type: 'resource.update',
      channel_id: 'c2',
      data: { channel: 'c2', content: 'other', version: 9 },
    })
    store.applyLive({ type: 'resource.update', channel_id: 'c1', data: { channel: 'c1', content: 'old', version: 2 } })
    expect(store.resource?.content).toBe('a')
    store.applyLive({ type: 'resource.update', channel_id: 'c1', data: { channel: 'c1', content: 'new', version: 4 } })
    expect(store.resource).toMatchObject({ content: 'new', version: 4 })
  })
})
