import { beforeEach, describe, expect, it } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { fetchGap, gapAnchor, type GapPage } from '../src/lib/chat/gap'
import { PAGE_OVERLAP } from '../src/lib/chat/paging'
import type { Message } from '../src/lib/chat/shapes'
import { useMessagesStore } from '../src/stores/messages'
import { useSessionStore } from '../src/stores/session'
import { chatMessage, installFakeHost, type FakeNativeHost } from './helpers'

const at = (i: number) => new Date(Date.UTC(2025, 1, 1, 0, 0, i)).toISOString()
const m = (i: number, over: Partial<Message> = {}) =>
  chatMessage({ id: `h${i}`, channel_id: 'c', created: at(i), ...over })

/** A channel on the server: pages newest first from an offset counted from the newest, as the platform pages. */
function channel(n: number) {
  const all = Array.from({ length: n }, (_, i) => m(i))
  const offsets: number[] = []
  let beforePage: (() => void) | null = null
  const page = async (offset: number, limit: number): Promise<GapPage> => {
    beforePage?.()
    offsets.push(offset)
    const end = Math.max(0, all.length - offset)
    return { messages: all.slice(Math.max(0, end - limit), end).reverse(), count: all.length }
  }
  return { all, offsets, page, onPage: (f: () => void) => (beforePage = f) }
}

const ids = (list: readonly Message[]) => [...new Set(list.map((x) => x.id))].sort((a, b) => +a.slice(1) - +b.slice(1))
const range = (from: number, to: number) => Array.from({ length: to - from }, (_, i) => `h${from + i}`)

describe('gap fetch', () => {
  it.each([
    { what: 'nothing missed', held: 100, total: 100, pages: 1 },
    { what: 'less than a page missed', held: 100, total: 130, pages: 1 },
    { what: 'exactly a page missed', held: 100, total: 150, pages: 2 },
    { what: 'three pages missed', held: 100, total: 250, pages: 4 },
    { what: 'missed back to the first message', held: 3, total: 200, pages: 5 },
  ])('fetches every message back to the held ones: $what', async ({ held, total, pages }) => {
    const ch = channel(total)
    const anchor = gapAnchor(ch.all.slice(0, held))
    const r = await fetchGap(anchor, ch.page, 50, 20)
    expect(r.complete).toBe(true)
    expect(r.count).toBe(total)
    expect(ids(r.messages).filter((id) => +id.slice(1) >= held)).toEqual(range(held, total))
    if (total > held) expect(ids(r.messages)).toContain(`h${held - 1}`)
    expect(ch.offsets.length).toBe(pages)
  })

  it('misses nothing when messages arrive between two pages', async () => {
    const ch = channel(200)
    const anchor = gapAnchor(ch.all.slice(0, 40))
    let next = 200
    // Twelve new messages before each page after the first: more than the pages overlap.
    ch.onPage(() => {
      if (ch.offsets.length > 0) for (let k = 0; k < 12; k++) ch.all.push(m(next++))
    })
    const r = await fetchGap(anchor, ch.page, 50, 20)
    expect(r.complete).toBe(true)
    const got = new Set(r.messages.map((x) => x.id))
    expect(range(40, 200).filter((id) => !got.has(id))).toEqual([])
    expect(12).toBeGreaterThan(PAGE_OVERLAP)
  })

  it('stops once past the held time when the newest held message was deleted meanwhile', async () => {
    const ch = channel(300)
    // Only the newest held message anchors, so the stop must come from its time.
    const anchor = gapAnchor(ch.all.slice(99, 100))!
    ch.all.splice(99, 1)
    const r = await fetchGap(anchor, ch.page, 50, 20)
    expect(r.complete).toBe(true)
    expect(ids(r.messages)).toContain('h98')
    expect(ch.offsets.length).toBe(5)
  })

  it('says when the cap left a hole, and fetches one page when nothing confirmed is held', async () => {
    const ch = channel(2000)
    const r = await fetchGap(gapAnchor(ch.all.slice(0, 10)), ch.page, 50, 3)
    expect(r.complete).toBe(false)
    expect(ch.offsets).toEqual([0, 45, 90])

    const fresh = channel(2000)
    const pendingOnly = [m(1, { id: 'local:1', pending: true })]
    expect(gapAnchor(pendingOnly)).toBeNull()
    const one = await fetchGap(gapAnchor(pendingOnly), fresh.page, 50, 20)
    expect([one.complete, fresh.offsets]).toEqual([true, [0]])
  })
})

describe('catching up after the socket was away', () => {
  let host: FakeNativeHost
  beforeEach(() => {
    host = installFakeHost({})
    setActivePinia(createPinia())
    localStorage.setItem('access_token', 'tok')
    useSessionStore().user = { id: 'u-me', email: 'me@x', display_name: 'Me' } as never
  })

  it('shows every message posted meanwhile, in order, each once', async () => {
    const ch = channel(60)
    host.handlers['main.App.GetMessages'] = (_t: string, _c: string, limit: number, offset: number) =>
      ch.page(offset, limit)
    const store = useMessagesStore()
    await store.loadLatest('c')
    for (let i = 60; i < 240; i++) ch.all.push(m(i))
    await store.catchUp()
    expect(store.history('c').messages.map((x) => x.id)).toEqual(range(10, 240))
    expect(store.history('c').total).toBe(240)
    expect(store.errors.c).toBe('')
  })

  it('sends a message whose answer was lost again with the same key, and shows the one copy once', async () => {
    const server: Message[] = []
    const byKey = new Map<string, Message>()
    let lose = true
    host.handlers['main.App.GetMessages'] = () => ({ messages: [...server].reverse(), count: server.length })
    host.handlers['main.App.SendMessage'] = (_t: string, channelId: string, content: string, metadata: string) => {
      const key = JSON.parse(metadata).client_msg_id as string
      let msg = byKey.get(key)
      if (!msg) {
        msg = chatMessage({ id: `s${server.length}`, channel_id: channelId, user_id: 'u-me', content, created: at(50) })
        server.push(msg)
        byKey.set(key, msg)
      }
      if (lose) throw new Error('POST /channels/c/messages/: Operation timed out after 30000 milliseconds')
      return msg
    }
    server.push(m(1))
    const store = useMessagesStore()
    await store.loadLatest('c')
    await store.send({ channelId: 'c', isDM: false, workspaceId: 'w' }, 'once only')
    expect(store.queued).toBe(1)
    lose = false
    await store.catchUp()
    const sends = host.calls.filter((c) => c.name === 'main.App.SendMessage').map((c) => c.args[3])
    expect(sends.length).toBe(2)
    expect(sends[1]).toBe(sends[0])
    expect(server.length).toBe(2)
    expect(store.history('c').messages.map((x) => [x.id, !!x.pending])).toEqual([
      ['h1', false],
      ['s1', false],
    ])
    expect(store.queued).toBe(0)
  })

  it('tries a failed message again with its key: a reply that came back unreadable may follow a kept send', async () => {
    const keys: string[] = []
    let garbled = true
    host.handlers['main.App.SendMessage'] = (_t: string, channelId: string, content: string, metadata: string) => {
      keys.push(JSON.parse(metadata).client_msg_id)
      if (garbled) throw new Error('failed to parse response: syntax error at byte 1')
      return chatMessage({ id: 's1', channel_id: channelId, user_id: 'u-me', content, created: at(5) })
    }
    const store = useMessagesStore()
    store.setHistory('c', { messages: [], total: 0, hasMore: false })
    const target = { channelId: 'c', isDM: false, workspaceId: 'w' }
    await expect(store.send(target, 'kept?')).rejects.toThrow('failed to parse')
    const failed = store.history('c').messages[0]!
    expect([failed.failed, store.queued]).toEqual(['Failed to parse response: syntax error at byte 1', 0])
    garbled = false
    await store.retry(target, failed.id)
    expect(keys.length).toBe(2)
    expect(keys[1]).toBe(keys[0])
    expect(store.history('c').messages.map((x) => x.id)).toEqual(['s1'])
  })
})
