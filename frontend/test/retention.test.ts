import { beforeEach, describe, expect, it } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { KEEP_HIDDEN, MAX_HISTORIES, RecentIds, trimHistory } from '../src/lib/chat/retention'
import { useMessagesStore } from '../src/stores/messages'
import { useSessionStore } from '../src/stores/session'
import { nextOffset, PAGE_OVERLAP, type History } from '../src/lib/chat/paging'
import type { Message } from '../src/lib/chat/shapes'
import { chatMessage, installFakeHost } from './helpers'

const row = (id: string, over: Partial<Message> = {}) => chatMessage({ id, ...over })
const hist = (msgs: Message[], total = msgs.length): History => ({ messages: msgs, total, hasMore: false })
const ids = (h: History) => h.messages.map((m) => m.id)

describe('what a conversation out of sight keeps', () => {
  it.each([
    ['fewer than kept: the same history', ['a', 'b'], 3, ['a', 'b']],
    ['exactly kept: the same history', ['a', 'b', 'c'], 3, ['a', 'b', 'c']],
    ['more: the newest stay', ['a', 'b', 'c', 'd', 'e'], 2, ['d', 'e']],
  ])('%s', (_, have, keep, want) => {
    const h = hist(have.map((id) => row(id)))
    const out = trimHistory(h, keep)
    expect(ids(out)).toEqual(want)
    if (have.length <= keep) expect(out).toBe(h)
    else expect(out.hasMore).toBe(true)
  })

  it("never drops the user's messages that wait to go or failed, nor counts them", () => {
    const h = hist([
      row('old-pending', { pending: true }),
      row('a'),
      row('b'),
      row('c'),
      row('f', { failed: 'could not send' }),
    ])
    expect(ids(trimHistory(h, 1))).toEqual(['old-pending', 'c', 'f'])
    expect(trimHistory(hist([row('p', { pending: true }), row('a')]), 1).messages).toHaveLength(2)
  })

  it('pages in again from where the kept page ends', () => {
    const h = trimHistory(
      hist(
        Array.from({ length: 200 }, (_, i) => row(`m${i}`)),
        500,
      ),
    )
    expect(h.messages).toHaveLength(KEEP_HIDDEN)
    expect(h.total).toBe(500)
    expect(nextOffset(h)).toBe(KEEP_HIDDEN - PAGE_OVERLAP)
  })
})

describe('recently opened conversations', () => {
  it('keeps the newest ones and says which fell out, oldest first', () => {
    const r = new RecentIds(3)
    expect(['a', 'b', 'c'].flatMap((id) => r.touch(id))).toEqual([])
    expect(r.touch('a')).toEqual([]) // reopened: newest again
    expect(r.touch('d')).toEqual(['b'])
    expect(r.touch('e')).toEqual(['c'])
    expect(r.list()).toEqual(['a', 'd', 'e'])
  })

  it('stays bounded over many opens, skipping ones that must stay', () => {
    const r = new RecentIds(5)
    const out: string[] = []
    for (let i = 0; i < 1000; i++) out.push(...r.touch(`c${i}`, (id) => id === 'c0'))
    expect(r.list()).toEqual(['c0', 'c996', 'c997', 'c998', 'c999']) // the one held back and the newest
    expect(out).toHaveLength(995)
    r.forget('c0')
    expect(r.touch('x')).toEqual([])
    expect(r.touch('y')).toEqual(['c996'])
  })
})

describe('histories of the conversations in a long session', () => {
  const all = new Map<string, Message[]>()
  const channel = (id: string) => {
    if (!all.has(id))
      all.set(
        id,
        Array.from({ length: 400 }, (_, i) =>
          chatMessage({
            id: `${id}-${i}`,
            channel_id: id,
            created: new Date(Date.UTC(2025, 1, 1, 0, i)).toISOString(),
          }),
        ),
      )
    return all.get(id)!
  }

  beforeEach(() => {
    all.clear()
    installFakeHost({
      'main.App.GetMessages': (_t: string, c: string, limit: number, offset: number) => {
        const list = channel(c)
        const end = list.length - offset
        return { messages: list.slice(Math.max(0, end - limit), end).reverse(), count: list.length }
      },
    })
    setActivePinia(createPinia())
    localStorage.setItem('access_token', 'tok')
    useSessionStore().user = { id: 'u-me', email: 'me@x', display_name: 'Me' } as never
  })

  async function open(store: ReturnType<typeof useMessagesStore>, id: string, olderPages = 0): Promise<void> {
    store.focus(id)
    await store.loadLatest(id)
    for (let i = 0; i < olderPages; i++) await store.loadOlder(id)
  }

  it('keeps all pages of the open one, the newest page of one left, and pages it in again', async () => {
    const store = useMessagesStore()
    await open(store, 'a', 3)
    expect(store.history('a').messages.length).toBeGreaterThan(3 * KEEP_HIDDEN)
    await open(store, 'b')
    const left = store.history('a')
    expect(left.messages.map((m) => m.id)).toEqual(
      channel('a')
        .slice(-KEEP_HIDDEN)
        .map((m) => m.id),
    )
    expect(left.hasMore).toBe(true)
    // Live traffic into the hidden one stays bounded too.
    for (let i = 0; i < 200; i++)
      store.applyNew(
        'a',
        chatMessage({ id: `live-${i}`, channel_id: 'a', created: new Date(Date.UTC(2026, 0, 1, 0, i)).toISOString() }),
      )
    expect(store.history('a').messages).toHaveLength(KEEP_HIDDEN)
    expect(store.history('a').messages.at(-1)!.id).toBe('live-199')
    // Back in it: paging older continues without a hole.
    await open(store, 'a', 1)
    const ids = store.history('a').messages.map((m) => m.id)
    expect(new Set(ids).size).toBe(ids.length)
    expect(ids.length).toBeGreaterThan(KEEP_HIDDEN)
    const times = store.history('a').messages.map((m) => m.created)
    expect([...times].sort()).toEqual(times)
  })

  it('drops the least recently opened histories, not the open one nor one with a message waiting', async () => {
    const store = useMessagesStore()
    await open(store, 'first')
    store.history('first').messages.push(chatMessage({ id: 'local:1', channel_id: 'first', pending: true }))
    for (let i = 0; i < MAX_HISTORIES + 10; i++) await open(store, `c${i}`)
    expect(store.histories.size).toBe(MAX_HISTORIES)
    expect(store.histories.has('first')).toBe(true)
    expect(store.histories.has(`c${MAX_HISTORIES + 9}`)).toBe(true)
    expect(store.histories.has('c0')).toBe(false)
  })

  it('keeps a history put in place whole by a tool', () => {
    const store = useMessagesStore()
    store.setHistory('big', { messages: channel('big'), total: 400, hasMore: false })
    store.focus('big')
    store.focus('other')
    expect(store.history('big').messages).toHaveLength(400)
  })
})
