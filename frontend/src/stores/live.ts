// What the sockets bring, handed to the stores: messages, reactions, typing, presence, unread
// counts and notifications; the new-message flow (badge, toast, desktop notification, sound);
// and the window focus that the host's notifications depend on.
import { defineStore } from 'pinia'
import { ref, shallowRef } from 'vue'
import { on } from '../host/bridge'
import { NotifyNewMessage, SetBadgeCount, SetCurrentUserID, SetWindowFocused } from '../host/bindings'
import { Realtime, SOCKET_CLOSED, SOCKET_JOINED, member, memberText, type RealtimeEvent } from '../realtime'
import { FocusTracker, type NavigateRequest } from '../lib/chat/focus'
import { messagePreview } from '../lib/chat/preview'
import { TypingTracker, type Typist } from '../lib/chat/typing'
import type { Reaction } from '../host/bindings'
import type { Message } from '../lib/chat/shapes'
import { personName } from '../lib/chat/names'
import { errorText } from '../lib/errors'
import { useSessionStore } from './session'
import { pageRealtime } from './pageRealtime'
import { useChatStore } from './chat'
import { useMessagesStore } from './messages'
import { useEncryptionStore } from './encryption'
import { useToastsStore } from './toasts'
import { useBotsStore } from './bots'
import { useReadAloudStore } from './readAloud'
import { playSound, soundEffectsOn } from './prefs'

export interface LiveNotification {
  id: string
  type: string
  category: string
  title: string
  body: string
  priority: string
  channel_id?: string
  workspace_id?: string
  message_id?: string
  received: number
  /** Opened from the activity list. */
  read?: boolean
}

/** Announcements kept for the views that come later (calls, encryption). */
export interface KeptEvent {
  type: string
  at: number
  payload: RealtimeEvent
}

export interface LiveHooks {
  /** Opens a channel or DM (the shell's router). */
  navigate(to: NavigateRequest): void
  /** The first connection of a page that started from its cache without the platform. */
  reconnected?(): void
}

function asMessage(e: RealtimeEvent): Message | null {
  const d = e.data
  if (!d || typeof d !== 'object' || typeof (d as Message).id !== 'string') return null
  return d as Message
}

export const useLiveStore = defineStore('live', () => {
  const session = useSessionStore()
  const chat = useChatStore()
  const messages = useMessagesStore()
  const toasts = useToastsStore()
  const e2e = useEncryptionStore()

  const openChannelId = ref('')
  const typists = ref<Typist[]>([])
  const notifications = ref<LiveNotification[]>([])
  const huddleEvents = shallowRef<KeptEvent[]>([])
  const deviceEvents = shallowRef<KeptEvent[]>([])
  /** The chat socket holds its topic; false from a lost connection until it is back. */
  const online = ref(true)
  let joinedBefore = false
  /** Bots with a progress message in the works, by user id. */
  const workingBots = ref<Record<string, boolean>>({})

  const typing = new TypingTracker((l) => (typists.value = l))
  let rt: Realtime | null = null
  let hooks: LiveHooks | null = null
  const focus = new FocusTracker(
    { SetWindowFocused: (f) => SetWindowFocused(f), SetBadgeCount: (n) => SetBadgeCount(n) },
    (to) => hooks?.navigate(to),
  )
  const offs: (() => void)[] = []

  function realtime(): Realtime {
    if (!rt) {
      rt = pageRealtime()
    }
    return rt
  }

  function keep(list: typeof huddleEvents, e: RealtimeEvent): void {
    list.value = [...list.value.slice(-49), { type: e.type, at: Date.now(), payload: e }]
  }

  // ---- the new-message flow -----------------------------------------------------------------

  function channelInfo(channelId: string): { name: string; isDM: boolean; workspaceId: string } {
    const c = chat.channel(channelId)
    if (c) return { name: c.name, isDM: c.type === 'dm', workspaceId: c.workspace_id || chat.currentWorkspaceId }
    const dm = chat.dm(channelId)
    if (dm) return { name: '', isDM: true, workspaceId: (dm.workspace_id as string) || chat.currentWorkspaceId }
    return { name: '', isDM: false, workspaceId: '' }
  }

  /** A message from someone else in a channel that is not open. */
  function announce(m: Message, channelId: string): void {
    const info = channelInfo(channelId)
    focus.countMessage()
    chat.countUnread({ channelId, workspaceId: info.workspaceId, messageId: m.id })
    const preview = messagePreview(m)
    const senderName = personName({ ...chat.membersById.get(m.user_id), ...(m.user ?? {}) })
    toasts.show(
      {
        kind: 'message',
        title: info.isDM ? 'DM' : `#${info.name || 'channel'}`,
        sender: senderName,
        body: preview,
        channelId,
        isDM: info.isDM,
      },
      m.id,
    )
    NotifyNewMessage(senderName, m.user_id, info.isDM ? '' : info.name, channelId, preview, info.isDM).catch(
      () => undefined,
    )
    if (soundEffectsOn()) playSound('/sounds/message.wav', 0.5)
  }

  /** Encrypted messages are decrypted before they are shown (their preview stays the lock). */
  function applyNew(channelId: string, m: Message): void {
    if (m.encrypted) void e2e.reveal(m).then((x) => messages.applyNew(channelId, x))
    else messages.applyNew(channelId, m)
  }

  function onMessageNew(e: RealtimeEvent): void {
    const m = asMessage(e)
    if (!m) return
    const channelId = memberText(e, 'channel_id') || m.channel_id
    const mine = m.user_id === (session.user?.id ?? '')
    if (m.agent_working) workingBots.value = { ...workingBots.value, [m.user_id]: true }
    if (channelId === openChannelId.value) {
      chat.markRead(channelId, true)
      typing.stop(m.user_id)
      applyNew(channelId, m)
      if (!mine) useReadAloudStore().onNewMessage({ ...m, channel_id: channelId }, channelId)
      return
    }
    applyNew(channelId, m)
    // Thread replies follow the same rules as any other new message.
    if (mine || m.agent_working) return
    learnChannel(channelId)
    announce(m, channelId)
  }

  /** A conversation this page does not list yet (a DM someone just opened): listed and followed. */
  function learnChannel(channelId: string): void {
    if (!channelId || chat.channel(channelId) || chat.dm(channelId)) return
    void chat.reloadDMs().then(() => {
      if (chat.dm(channelId)) rt?.chat.subscribe(channelId)
    })
  }

  function onMessageUpdate(e: RealtimeEvent): void {
    const m = asMessage(e)
    if (!m) return
    if (m.agent_working === false && workingBots.value[m.user_id]) {
      const next = { ...workingBots.value }
      delete next[m.user_id]
      workingBots.value = next
    }
    const channelId = memberText(e, 'channel_id') || m.channel_id
    if (m.encrypted) void e2e.reveal(m).then((x) => messages.applyUpdate(channelId, x))
    else messages.applyUpdate(channelId, m)
  }

  function onMessageDelete(e: RealtimeEvent): void {
    const id = memberText(e, 'message_id') || memberText(e, 'id')
    if (id) messages.applyDelete(memberText(e, 'channel_id'), id, memberText(e, 'parent_id'))
  }

  function onReaction(e: RealtimeEvent): void {
    const channelId = memberText(e, 'channel_id')
    if (channelId !== openChannelId.value) return
    const d = (e.data && typeof e.data === 'object' ? e.data : e) as Partial<Reaction>
    if (!d.message_id || !d.emoji || !d.user_id) return
    const r: Reaction = {
      id: String(d.id ?? ''),
      message_id: d.message_id,
      user_id: d.user_id,
      emoji: d.emoji,
      created: String(d.created ?? ''),
    }
    messages.applyReaction(channelId, e.type === 'reaction.add' ? 'add' : 'remove', r)
  }

  function onTyping(e: RealtimeEvent): void {
    const channelId = memberText(e, 'channel_id')
    const userId = memberText(e, 'user_id')
    if (!userId || channelId !== openChannelId.value || userId === session.user?.id) return
    if (e.type === 'stop_typing') return typing.stop(userId)
    const known = chat.membersById.get(userId)
    typing.typing(userId, known ? personName(known) : 'Someone')
  }

  function onPresence(e: RealtimeEvent): void {
    const userId = memberText(e, 'user_id')
    const status =
      e.type === 'user.offline'
        ? 'offline'
        : e.type === 'user.online'
          ? 'online'
          : String(member(e, 'status') ?? 'online')
    chat.setPresence(userId, status)
  }

  function onWorkspaceUnread(e: RealtimeEvent): void {
    const d = (e.data ?? {}) as Record<string, unknown>
    const channelId = typeof d.channel_id === 'string' ? d.channel_id : undefined
    if (channelId) learnChannel(channelId)
    chat.countUnread({
      workspaceId: typeof d.workspace_id === 'string' ? d.workspace_id : undefined,
      channelId,
      messageId: typeof d.message_id === 'string' ? d.message_id : undefined,
      open: !!channelId && channelId === openChannelId.value,
    })
  }

  function onNotification(e: RealtimeEvent): void {
    const d = (e.data ?? {}) as Record<string, unknown>
    const s = (v: unknown) => (typeof v === 'string' ? v : '')
    const n: LiveNotification = {
      id: s(d.id) || `${Date.now()}`,
      type: s(d.type),
      category: s(d.category),
      title: s(d.title) || 'Notification',
      body: s(d.body),
      priority: s(d.priority),
      channel_id: s(d.channel_id) || undefined,
      workspace_id: s(d.workspace_id) || undefined,
      message_id: s(d.message_id) || undefined,
      received: Date.now(),
    }
    notifications.value = [n, ...notifications.value].slice(0, 100)
    // The open channel shows its messages already.
    if (n.channel_id && n.channel_id === openChannelId.value) return
    toasts.show(
      { kind: 'notification', title: n.title, body: n.body, channelId: n.channel_id },
      s(d.message_id) || undefined,
    )
  }

  function builtin(e: RealtimeEvent): void {
    if (e.type === 'workspace.unread') onWorkspaceUnread(e)
    else if (e.type === 'workspace.invite') void chat.loadWorkspaces().catch(() => undefined)
    else if (e.type === 'workspace.bot_updated') {
      const wid = String(((e.data ?? {}) as Record<string, unknown>).workspace_id ?? '')
      if (wid && wid === chat.currentWorkspaceId) {
        void chat.reloadDMs()
        useBotsStore().reloadIfLoaded(wid)
      }
    }
  }

  // ---- connection lost and back ---------------------------------------------------------------

  function onSocketJoined(): void {
    online.value = true
    if (joinedBefore) catchUp()
    else if (chat.cachedAt) hooks?.reconnected?.()
    joinedBefore = true
  }

  /** After a reconnection: what waited is sent, and all that was said meanwhile is fetched. */
  function catchUp(): void {
    void messages.catchUp()
  }

  // ---- start and stop -------------------------------------------------------------------------

  function onFocus(): void {
    focus.focus()
    const id = openChannelId.value
    if (id) chat.markRead(id)
  }
  function onBlur(): void {
    focus.blur()
  }

  /** Called by the main shell once it has a signed-in user. */
  async function start(h: LiveHooks): Promise<void> {
    hooks = h
    if (offs.length) return
    const r = realtime()
    const c = r.chat.listeners
    offs.push(
      r.chat.status.on(SOCKET_JOINED, onSocketJoined),
      r.chat.status.on(SOCKET_CLOSED, () => (online.value = false)),
      c.on('message.new', onMessageNew),
      c.on('message.update', onMessageUpdate),
      c.on('message.delete', onMessageDelete),
      c.on('reaction.add', onReaction),
      c.on('reaction.remove', onReaction),
      c.on('typing', onTyping),
      c.on('stop_typing', onTyping),
      c.on('presence.change', onPresence),
      c.on('user.online', onPresence),
      c.on('user.offline', onPresence),
      c.on('huddle.started', (e) => keep(huddleEvents, e)),
      c.on('huddle.ended', (e) => keep(huddleEvents, e)),
      c.on('huddle.session_created', (e) => keep(huddleEvents, e)),
      c.on('device.new', (e) => {
        keep(deviceEvents, e)
        void e2e.onDeviceNew((e.data ?? {}) as Record<string, unknown>)
      }),
      c.on('device.revoked', (e) => {
        keep(deviceEvents, e)
        void e2e.onDeviceRevoked((e.data ?? {}) as Record<string, unknown>)
      }),
      r.user.listeners.on('notification.new', onNotification),
    )
    r.user.builtin = builtin

    focus.start(typeof document !== 'undefined' && document.hasFocus())
    window.addEventListener('focus', onFocus)
    window.addEventListener('blur', onBlur)
    offs.push(
      () => window.removeEventListener('focus', onFocus),
      () => window.removeEventListener('blur', onBlur),
      on('notification:navigate', (d) => focus.request(d)),
      // Nothing of one user's workspaces stays in memory for the next one to sign in.
      session.onSignOut(() => {
        stop()
        chat.reset()
        messages.reset()
        toasts.clear()
      }),
    )

    const uid = session.user?.id ?? (await session.loadUser())?.id
    if (uid) SetCurrentUserID(uid).catch((e) => console.warn('[live] SetCurrentUserID:', errorText(e)))
    if (uid) void e2e.start(uid)
    await r.connect()
    for (const id of [...chat.joined, ...chat.dms.map((d) => d.id)]) r.chat.subscribe(id)
  }

  /** Sign-out or leaving the shell: sockets closed, subscriptions and listeners forgotten. */
  function stop(): void {
    offs.splice(0).forEach((f) => f())
    rt?.disconnect()
    rt = null
    joinedBefore = false
    online.value = true
    typing.clear()
    openChannelId.value = ''
  }

  /** Subscribes the channels of the workspace now shown (joined channels and DMs). */
  function subscribeWorkspace(): void {
    if (!rt) return
    for (const id of [...chat.joined, ...chat.dms.map((d) => d.id)]) rt.chat.subscribe(id)
  }

  /** The channel the user looks at now (empty for none). */
  function setOpenChannel(id: string): void {
    if (openChannelId.value === id) return
    typing.clear()
    openChannelId.value = id
    if (id) rt?.chat.subscribe(id)
  }

  function unsubscribe(id: string): void {
    rt?.chat.unsubscribe(id)
  }

  function sendTyping(event: 'typing' | 'stop_typing', channelId: string): void {
    if (!rt || !channelId) return
    if (event === 'typing') rt.chat.typing(channelId)
    else rt.chat.stopTyping(channelId)
  }

  return {
    openChannelId,
    online,
    typists,
    notifications,
    huddleEvents,
    deviceEvents,
    workingBots,
    start,
    stop,
    subscribeWorkspace,
    setOpenChannel,
    unsubscribe,
    sendTyping,
    /** For tests: the event handlers as the sockets call them. */
    handle: {
      onMessageNew,
      onMessageUpdate,
      onMessageDelete,
      onReaction,
      onTyping,
      onPresence,
      onNotification,
      builtin,
    },
    focusTracker: () => focus,
    realtimeClient: () => rt,
  }
})
