import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { nextTick } from 'vue'
import { useChatStore } from '../src/stores/chat'
import { useLiveStore } from '../src/stores/live'
import { useMessagesStore } from '../src/stores/messages'
import { useSessionStore } from '../src/stores/session'
import { useToastsStore, MAX_TOASTS } from '../src/stores/toasts'
import type { Message } from '../src/lib/chat/shapes'
import { chatMessage, installFakeHost, type FakeNativeHost } from './helpers'

const ME = 'u-me'
/** Every send carries its own idempotency key. */
const KEY_ONLY = /^\{"client_msg_id":"[0-9a-f]{32}"\}$/
const BOB = { id: 'u-bob', display_name: 'Bob', email: 'bob@x' }
let seq = 0
function msg(over: Partial<Message> = {}): Message {
  seq++
  return chatMessage({
    id: `m${seq}`,
    channel_id: 'c-gen',
    user_id: BOB.id,
    content: `hello ${seq}`,
    created: new Date(Date.UTC(2025, 0, 1, 10, seq)).toISOString(),
    user: BOB,
    ...over,
  })
}
const ev = (type: string, m: Message, channel = m.channel_id) => ({ type, channel_id: channel, data: m })

let host: FakeNativeHost
const plays: string[] = []

beforeEach(async () => {
  localStorage.clear()
  plays.length = 0
  vi.stubGlobal(
    'Audio',
    class {
      volume = 1
      constructor(public src: string) {}
      play() {
        plays.push(this.src)
        return Promise.resolve()
      }
    },
  )
  host = installFakeHost({
    'main.App.SetBadgeCount': () => null,
    'main.App.NotifyNewMessage': () => false,
    'main.App.MarkChannelRead': () => null,
    'main.App.SetWindowFocused': () => null,
    'main.App.GetWorkspaces': () => [{ id: 'w1', name: 'W', slug: 'w', description: '', icon_url: '', owner: '' }],
    'main.App.GetWorkspaceUnreadSummary': () => [],
    'main.App.GetChannels': () => [
      { id: 'c-gen', workspace_id: 'w1', name: 'general', type: 'public' },
      { id: 'c-eng', workspace_id: 'w1', name: 'engineering', type: 'public' },
    ],
    'main.App.GetDMs': () => [{ id: 'd-bob', workspace_id: 'w1', members: [{ user_id: ME }, { user_id: BOB.id }] }],
    'main.App.GetWorkspaceMembers': () => [{ user_id: BOB.id, display_name: 'Bob' }],
    'main.App.GetChannelUnreadSummary': () => [
      { channel_id: 'c-gen', unread_count: 0, unread_mentions: 0 },
      { channel_id: 'c-eng', unread_count: 2, unread_mentions: 0 },
    ],
  })
  setActivePinia(createPinia())
  localStorage.setItem('access_token', 'tok')
  const session = useSessionStore()
  session.user = { id: ME, email: 'me@x', display_name: 'Me' } as never
  const chat = useChatStore()
  await chat.loadWorkspaces()
  await chat.selectWorkspace('w1')
  useLiveStore().setOpenChannel('c-gen')
})

function calls(name: string): unknown[][] {
  return host.calls.filter((c) => c.name === `main.App.${name}`).map((c) => c.args)
}

describe('new messages in other channels', () => {
  it('raise the badge and the unread count, toast, notify the host and play the sound', async () => {
    const live = useLiveStore()
    const chat = useChatStore()
    const long = 'x'.repeat(100)
    live.handle.onMessageNew(ev('message.new', msg({ channel_id: 'c-eng', content: long })))
    await nextTick()
    expect(calls('SetBadgeCount')).toEqual([[1]])
    expect(chat.channelUnread('c-eng')).toBe(3)
    const t = useToastsStore().toasts[0]!
    expect([t.title, t.sender, t.body]).toEqual(['#engineering', 'Bob', 'x'.repeat(80) + '...'])
    expect(calls('NotifyNewMessage')).toEqual([['Bob', BOB.id, 'engineering', 'c-eng', 'x'.repeat(80) + '...', false]])
    expect(plays).toEqual(['/sounds/message.wav'])
  })

  it('count a message once when the user socket announces it as well', () => {
    const live = useLiveStore()
    const m = msg({ channel_id: 'c-eng' })
    live.handle.onMessageNew(ev('message.new', m))
    live.handle.builtin({
      type: 'workspace.unread',
      data: { workspace_id: 'w1', channel_id: 'c-eng', message_id: m.id },
    })
    expect(useChatStore().channelUnread('c-eng')).toBe(3)
    expect(useChatStore().workspaceUnread('w1')).toBe(1)
  })

  it('leave out own messages and bot progress', () => {
    const live = useLiveStore()
    live.handle.onMessageNew(ev('message.new', msg({ channel_id: 'c-eng', user_id: ME, user: undefined })))
    live.handle.onMessageNew(ev('message.new', msg({ channel_id: 'c-eng', agent_working: true })))
    expect(calls('SetBadgeCount')).toEqual([])
    expect(calls('NotifyNewMessage')).toEqual([])
    expect(useToastsStore().toasts).toEqual([])
  })

  it('name a DM "DM" and pass an empty channel name; never show encrypted text', () => {
    const live = useLiveStore()
    live.handle.onMessageNew(ev('message.new', msg({ channel_id: 'd-bob', content: 'c2VjcmV0', encrypted: true })))
    expect(useToastsStore().toasts[0]!.title).toBe('DM')
    expect(calls('NotifyNewMessage')).toEqual([['Bob', BOB.id, '', 'd-bob', '🔒 Encrypted message', true]])
  })

  it('stay silent with sound effects off', () => {
    localStorage.setItem('dalvo_sound_effects', 'false')
    useLiveStore().handle.onMessageNew(ev('message.new', msg({ channel_id: 'c-eng' })))
    expect(plays).toEqual([])
    expect(calls('SetBadgeCount')).toEqual([[1]])
  })

  it('show at most three toasts, the newest ones', () => {
    const live = useLiveStore()
    for (let i = 0; i < 5; i++)
      live.handle.onMessageNew(ev('message.new', msg({ channel_id: 'c-eng', content: `n${i}` })))
    expect(useToastsStore().toasts.map((t) => t.body)).toEqual(['n2', 'n3', 'n4'])
    expect(MAX_TOASTS).toBe(3)
  })
})

describe('the open channel', () => {
  it('shows a live message without announcing it, and keeps its count at zero', async () => {
    const live = useLiveStore()
    const store = useMessagesStore()
    store.setHistory('c-gen', { messages: [msg()], total: 1, hasMore: false })
    const m = msg()
    live.handle.onMessageNew(ev('message.new', m))
    live.handle.builtin({
      type: 'workspace.unread',
      data: { workspace_id: 'w1', channel_id: 'c-gen', message_id: 'other' },
    })
    expect(store.history('c-gen').messages.map((x) => x.id)).toContain(m.id)
    expect(useChatStore().channelUnread('c-gen')).toBe(0)
    expect(calls('SetBadgeCount')).toEqual([])
    live.handle.onMessageNew(ev('message.new', m)) // the same again: not a second row
    expect(store.history('c-gen').messages.filter((x) => x.id === m.id)).toHaveLength(1)
  })

  it("replaces a bot's earlier progress message instead of stacking another", () => {
    const live = useLiveStore()
    const store = useMessagesStore()
    store.setHistory('c-gen', { messages: [], total: 0, hasMore: false })
    live.handle.onMessageNew(ev('message.new', msg({ id: 'p1', user_id: 'bot', agent_working: true })))
    live.handle.onMessageNew(ev('message.new', msg({ id: 'p2', user_id: 'bot', agent_working: true })))
    expect(store.history('c-gen').messages.map((x) => x.id)).toEqual(['p2'])
    expect(live.workingBots).toEqual({ bot: true })
    live.handle.onMessageUpdate(
      ev('message.update', msg({ id: 'p2', user_id: 'bot', agent_working: false, content: 'done' })),
    )
    expect(store.history('c-gen').messages[0]!.content).toBe('done')
    expect(live.workingBots).toEqual({})
  })

  it('shows typing only for the open channel, with the member\'s name or "Someone"', () => {
    const live = useLiveStore()
    live.handle.onTyping({ type: 'typing', channel_id: 'c-eng', user_id: BOB.id })
    expect(live.typists).toEqual([])
    live.handle.onTyping({ type: 'typing', channel_id: 'c-gen', data: { user_id: BOB.id } })
    live.handle.onTyping({ type: 'typing', channel_id: 'c-gen', user_id: 'u-stranger' })
    expect(live.typists.map((t) => t.name)).toEqual(['Bob', 'Someone'])
    live.handle.onTyping({ type: 'stop_typing', channel_id: 'c-gen', user_id: BOB.id })
    expect(live.typists.map((t) => t.name)).toEqual(['Someone'])
  })

  it('applies reactions of the open channel only, once per id', () => {
    const live = useLiveStore()
    const store = useMessagesStore()
    const m = msg()
    store.setHistory('c-gen', { messages: [m], total: 1, hasMore: false })
    store.setHistory('c-eng', { messages: [{ ...m, channel_id: 'c-eng' }], total: 1, hasMore: false })
    const r = { id: 'r1', message_id: m.id, user_id: BOB.id, emoji: '🎉' }
    live.handle.onReaction({ type: 'reaction.add', channel_id: 'c-gen', data: r })
    live.handle.onReaction({ type: 'reaction.add', channel_id: 'c-gen', data: r })
    live.handle.onReaction({ type: 'reaction.add', channel_id: 'c-eng', data: r })
    expect(store.history('c-gen').messages[0]!.reactions).toHaveLength(1)
    expect(store.history('c-eng').messages[0]!.reactions).toHaveLength(0)
    live.handle.onReaction({ type: 'reaction.remove', channel_id: 'c-gen', data: { ...r, id: 'other' } })
    expect(store.history('c-gen').messages[0]!.reactions).toHaveLength(0)
  })
})

describe('own actions', () => {
  it("shows one row when the socket's copy of a sent message arrives before the answer", async () => {
    const store = useMessagesStore()
    const live = useLiveStore()
    store.setHistory('c-gen', { messages: [], total: 0, hasMore: false })
    let answer!: (m: Message) => void
    host.handlers['main.App.SendMessage'] = () => new Promise<Message>((r) => (answer = r))
    const sending = store.send({ channelId: 'c-gen', isDM: false, workspaceId: 'w1' }, 'hi there')
    await Promise.resolve()
    expect(store.history('c-gen').messages.map((m) => m.pending)).toEqual([true])
    const real = msg({ id: 'srv-1', user_id: ME, user: undefined, content: 'hi there' })
    live.handle.onMessageNew(ev('message.new', real))
    answer(real)
    await sending
    expect(store.history('c-gen').messages.map((m) => [m.id, !!m.pending])).toEqual([['srv-1', false]])
    expect(calls('SendMessage')).toEqual([['tok', 'c-gen', 'hi there', expect.stringMatching(KEY_ONLY)]])
  })

  it('sends a DM with a bot as plain text with key version 0, and file counts as metadata', async () => {
    const store = useMessagesStore()
    // A DM of people is encrypted (e2e-messages.test.ts); one with a bot stays readable to the bot.
    useChatStore().dms = [
      { id: 'd-bob', workspace_id: 'w1', members: [{ user_id: ME }, { user_id: BOB.id, is_bot: true }] },
    ]
    host.handlers['main.App.SendEncryptedDMMessage'] = () => msg({ id: 'd1', user_id: ME, channel_id: 'd-bob' })
    host.handlers['main.App.SendMessage'] = () => msg({ id: 's1', user_id: ME })
    host.handlers['main.App.UploadFile'] = () => ({
      id: 'f1',
      file_name: 'a.txt',
      url: '/a',
      mime_type: 'text/plain',
      file_size: 1,
    })
    await store.send({ channelId: 'd-bob', isDM: true, workspaceId: 'w1' }, 'psst')
    await store.send({ channelId: 'c-gen', isDM: false, workspaceId: 'w1' }, 'see file', [new File(['x'], 'a.txt')])
    expect(calls('SendEncryptedDMMessage')).toEqual([
      ['tok', 'd-bob', 'psst', false, 0, '', expect.stringMatching(KEY_ONLY)],
    ])
    expect(calls('SendMessage')).toEqual([
      [
        'tok',
        'c-gen',
        'see file',
        expect.stringMatching(/^\{"client_msg_id":"[0-9a-f]{32}","pending_file_count":1\}$/),
      ],
    ])
    expect(calls('UploadFile')).toEqual([['tok', 'w1', 'c-gen', 's1', 'a.txt', 'eA==']])
  })

  it('marks a failed send and can try again', async () => {
    const store = useMessagesStore()
    store.setHistory('c-gen', { messages: [], total: 0, hasMore: false })
    host.handlers['main.App.SendMessage'] = () => {
      throw new Error('API error 403: Join the channel to post in it')
    }
    await expect(store.send({ channelId: 'c-gen', isDM: false, workspaceId: 'w1' }, 'x')).rejects.toThrow()
    const failed = store.history('c-gen').messages[0]!
    expect(failed.failed).toBe('API error 403: Join the channel to post in it')
    host.handlers['main.App.SendMessage'] = () => msg({ id: 'ok', user_id: ME, content: 'x' })
    await store.retry({ channelId: 'c-gen', isDM: false, workspaceId: 'w1' }, failed.id)
    expect(store.history('c-gen').messages.map((m) => m.id)).toEqual(['ok'])
  })

  it("toggles a reaction: adds with the server's id, takes it back, and undoes a failed change", async () => {
    const store = useMessagesStore()
    const m = msg()
    store.setHistory('c-gen', { messages: [m], total: 1, hasMore: false })
    host.handlers['main.App.AddReaction'] = () => ({ id: 'srv-r', emoji: '👍' })
    host.handlers['main.App.RemoveReaction'] = () => null
    await store.toggleReaction('c-gen', m, '👍')
    expect(store.history('c-gen').messages[0]!.reactions!.map((r) => [r.id, r.user_id])).toEqual([['srv-r', ME]])
    await store.toggleReaction('c-gen', store.history('c-gen').messages[0]!, '👍')
    expect(store.history('c-gen').messages[0]!.reactions).toEqual([])
    expect(calls('RemoveReaction')).toEqual([['tok', m.id, '👍']])
    host.handlers['main.App.AddReaction'] = () => {
      throw new Error('nope')
    }
    await expect(store.toggleReaction('c-gen', m, '🎉')).rejects.toThrow('nope')
    expect(store.history('c-gen').messages[0]!.reactions).toEqual([])
  })

  it('pages backwards with overlapping offsets', async () => {
    const store = useMessagesStore()
    const all = Array.from({ length: 120 }, (_, i) =>
      msg({ id: `h${i}`, created: new Date(Date.UTC(2025, 1, 1, 0, i)).toISOString() }),
    )
    host.handlers['main.App.GetMessages'] = (_t: string, _c: string, limit: number, offset: number) => {
      const end = all.length - offset
      return { messages: all.slice(Math.max(0, end - limit), end).reverse(), count: all.length }
    }
    await store.loadLatest('c-gen')
    await store.loadOlder('c-gen')
    await store.loadOlder('c-gen')
    await store.loadOlder('c-gen') // nothing more: no call
    const h = store.history('c-gen')
    expect(h.messages.map((m) => m.id)).toEqual(all.map((m) => m.id))
    expect(h.hasMore).toBe(false)
    expect(calls('GetMessages').map((a) => a[3])).toEqual([0, 45, 90])
  })
})

describe('sign-out', () => {
  it('closes the sockets, forgets every workspace and message, and clears the tokens', async () => {
    host.handlers['main.App.SetCurrentUserID'] = () => null
    host.handlers['main.App.Logout'] = () => null
    host.handlers['main.App.ClearTokens'] = () => null
    const live = useLiveStore()
    const messages = useMessagesStore()
    messages.setHistory('c-gen', { messages: [msg()], total: 1, hasMore: false })
    await live.start({ navigate: () => {} })
    expect(live.realtimeClient()?.chat.open).toBe(true)
    expect(calls('SetCurrentUserID')).toEqual([[ME]])
    const client = live.realtimeClient()!
    await useSessionStore().signOut()
    expect(client.chat.open).toBe(false)
    expect(client.user.open).toBe(false)
    expect(live.realtimeClient()).toBeNull()
    expect(useChatStore().workspaces).toEqual([])
    expect(messages.histories.size).toBe(0)
    expect(calls('ClearTokens')).toEqual([[]])
    expect([localStorage.getItem('access_token'), localStorage.getItem('refresh_token')]).toEqual([null, null])
  })
})
