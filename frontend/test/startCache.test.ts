import { describe, expect, it } from 'vitest'
import {
  LIMITS,
  MAX_AGE_MS,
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
