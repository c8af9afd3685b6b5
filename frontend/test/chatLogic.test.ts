import { describe, expect, it } from 'vitest'
import { buildRows, continues, dayLabel, firstUnreadId, GROUP_GAP_MS, type Row } from '../src/lib/chat/groups'
import {
  applyPage,
  emptyHistory,
  mergeMessages,
  nextOffset,
  PAGE_OVERLAP,
  upsertMessage,
  removeMessage,
} from '../src/lib/chat/paging'
import { addReaction, chips, removeReaction, tempReaction, toggleAction } from '../src/lib/chat/reactions'
import { UnreadBook } from '../src/lib/chat/unread'
import { ENCRYPTED_PREVIEW, messagePreview } from '../src/lib/chat/preview'
import type { Reaction } from '../src/host/bindings'
import type { Message } from '../src/lib/chat/shapes'

const T0 = new Date(2025, 5, 2, 10, 0, 0).getTime()
let seq = 0
function msg(over: Partial<Message> & { at?: number } = {}): Message {
  const { at, ...rest } = over
  seq++
  return {
    id: `m${seq}`,
    channel_id: 'c',
    user_id: 'alice',
    content: `text ${seq}`,
    type: 'text',
    created: new Date(at ?? T0).toISOString(),
    modified: new Date(at ?? T0).toISOString(),
    edited_at: null,
    edited_by: null,
    parent_id: null,
    is_deleted: false,
    encrypted: false,
    key_version: 0,
    reply_count: 0,
    latest_reply_at: null,
    bot_app_id: null,
    reactions: null,
    files: null,
    link_previews: null,
    ...rest,
  }
}
const shape = (rows: Row[]) =>
  rows.map((r) => (r.kind === 'message' ? `${r.head ? 'H' : '-'}${r.message.user_id}` : r.kind))

describe('grouping by author and day', () => {
  it('starts a group on a new author, a long gap, a new day, and after the unread marker', () => {
    const list = [
      msg({ user_id: 'alice', at: T0 }),
      msg({ user_id: 'alice', at: T0 + 60_000 }),
      msg({ user_id: 'bob', at: T0 + 120_000 }),
      msg({ user_id: 'bob', at: T0 + 120_000 + GROUP_GAP_MS + 1 }), // gap
      msg({ user_id: 'bob', at: T0 + 120_000 + GROUP_GAP_MS + 2 }),
      msg({ user_id: 'bob', at: new Date(2025, 5, 3, 0, 0, 30).getTime() }), // next day
      msg({ id: 'u1', user_id: 'bob', at: new Date(2025, 5, 3, 0, 1, 0).getTime() }),
    ]
    const rows = buildRows(list, { unreadFrom: 'u1', now: new Date(2025, 5, 3, 12).getTime() })
    expect(shape(rows)).toEqual(['day', 'Halice', '-alice', 'Hbob', 'Hbob', '-bob', 'day', 'Hbob', 'unread', 'Hbob'])
    const days = rows.filter((r) => r.kind === 'day').map((r) => (r as { label: string }).label)
    expect(days).toEqual(['Yesterday', 'Today'])
  })

  it('never joins deleted or agent progress messages to a group', () => {
    const a = msg({ user_id: 'x' })
    expect(continues(a, msg({ user_id: 'x', at: T0 + 1000, is_deleted: true }))).toBe(false)
    expect(continues(a, msg({ user_id: 'x', at: T0 + 1000, agent_working: true }))).toBe(false)
    expect(continues(a, msg({ user_id: 'x', at: T0 + 1000 }))).toBe(true)
    expect(continues(a, msg({ user_id: 'x', at: T0 - 1000 }))).toBe(false) // out of order
  })

  it('labels older days with weekday and date, and the year when it differs', () => {
    const now = new Date(2025, 5, 10, 9).getTime()
    expect(dayLabel(new Date(2025, 5, 2, 23).getTime(), now)).toBe('Monday, June 2')
    expect(dayLabel(new Date(2024, 11, 31, 8).getTime(), now)).toBe('Tuesday, December 31, 2024')
  })

  it('places the unread marker before the oldest of the last N messages by others', () => {
    const list = [
      msg({ id: 'a', user_id: 'bob' }),
      msg({ id: 'b', user_id: 'bob' }),
      msg({ id: 'c', user_id: 'me' }),
      msg({ id: 'd', user_id: 'bob' }),
    ]
    expect(firstUnreadId(list, 0, 'me')).toBeNull()
    expect(firstUnreadId(list, 1, 'me')).toBe('d')
    expect(firstUnreadId(list, 2, 'me')).toBe('b') // own message skipped
    expect(firstUnreadId(list, 99, 'me')).toBe('a') // more unread than loaded
  })

  it('builds rows for 10,000 messages, one per message plus the day separators', () => {
    // The time budget is measured in Chromium (scripts/measure-switch.mjs), not here.
    const many = Array.from({ length: 10_000 }, (_, i) => msg({ user_id: i % 7 ? 'a' : 'b', at: T0 + i * 30_000 }))
    const rows = buildRows(many)
    expect(rows.filter((r) => r.kind === 'message')).toHaveLength(10_000)
    expect(rows.filter((r) => r.kind === 'day')).toHaveLength(
      new Set(many.map((m) => new Date(m.created).toDateString())).size,
    )
  })
})

describe('paging', () => {
  const page = (ids: number[]) => ids.map((i) => msg({ id: `p${i}`, at: T0 + i * 1000 }))

  it('merges newest-first pages into one oldest-first list, each message once', () => {
    let h = emptyHistory()
    h = applyPage(h, page([10, 9, 8, 7, 6]), 12, 5)
    expect(h.hasMore).toBe(true)
    expect(nextOffset(h)).toBe(5 - PAGE_OVERLAP)
    h = applyPage(h, page([7, 6, 5, 4, 3]), 12, 5) // overlaps by two
    expect(h.messages.map((m) => m.id)).toEqual(['p3', 'p4', 'p5', 'p6', 'p7', 'p8', 'p9', 'p10'])
    h = applyPage(h, page([3, 2, 1]), 12, 5) // short page: the start
    expect(h.hasMore).toBe(false)
  })

  it('stops when a full page brings nothing new', () => {
    let h = applyPage(emptyHistory(), page([3, 2]), 10, 2)
    h = applyPage(h, page([3, 2]), 10, 2)
    expect(h.hasMore).toBe(false)
  })

  it('keeps live changes that are newer than a page fetched before them', () => {
    const live = { ...msg({ id: 'x' }), content: 'edited', modified: new Date(T0 + 5000).toISOString() }
    const stale = { ...live, content: 'old', modified: new Date(T0).toISOString() }
    expect(mergeMessages([live], [stale])[0]!.content).toBe('edited')
  })

  it('leaves thread replies out of the channel list', () => {
    const h = applyPage(emptyHistory(), [msg({ id: 'r', parent_id: 'root' }), msg({ id: 'root' })], 1, 50)
    expect(h.messages.map((m) => m.id)).toEqual(['root'])
  })

  it('adds live messages in time order, replaces a known one, and removes', () => {
    let h = applyPage(emptyHistory(), page([3, 1]), 2, 50)
    h = upsertMessage(h, msg({ id: 'p2', at: T0 + 2000 }))
    expect(h.messages.map((m) => m.id)).toEqual(['p1', 'p2', 'p3'])
    h = upsertMessage(h, { ...h.messages[0]!, content: 'changed' })
    expect(h.messages[0]!.content).toBe('changed')
    expect(removeMessage(h, 'p2').messages.map((m) => m.id)).toEqual(['p1', 'p3'])
  })
})

describe('reactions', () => {
  const r = (id: string, user: string, emoji: string): Reaction => ({
    id,
    message_id: 'm',
    user_id: user,
    emoji,
    created: '',
  })

  it('counts one chip per emoji and marks the own one', () => {
    const list = [r('1', 'bob', '👍'), r('2', 'me', '🎉'), r('3', 'me', '👍'), r('4', 'bob', '👍')]
    expect(chips(list, 'me')).toEqual([
      { emoji: '👍', count: 2, mine: true, users: ['bob', 'me'] },
      { emoji: '🎉', count: 1, mine: true, users: ['me'] },
    ])
  })

  it('toggles: a click removes the own reaction, else adds one', () => {
    const list = [r('1', 'bob', '👍'), r('2', 'me', '🎉')]
    expect(toggleAction(list, '👍', 'me')).toBe('add')
    expect(toggleAction(list, '🎉', 'me')).toBe('remove')
    expect(toggleAction(null, '🎉', 'me')).toBe('add')
  })

  it('replaces the stand-in by the confirmed reaction, whichever of answer and event comes first', () => {
    const temp = tempReaction('m', 'me', '🚀')
    let list = addReaction([], temp)
    list = addReaction(list, r('srv-1', 'me', '🚀')) // the socket event
    list = addReaction(list, r('srv-1', 'me', '🚀')) // the binding's answer, same id
    expect(list.map((x) => x.id)).toEqual(['srv-1'])
    // a late stand-in never doubles a confirmed reaction
    expect(addReaction(list, temp).map((x) => x.id)).toEqual(['srv-1'])
  })

  it('removes every reaction of that user with that emoji', () => {
    const list = [r('1', 'me', '👍'), r('2', 'me', '👍'), r('3', 'bob', '👍'), r('4', 'me', '🎉')]
    expect(removeReaction(list, 'me', '👍').map((x) => x.id)).toEqual(['3', '4'])
  })
})

describe('unread bookkeeping', () => {
  it('counts a message once when both sockets announce it', () => {
    const u = new UnreadBook()
    u.applyWorkspaceSummary([{ workspace_id: 'w', unread_count: 2, unread_mentions: 0 }])
    u.applyChannelSummary([{ channel_id: 'c1', unread_count: 2, unread_mentions: 1 }])
    expect(u.add({ channelId: 'c1', workspaceId: 'w', messageId: 'm1' })).toBe(true) // message.new
    expect(u.add({ channelId: 'c1', workspaceId: 'w', messageId: 'm1' })).toBe(false) // workspace.unread
    expect(u.channel('c1')).toBe(3)
    expect(u.workspace('w')).toBe(3)
  })

  it('does not count messages of the open channel', () => {
    const u = new UnreadBook()
    expect(u.add({ channelId: 'c1', workspaceId: 'w', messageId: 'm1', open: true })).toBe(false)
    expect(u.channel('c1')).toBe(0)
    expect(u.workspace('w')).toBe(0)
  })

  it("takes a read channel's count off its workspace", () => {
    const u = new UnreadBook()
    u.applyWorkspaceSummary([{ workspace_id: 'w', unread_count: 5, unread_mentions: 0 }])
    u.applyChannelSummary([
      { channel_id: 'c1', unread_count: 3, unread_mentions: 1 },
      { channel_id: 'c2', unread_count: 2, unread_mentions: 0 },
    ])
    u.markRead('c1', 'w')
    expect([u.channel('c1'), u.channel('c2'), u.workspace('w')]).toEqual([0, 2, 2])
    u.markRead('c1', 'w') // again: nothing more to take
    expect(u.workspace('w')).toBe(2)
  })

  it('counts messages without an id each time (nothing to match them by)', () => {
    const u = new UnreadBook()
    u.add({ channelId: 'c', workspaceId: 'w' })
    u.add({ channelId: 'c', workspaceId: 'w' })
    expect(u.channel('c')).toBe(2)
  })
})

describe('message preview', () => {
  it.each([
    ['exactly 80 characters stay whole', 'a'.repeat(80), 'a'.repeat(80)],
    ['81 characters are cut to 80 and "..."', 'b'.repeat(81), 'b'.repeat(80) + '...'],
    ['emoji count as one character each', '😀'.repeat(81), '😀'.repeat(80) + '...'],
    ['empty stays empty', '', ''],
  ])('%s', (_n, content, want) => {
    expect(messagePreview({ content })).toBe(want)
  })

  it("never shows an encrypted message's text", () => {
    expect(messagePreview({ content: 'Q2lwaGVy', encrypted: true })).toBe(ENCRYPTED_PREVIEW)
  })
})
