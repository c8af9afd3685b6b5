import { beforeEach, describe, expect, it } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { nextTick } from 'vue'
import { ownPresence, useChatStore } from '../src/stores/chat'
import { useLiveStore } from '../src/stores/live'
import { replyCountAfter, useMessagesStore } from '../src/stores/messages'
import { useSessionStore } from '../src/stores/session'
import { useToastsStore } from '../src/stores/toasts'
import type { Message } from '../src/lib/chat/shapes'
import { chatMessage, installFakeHost, type FakeNativeHost } from './helpers'

const ME = 'u-me'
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
const ev = (type: string, m: Message, extra: Record<string, unknown> = {}) => ({
  type,
  channel_id: m.channel_id,
  data: m,
  ...extra,
})
const target = { channelId: 'c-gen', isDM: false, workspaceId: 'w1' }

let host: FakeNativeHost
beforeEach(async () => {
  localStorage.clear()
  localStorage.setItem('dalvo_sound_effects', 'false')
  host = installFakeHost({
    'main.App.SetBadgeCount': () => null,
    'main.App.NotifyNewMessage': () => false,
    'main.App.MarkChannelRead': () => null,
    'main.App.GetWorkspaces': () => [{ id: 'w1', name: 'W', slug: 'w', description: '', icon_url: '', owner: '' }],
    'main.App.GetWorkspaceUnreadSummary': () => [],
    'main.App.GetChannels': () => [
      { id: 'c-gen', workspace_id: 'w1', name: 'general', type: 'public' },
      { id: 'c-eng', workspace_id: 'w1', name: 'engineering', type: 'public' },
    ],
    'main.App.GetDMs': () => [],
    'main.App.GetWorkspaceMembers': () => [
      { user_id: BOB.id, display_name: 'Bob', status: 'online' },
      { user_id: ME, display_name: 'Me', status: 'offline' },
    ],
    'main.App.GetChannelUnreadSummary': () => [
      { channel_id: 'c-gen', unread_count: 0, unread_mentions: 0 },
      { channel_id: 'c-eng', unread_count: 0, unread_mentions: 0 },
    ],
  })
  setActivePinia(createPinia())
  localStorage.setItem('access_token', 'tok')
  useSessionStore().user = { id: ME, email: 'me@x', display_name: 'Me', status: 'offline' } as never
  const chat = useChatStore()
  await chat.loadWorkspaces()
  await chat.selectWorkspace('w1')
  useLiveStore().setOpenChannel('c-gen')
})

function calls(name: string): unknown[][] {
  return host.calls.filter((c) => c.name === `main.App.${name}`).map((c) => c.args)
}

describe('reply counts', () => {
  it('never add the server count and the shown replies', () => {
    expect([replyCountAfter(0, 1), replyCountAfter(1, 1), replyCountAfter(4, 2), replyCountAfter(1, 3)]).toEqual([
      1, 1, 4, 3,
    ])
  })

  // The three orders in which the own reply, the socket's copy of it and the root's update arrive.
  const orders: [string, ('answer' | 'new' | 'update')[]][] = [
    ['answer first', ['answer', 'new', 'update']],
    ["root's update first", ['update', 'answer', 'new']],
    ["socket's copy first", ['new', 'update', 'answer']],
  ]
  for (const [label, order] of orders) {
    it(`one own reply shows "1 reply" in the channel and in the thread (${label})`, async () => {
      const store = useMessagesStore()
      const live = useLiveStore()
      const root = msg({ id: 'root', user_id: ME, user: undefined })
      store.setHistory('c-gen', { messages: [root], total: 1, hasMore: false })
      host.handlers['main.App.GetThreadMessages'] = () => ({ messages: [], count: 0 })
      await store.openThread(root)
      const reply = msg({ id: 'r1', user_id: ME, user: undefined, parent_id: 'root' })
      let answer!: (m: Message) => void
      host.handlers['main.App.SendThreadReply'] = () => new Promise<Message>((r) => (answer = r))
      const sending = store.reply(target, reply.content)
      await Promise.resolve()
      for (const step of order) {
        if (step === 'answer') {
          answer(reply)
          await sending
        } else if (step === 'new') live.handle.onMessageNew(ev('message.new', reply))
        else live.handle.onMessageUpdate(ev('message.update', { ...root, reply_count: 1 }))
      }
      await sending
      expect(store.history('c-gen').messages[0]!.reply_count).toBe(1)
      expect(store.threadReplies.map((m) => m.id)).toEqual(['r1'])
    })
  }

  it("someone else's reply while the thread is open counts once, and its deletion once", () => {
    const store = useMessagesStore()
    const live = useLiveStore()
    const root = msg({ id: 'root2' })
    store.setHistory('c-gen', { messages: [root], total: 1, hasMore: false })
    void store.openThread(root)
    const reply = msg({ id: 'r2', parent_id: 'root2' })
    live.handle.onMessageNew(ev('message.new', reply))
    live.handle.onMessageUpdate(ev('message.update', { ...root, reply_count: 1 }))
    live.handle.onMessageNew(ev('message.new', reply))
    expect(store.history('c-gen').messages[0]!.reply_count).toBe(1)
    const del = { type: 'message.delete', channel_id: 'c-gen', data: { id: 'r2', parent_id: 'root2' } }
    live.handle.onMessageDelete(del)
    live.handle.onMessageDelete(del)
    expect(store.history('c-gen').messages[0]!.reply_count).toBe(0)
    expect(store.threadReplies).toEqual([])
  })
})

describe('own presence', () => {
  it('shows the signed-in user as online whatever the member list or presence says', async () => {
    const chat = useChatStore()
    expect(chat.presence[ME]).toBe('online')
    expect(chat.presence[BOB.id]).toBe('online')
    useLiveStore().handle.onPresence({ type: 'user.offline', user_id: ME })
    useLiveStore().handle.onPresence({ type: 'user.offline', user_id: BOB.id })
    expect([chat.presence[ME], chat.presence[BOB.id]]).toEqual(['online', 'offline'])
  })

  it('follows a status the user picks', async () => {
    const chat = useChatStore()
    const session = useSessionStore()
    session.user = { ...session.user!, status: 'away' }
    await nextTick()
    expect(chat.presence[ME]).toBe('away')
    useLiveStore().handle.onPresence({ type: 'presence.change', user_id: ME, data: { status: 'online' } })
    expect(chat.presence[ME]).toBe('away')
    expect([ownPresence('busy'), ownPresence('offline'), ownPresence(''), ownPresence(undefined)]).toEqual([
      'busy',
      'online',
      'online',
      'online',
    ])
  })
})

describe('thread replies in other channels', () => {
  it('raise the badge and unread count, toast and notify like any new message', () => {
    const live = useLiveStore()
    live.handle.onMessageNew(ev('message.new', msg({ channel_id: 'c-eng', parent_id: 'root', content: 'in a thread' })))
    expect(calls('SetBadgeCount')).toEqual([[1]])
    expect(useChatStore().channelUnread('c-eng')).toBe(1)
    expect(useToastsStore().toasts.map((t) => [t.title, t.body])).toEqual([['#engineering', 'in a thread']])
    expect(calls('NotifyNewMessage')).toEqual([['Bob', BOB.id, 'engineering', 'c-eng', 'in a thread', false]])
  })

  it("stay quiet when they are the own, a bot's progress, or in the open channel", () => {
    const live = useLiveStore()
    live.handle.onMessageNew(
      ev('message.new', msg({ channel_id: 'c-eng', parent_id: 'r', user_id: ME, user: undefined })),
    )
    live.handle.onMessageNew(ev('message.new', msg({ channel_id: 'c-eng', parent_id: 'r', agent_working: true })))
    live.handle.onMessageNew(ev('message.new', msg({ channel_id: 'c-gen', parent_id: 'r' })))
    expect(calls('SetBadgeCount')).toEqual([])
    expect(calls('NotifyNewMessage')).toEqual([])
  })
})
