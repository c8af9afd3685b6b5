import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { ref } from 'vue'
import { useChatStore } from '../src/stores/chat'
import { useMessagesStore } from '../src/stores/messages'
import { useSessionStore } from '../src/stores/session'
import { SAVE_DELAY_MS, useStartCacheStore } from '../src/stores/startCache'
import type { Message } from '../src/lib/chat/shapes'
import { chatMessage, installFakeHost } from './helpers'
import {
  LIMITS,
  MAX_AGE_MS,
  START_CACHE_KEY,
  PAGE_MAX_AGE_MS,
  emptySnapshot,
  parseSnapshot,
  rememberPage,
  serialize,
  withLists,
  type StartSnapshot,
} from '../src/lib/cache/startCache'

const NOW = Date.UTC(2026, 11, 15, 12)
const ch = (id: string) => ({ id, name: `c-${id}` })
const msg = (i: number, text = `message ${i}`) => ({ id: `m${i}`, content: text })

function snapshotWith(channelIds: string[], at = NOW): StartSnapshot {
  return withLists(
    emptySnapshot('u1', at),
    {
      workspaces: [{ id: 'w1', name: 'Acme' }],
      workspaceId: 'w1',
      channels: channelIds.map(ch),
      dms: [{ id: 'd1' }],
      joined: channelIds,
      unread: { channels: { [channelIds[0] ?? 'x']: 3 }, mentions: {}, workspaces: { w1: 3 } },
    },
    at,
  )
}

describe('start cache', () => {
  it('round-trips the lists, counts and pages through storage', () => {
    let s = snapshotWith(['a', 'b'])
    s = rememberPage(s, 'a', [msg(1), msg(2)], 2, NOW)
    const back = parseSnapshot(serialize(s), NOW + 1000, 'u1')
    expect(back).not.toBeNull()
    expect(back!.channels.map((c) => (c as { id: string }).id)).toEqual(['a', 'b'])
    expect(back!.joined).toEqual(['a', 'b'])
    expect(back!.unread.channels).toEqual({ a: 3 })
    expect(back!.pages).toEqual([{ channelId: 'a', savedAt: NOW, total: 2, messages: [msg(1), msg(2)] }])
  })

  it.each([
    ['nothing stored', null, ''],
    ['unreadable text', '{"v":1,', ''],
    ['not an object', '[1,2]', ''],
    ['another version', JSON.stringify({ ...snapshotWith(['a']), v: 99 }), ''],
    ['another user', JSON.stringify(snapshotWith(['a'])), 'u2'],
    ['no owner', JSON.stringify({ ...snapshotWith(['a']), userId: '' }), ''],
    ['older than the limit', JSON.stringify(snapshotWith(['a'], NOW - MAX_AGE_MS - 1)), ''],
    ['saved in the future (clock set back)', JSON.stringify(snapshotWith(['a'], NOW + 3600_000)), ''],
  ])('shows nothing for %s', (_, raw, user) => {
    expect(parseSnapshot(raw, NOW, user)).toBeNull()
  })

  it('shows a snapshot of an unknown user (offline start) and one just under the age limit', () => {
    expect(parseSnapshot(JSON.stringify(snapshotWith(['a'])), NOW, '')?.userId).toBe('u1')
    expect(parseSnapshot(JSON.stringify(snapshotWith(['a'], NOW - MAX_AGE_MS + 1000)), NOW, 'u1')).not.toBeNull()
  })

  it('keeps the most recently opened pages, each with its newest messages', () => {
    const ids = Array.from({ length: LIMITS.pages + 3 }, (_, i) => `c${i}`)
    let s = snapshotWith(ids)
    const many = Array.from({ length: LIMITS.messagesPerPage + 20 }, (_, i) => msg(i))
    for (const id of ids) s = rememberPage(s, id, many, 500, NOW)
    s = rememberPage(s, 'c0', many, 500, NOW) // opened again: first, and only once
    expect(s.pages.map((p) => p.channelId)).toEqual(['c0', ...ids.slice(-(LIMITS.pages - 1)).reverse()])
    expect(s.pages[0]!.messages).toHaveLength(LIMITS.messagesPerPage)
    expect(s.pages[0]!.messages.at(-1)).toEqual(msg(LIMITS.messagesPerPage + 19))
    expect(s.pages[0]!.messages[0]).toEqual(msg(20))
  })

  it('drops pages that are too old, unlisted, repeated or malformed when read', () => {
    const s = snapshotWith(['a', 'b', 'c'])
    s.pages = [
      { channelId: 'a', savedAt: NOW - PAGE_MAX_AGE_MS - 1, total: 1, messages: [msg(1)] },
      { channelId: 'gone', savedAt: NOW, total: 1, messages: [msg(2)] },
      { channelId: 'b', savedAt: NOW, total: 2, messages: [msg(3), { content: 'no id' }, 'x', null] },
      { channelId: 'b', savedAt: NOW, total: 9, messages: [] },
      { channelId: 'c', savedAt: Number.NaN, total: 1, messages: [] },
    ] as StartSnapshot['pages']
    const back = parseSnapshot(JSON.stringify(s), NOW, 'u1')!
    expect(back.pages).toEqual([{ channelId: 'b', savedAt: NOW, total: 2, messages: [msg(3)] }])
  })

  it('stays within its byte bound by dropping the least recently opened pages, then gives up', () => {
    const big = 'x'.repeat(20_000)
    let s = snapshotWith(['a', 'b', 'c'])
    for (const id of ['c', 'b', 'a']) s = rememberPage(s, id, [msg(1, big), msg(2, big)], 2, NOW)
    const listsOnly = serialize({ ...s, pages: [] })!.length
    const text = serialize(s, listsOnly + 90_000)!
    expect(text.length).toBeLessThanOrEqual(listsOnly + 90_000)
    expect(JSON.parse(text).pages.map((p: { channelId: string }) => p.channelId)).toEqual(['a', 'b'])
    expect(serialize(s, listsOnly - 1)).toBeNull()
  })

  it('new lists drop pages of channels gone, and all pages on a workspace switch', () => {
    let s = rememberPage(rememberPage(snapshotWith(['a', 'b']), 'a', [msg(1)], 1, NOW), 'b', [msg(2)], 1, NOW)
    const lists = {
      workspaces: [],
      workspaceId: 'w1',
      channels: [ch('a')],
      dms: [],
      joined: ['a', 'b'],
      unread: { channels: { a: 1, b: -2, c: Number.NaN }, mentions: {}, workspaces: {} },
    }
    s = withLists(s, lists, NOW + 5)
    expect(s.pages.map((p) => p.channelId)).toEqual(['a'])
    expect(s.joined).toEqual(['a'])
    expect(s.unread.channels).toEqual({ a: 1 })
    expect(s.savedAt).toBe(NOW + 5)
    expect(withLists(s, { ...lists, workspaceId: 'w2' }, NOW).pages).toEqual([])
  })
})

describe('start cache in the stores', () => {
  const ME = 'u-me'
  const WS = [{ id: 'w1', name: 'W', slug: 'w', description: '', icon_url: '', owner: '' }]
  const CHANNELS = [
    { id: 'c-gen', workspace_id: 'w1', name: 'general', type: 'public' },
    { id: 'c-eng', workspace_id: 'w1', name: 'engineering', type: 'public' },
  ]
  let up = true
  let page: Message[] = []
  const m = (id: string, over: Partial<Message> = {}) =>
    chatMessage({ id, channel_id: 'c-gen', user_id: 'u-bob', content: `text ${id}`, ...over })
  const answer =
    <T>(v: () => T) =>
    () => {
      if (!up) throw new Error('connection refused')
      return v()
    }

  function freshPage(): void {
    installFakeHost({
      'main.App.GetWorkspaces': answer(() => WS),
      'main.App.GetWorkspaceUnreadSummary': answer(() => [{ workspace_id: 'w1', unread_count: 2 }]),
      'main.App.GetChannels': answer(() => CHANNELS),
      'main.App.GetDMs': answer(() => []),
      'main.App.GetWorkspaceMembers': answer(() => []),
      'main.App.GetChannelUnreadSummary': answer(() => [
        { channel_id: 'c-gen', unread_count: 0, unread_mentions: 0 },
        { channel_id: 'c-eng', unread_count: 2, unread_mentions: 1 },
      ]),
      'main.App.GetMessages': answer(() => ({ messages: page, count: page.length })),
    })
    setActivePinia(createPinia())
    const session = useSessionStore()
    session.user = { id: ME, email: 'me@x', display_name: 'Me' } as never
  }

  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] })
    vi.setSystemTime(NOW)
    localStorage.clear()
    up = true
    page = [m('m1'), m('m2', { encrypted: true, content: 'decrypted secret' }), m('m3')]
  })
  afterEach(() => vi.useRealTimers())

  async function sessionOnline(): Promise<void> {
    freshPage()
    const chat = useChatStore()
    useStartCacheStore().install(() => 'c-gen')
    await chat.loadWorkspaces()
    await chat.selectWorkspace('w1')
    await useMessagesStore().loadLatest('c-gen')
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS + 10)
  }

  it('saves the page of a channel left before the save came, the open one as most recent', async () => {
    freshPage()
    const chat = useChatStore()
    const messages = useMessagesStore()
    const open = ref('c-eng')
    useStartCacheStore().install(() => open.value)
    await chat.loadWorkspaces()
    await chat.selectWorkspace('w1')
    page = [m('e1', { channel_id: 'c-eng' })]
    await messages.loadLatest('c-eng')
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS / 2)
    // The user moves on before the first save.
    open.value = 'c-gen'
    page = [m('g1')]
    await messages.loadLatest('c-gen')
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS + 10)
    const s = parseSnapshot(localStorage.getItem(START_CACHE_KEY)!, Date.now(), ME)!
    expect(s.pages.map((p) => [p.channelId, p.messages.map((x) => (x as Message).id)])).toEqual([
      ['c-gen', ['g1']],
      ['c-eng', ['e1']],
    ])
  })

  it('saves what the platform said, never a decrypted message', async () => {
    await sessionOnline()
    const raw = localStorage.getItem(START_CACHE_KEY)!
    expect(raw).not.toContain('decrypted secret')
    const s = parseSnapshot(raw, Date.now(), ME)!
    expect(s.pages.map((p) => [p.channelId, p.messages.map((x) => (x as Message).id)])).toEqual([
      ['c-gen', ['m1', 'm3']],
    ])
    expect(s.unread.channels).toEqual({ 'c-eng': 2 })
  })

  it('shows the last state offline, keeps it when the platform fails, and replaces it once it answers', async () => {
    await sessionOnline()
    vi.setSystemTime(NOW + 3600_000)
    up = false
    freshPage()
    const chat = useChatStore()
    const messages = useMessagesStore()
    expect(useStartCacheStore().restore()).toBe(true)
    const savedAt = chat.cachedAt
    expect(savedAt).toBeGreaterThanOrEqual(NOW)
    expect(chat.channels.map((c) => c.name)).toEqual(['general', 'engineering'])
    expect(chat.channelUnread('c-eng')).toBe(2)
    expect(messages.history('c-gen').messages.map((x) => x.id)).toEqual(['m1', 'm3'])

    await expect(chat.loadWorkspaces()).rejects.toThrow()
    await chat.selectWorkspace('w1')
    await messages.loadLatest('c-gen')
    expect(chat.cachedAt).toBe(savedAt) // still marked, still shown
    expect(chat.channels).toHaveLength(2)
    expect(messages.history('c-gen').messages.map((x) => x.id)).toEqual(['m1', 'm3'])

    // Back: m1 was deleted meanwhile, m4 is new; the cached page is replaced, not merged.
    up = true
    page = [m('m3'), m('m4')]
    await chat.loadWorkspaces()
    await chat.selectWorkspace('w1')
    await messages.loadLatest('c-gen')
    expect(chat.cachedAt).toBe(0)
    expect(messages.history('c-gen').messages.map((x) => x.id)).toEqual(['m3', 'm4'])
  })

  it('shows nothing of another user and forgets everything at sign-out', async () => {
    await sessionOnline()
    freshPage()
    useSessionStore().user = { id: 'u-other' } as never
    expect(useStartCacheStore().restore()).toBe(false)
    expect(useChatStore().channels).toEqual([])

    freshPage()
    useStartCacheStore()
    await useSessionStore().signOut()
    expect(localStorage.getItem(START_CACHE_KEY)).toBeNull()
  })
})
