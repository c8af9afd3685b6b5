// Message histories of the opened channels and DMs, the open thread, and every change to them
// from the user's own actions and from the chat socket.
import { defineStore } from 'pinia'
import { ref, shallowReactive, shallowRef } from 'vue'
import {
  AddReaction,
  DeleteMessage,
  EditMessage,
  GetMessages,
  GetThreadMessages,
  RemoveReaction,
  SendEncryptedDMMessage,
  SendMessage,
  SendThreadReply,
  UploadFile,
} from '../host/bindings'
import {
  applyPage,
  emptyHistory,
  mergeMessages,
  nextOffset,
  PAGE_SIZE,
  removeMessage,
  upsertMessage,
  type History,
} from '../lib/chat/paging'
import { addReaction, removeReaction, tempReaction, toggleAction } from '../lib/chat/reactions'
import type { File as FileRec, Reaction } from '../host/bindings'
import type { Message } from '../lib/chat/shapes'
import { timeOf } from '../lib/chat/groups'
import { errorText } from '../lib/errors'
import { useSessionStore } from './session'
import { useEncryptionStore } from './encryption'
import { lockedView, withPlain } from '../lib/e2e/messages'
import { Outbox, isTransient, newClientId, type OutboxItem } from '../lib/chat/outbox'
import { fetchGap, gapAnchor, type GapAnchor } from '../lib/chat/gap'
import { MAX_HISTORIES, RecentIds, trimHistory } from '../lib/chat/retention'

export const THREAD_PAGE = 100
/** How long a message the user jumped to stays marked. */
export const HIGHLIGHT_MS = 6000
/** Older pages loaded at most while looking for a message to jump to. */
export const JUMP_MAX_PAGES = 40
/** How often queued messages are tried again while the server stays away. */
export const OUTBOX_RETRY_MS = 5000
/** Pages fetched at most to bridge what a channel missed while the socket was away. */
export const GAP_MAX_PAGES = 20
export { UNREADABLE } from '../lib/e2e/messages'

export interface Target {
  channelId: string
  isDM: boolean
  workspaceId: string
}

let localSeq = 0

function toBase64(buf: ArrayBuffer): string {
  const bytes = new Uint8Array(buf)
  let s = ''
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000))
  return btoa(s)
}

/**
 * A thread root's reply count after a reply of the page's own: the server's count (which a socket
 * update may have brought already) or the replies shown, whichever is more — never both added up.
 */
export function replyCountAfter(serverCount: number, shownReplies: number): number {
  return Math.max(serverCount, shownReplies)
}

/** An encrypted message not decrypted on this device says so instead of showing ciphertext. */
export function readable(m: Message): Message {
  return lockedView(m)
}

export const useMessagesStore = defineStore('messages', () => {
  const session = useSessionStore()
  const token = () => session.accessToken()
  const me = () => session.user?.id ?? ''
  const e2e = useEncryptionStore()

  const histories = shallowReactive(new Map<string, History>())
  const loading = ref<Record<string, 'latest' | 'older' | undefined>>({})
  const errors = ref<Record<string, string>>({})
  /** Ids of messages this page has just sent, so the socket's copy is not added again. */
  const sentIds = new Set<string>()
  /** The idempotency key of each message written here (by its page-side id). */
  const clientIds = new Map<string, string>()

  const threadRoot = shallowRef<Message | null>(null)
  const threadReplies = shallowRef<Message[]>([])
  const threadLoading = ref(false)
  const threadError = ref('')
  /** The message the user jumped to (from search or a notification), marked for a moment. */
  const highlight = shallowRef<{ channelId: string; id: string } | null>(null)
  let highlightTimer: ReturnType<typeof setTimeout> | undefined
  /** Thread replies whose deletion has been counted off their root already. */
  const deletedReplies = new Set<string>()
  /** Loads under way per channel, so a caller can wait for them. */
  const inflight = new Map<string, Promise<void>>()
  /** Channels showing the start cache's page, replaced whole (not merged) by the first page loaded. */
  const cachedChannels = new Set<string>()
  /** The conversation on screen; the ones the user left keep only their newest page. */
  let focused = ''
  const left = new Set<string>()
  const recent = new RecentIds(MAX_HISTORIES)
  /** Histories put in place whole by tools, kept whole. */
  const pinned = new Set<string>()

  function history(channelId: string): History {
    return histories.get(channelId) ?? emptyHistory()
  }

  function set(channelId: string, h: History): void {
    histories.set(channelId, left.has(channelId) && !pinned.has(channelId) ? trimHistory(h) : h)
  }

  function mustStay(channelId: string): boolean {
    return (
      channelId === focused ||
      pinned.has(channelId) ||
      inflight.has(channelId) ||
      history(channelId).messages.some((m) => m.pending || m.failed)
    )
  }

  /**
   * The conversation now on screen ('' for none). The one left keeps its newest page only (an older
   * page still on its way trims it when it lands), and the least recently opened ones go.
   */
  function focus(channelId: string): void {
    if (channelId === focused) return
    const was = focused
    focused = channelId
    left.delete(channelId)
    if (was) {
      left.add(was)
      const h = histories.get(was)
      const t = h && !pinned.has(was) && loading.value[was] !== 'older' ? trimHistory(h) : h
      if (t && t !== h) histories.set(was, t)
    }
    if (!channelId) return
    for (const old of recent.touch(channelId, mustStay)) {
      histories.delete(old)
      cachedChannels.delete(old)
      left.delete(old)
    }
  }

  function setLoading(channelId: string, v: 'latest' | 'older' | undefined): void {
    loading.value = { ...loading.value, [channelId]: v }
  }

  function track(channelId: string, p: Promise<void>): Promise<void> {
    inflight.set(channelId, p)
    void p.finally(() => {
      if (inflight.get(channelId) === p) inflight.delete(channelId)
    })
    return p
  }

  /** The newest page, merged with what is already here. */
  function loadLatest(channelId: string): Promise<void> {
    if (loading.value[channelId] === 'latest') return inflight.get(channelId) ?? Promise.resolve()
    return track(channelId, fetchLatest(channelId))
  }

  async function fetchLatest(channelId: string): Promise<void> {
    setLoading(channelId, 'latest')
    errors.value = { ...errors.value, [channelId]: '' }
    try {
      const r = await GetMessages(token(), channelId, PAGE_SIZE, 0)
      const page = (await e2e.revealAll(r?.messages ?? [])).map(readable)
      // A cached page may hold messages deleted since: the platform's page replaces it (what the user
      // wrote meanwhile and still waits to go stays below it).
      const cached = cachedChannels.delete(channelId)
      const h = cached ? emptyHistory() : history(channelId)
      let next = applyPage(h, page, r?.count ?? 0, PAGE_SIZE)
      const waiting = cached ? history(channelId).messages.filter((m) => m.pending) : []
      if (waiting.length > 0) next = { ...next, messages: [...next.messages, ...waiting] }
      // Nothing new (the socket kept the channel current): the list stays as it is.
      if (h.messages.length > 0 && next.messages === h.messages && next.total === h.total) return
      // Older pages loaded before stay; "more" follows the first page only when nothing older is here.
      set(
        channelId,
        h.messages.length > 0 ? { ...next, hasMore: h.hasMore && next.messages.length < next.total } : next,
      )
    } catch (e) {
      errors.value = { ...errors.value, [channelId]: errorText(e, 'Could not load the messages') }
    } finally {
      setLoading(channelId, undefined)
    }
  }

  function loadOlder(channelId: string): Promise<void> {
    const h = history(channelId)
    if (!h.hasMore || loading.value[channelId]) return Promise.resolve()
    return track(channelId, fetchOlder(channelId))
  }

  async function fetchOlder(channelId: string): Promise<void> {
    setLoading(channelId, 'older')
    try {
      const r = await GetMessages(token(), channelId, PAGE_SIZE, nextOffset(history(channelId)))
      const page = (await e2e.revealAll(r?.messages ?? [])).map(readable)
      set(channelId, applyPage(history(channelId), page, r?.count ?? 0, PAGE_SIZE))
    } catch (e) {
      errors.value = { ...errors.value, [channelId]: errorText(e, 'Could not load older messages') }
    } finally {
      setLoading(channelId, undefined)
    }
  }

  function find(channelId: string, id: string): Message | undefined {
    return history(channelId).messages.find((m) => m.id === id)
  }

  function replace(channelId: string, id: string, f: (m: Message) => Message): void {
    const h = history(channelId)
    const i = h.messages.findIndex((m) => m.id === id)
    if (i < 0) return
    const messages = h.messages.slice()
    messages[i] = f(messages[i]!)
    set(channelId, { ...h, messages })
    if (threadRoot.value?.id === id) threadRoot.value = messages[i]!
  }

  async function uploadFiles(target: Target, messageId: string, files: File[]): Promise<void> {
    for (const f of files) {
      try {
        const rec = (await UploadFile(
          token(),
          target.workspaceId,
          target.channelId,
          messageId,
          f.name,
          toBase64(await f.arrayBuffer()),
        )) as unknown as FileRec
        replace(target.channelId, messageId, (m) => ({ ...m, files: [...(m.files ?? []), rec] }))
      } catch (e) {
        console.error('[messages] upload failed:', errorText(e))
        throw new Error(`Could not upload ${f.name}: ${errorText(e)}`)
      }
    }
  }

  /** Posts a message; it shows at once and is replaced by the server's copy. */
  async function send(target: Target, content: string, files: File[] = [], clientId = newClientId()): Promise<Message> {
    const local: Message = {
      id: `local:${++localSeq}`,
      channel_id: target.channelId,
      user_id: me(),
      content,
      type: 'text',
      created: new Date().toISOString(),
      modified: new Date().toISOString(),
      edited_at: null,
      edited_by: null,
      parent_id: null,
      is_deleted: false,
      encrypted: false,
      key_version: 0,
      reply_count: 0,
      latest_reply_at: null,
      bot_app_id: null,
      user: session.user ?? undefined,
      reactions: [],
      files: null,
      link_previews: null,
      pending: true,
    }
    set(target.channelId, { ...history(target.channelId), messages: [...history(target.channelId).messages, local] })
    clientIds.set(local.id, clientId)
    // Behind messages that still wait, so that they arrive in the order written.
    if (outbox.size > 0 && files.length === 0) {
      outbox.add({ localId: local.id, target, content, queuedAt: Date.now(), clientId })
      void flushOutbox()
      return local
    }
    try {
      return await deliver(target, local.id, content, files, clientId)
    } catch (e) {
      // The server is away: the message waits, shown as pending, and goes once it is back.
      if (files.length > 0 || !isTransient(e)) throw e
      replace(target.channelId, local.id, (m) => ({ ...m, pending: true, failed: undefined }))
      outbox.add({ localId: local.id, target, content, queuedAt: Date.now(), clientId })
      return local
    }
  }

  /** Sends what the pending row localId shows and puts the server's copy in its place. */
  async function deliver(
    target: Target,
    localId: string,
    content: string,
    files: File[] = [],
    clientId = newClientId(),
  ): Promise<Message> {
    const metadata: Record<string, unknown> = { client_msg_id: clientId }
    if (files.length > 0) metadata.pending_file_count = files.length
    let sent: Message
    try {
      if (target.isDM) {
        const s = await e2e.seal(target.channelId, true, content)
        sent = await SendEncryptedDMMessage(
          token(),
          target.channelId,
          s.content,
          s.encrypted,
          s.keyVersion,
          '',
          metadata,
        )
      } else sent = await SendMessage(token(), target.channelId, content, metadata)
    } catch (e) {
      if (!isTransient(e) || files.length > 0)
        replace(target.channelId, localId, (m) => ({ ...m, pending: false, failed: errorText(e, 'Not sent') }))
      throw e
    }
    clientIds.delete(localId)
    // Unless the socket's copy came first, it is still to come and must not add a second row.
    if (!history(target.channelId).messages.some((x) => x.id === sent.id)) sentIds.add(sent.id)
    const h = removeMessage(history(target.channelId), localId)
    set(target.channelId, upsertMessage({ ...h, total: h.total }, readable(withPlain(sent, content))))
    if (files.length > 0) await uploadFiles(target, sent.id, files)
    return sent
  }

  /** Messages written while the server was away, in order. */
  const queued = ref(0)
  let outboxTimer: ReturnType<typeof setInterval> | undefined
  const outbox = new Outbox({
    send: (item: OutboxItem) =>
      deliver(item.target, item.localId, item.content, [], item.clientId).then(() => undefined),
    failed: (item, e) =>
      replace(item.target.channelId, item.localId, (m) => ({ ...m, pending: false, failed: errorText(e, 'Not sent') })),
    changed: (n) => {
      queued.value = n
      if (n > 0 && !outboxTimer) outboxTimer = setInterval(() => void flushOutbox(), OUTBOX_RETRY_MS)
      if (n === 0 && outboxTimer) {
        clearInterval(outboxTimer)
        outboxTimer = undefined
      }
    },
  })

  /** Sends what waits (the socket is back, or a retry tick); true when nothing is left. */
  function flushOutbox(): Promise<boolean> {
    return outbox.flush()
  }

  /**
   * After the socket was away: what waited is sent first (a send whose answer was lost then gets its
   * one copy back, and the fetch after it finds that copy in place), then each loaded channel fetches
   * every message it missed. Where each history ended is taken now, before live messages add to it.
   */
  async function catchUp(): Promise<void> {
    const anchors = new Map([...histories.entries()].map(([id, h]) => [id, gapAnchor(h.messages)] as const))
    await flushOutbox().catch(() => false)
    await Promise.all([...anchors].map(([id, anchor]) => loadGap(id, anchor)))
  }

  function loadGap(channelId: string, anchor: GapAnchor | null): Promise<void> {
    if (!anchor) return loadLatest(channelId)
    return track(channelId, fetchGapOf(channelId, anchor))
  }

  async function fetchGapOf(channelId: string, anchor: GapAnchor): Promise<void> {
    setLoading(channelId, 'latest')
    errors.value = { ...errors.value, [channelId]: '' }
    try {
      const r = await fetchGap(
        anchor,
        async (offset, limit) => {
          const page = await GetMessages(token(), channelId, limit, offset)
          return { messages: (await e2e.revealAll(page?.messages ?? [])).map(readable), count: page?.count ?? 0 }
        },
        PAGE_SIZE,
        GAP_MAX_PAGES,
      )
      const h = history(channelId)
      if (!r.complete) {
        // Too much to bridge: the newest pages stand alone, and scrolling back loads the rest in order.
        const kept = h.messages.filter((m) => m.pending || m.failed)
        set(channelId, { messages: mergeMessages(kept, r.messages), total: r.count, hasMore: true })
        return
      }
      const messages = mergeMessages(h.messages, r.messages)
      if (messages !== h.messages || r.count !== h.total) set(channelId, { ...h, messages, total: r.count })
    } catch (e) {
      errors.value = { ...errors.value, [channelId]: errorText(e, 'Could not load the messages') }
    } finally {
      setLoading(channelId, undefined)
    }
  }

  /** Tries a failed message again. */
  async function retry(target: Target, id: string): Promise<void> {
    const m = find(target.channelId, id)
    if (!m) return
    set(target.channelId, removeMessage(history(target.channelId), id))
    // The same key: a failed answer (garbage, cut short) may follow a send that the server did keep.
    await send(target, m.content, [], clientIds.get(id))
  }

  function discard(channelId: string, id: string): void {
    outbox.remove(id)
    clientIds.delete(id)
    set(channelId, removeMessage(history(channelId), id))
  }

  async function edit(channelId: string, id: string, content: string): Promise<void> {
    const before = find(channelId, id) ?? (threadReplies.value.find((m) => m.id === id) as Message | undefined)
    if (!before || before.content === content) return
    const s = before.encrypted ? await e2e.seal(channelId, true, content) : { content, encrypted: false, keyVersion: 0 }
    const edited = await EditMessage(token(), id, s.content, s.encrypted, s.keyVersion)
    applyUpdate(channelId, withPlain({ ...before, ...edited, content: edited.content ?? content }, content))
  }

  async function remove(channelId: string, id: string): Promise<void> {
    await DeleteMessage(token(), id)
    applyDelete(channelId, id)
  }

  /** Adds or takes back the user's reaction; the chip changes at once. */
  async function toggleReaction(channelId: string, m: Message, emoji: string): Promise<void> {
    const uid = me()
    const inThread = !find(channelId, m.id)
    const change = (f: (r: Reaction[] | null) => Reaction[]) => {
      if (inThread)
        threadReplies.value = threadReplies.value.map((x) => (x.id === m.id ? { ...x, reactions: f(x.reactions) } : x))
      else replace(channelId, m.id, (x) => ({ ...x, reactions: f(x.reactions) }))
    }
    const current = inThread
      ? threadReplies.value.find((x) => x.id === m.id)?.reactions
      : find(channelId, m.id)?.reactions
    if (toggleAction(current ?? m.reactions, emoji, uid) === 'remove') {
      const before = current ?? m.reactions ?? []
      change((r) => removeReaction(r, uid, emoji))
      try {
        await RemoveReaction(token(), m.id, emoji)
      } catch (e) {
        change(() => before.slice())
        throw e
      }
      return
    }
    const temp = tempReaction(m.id, uid, emoji)
    change((r) => addReaction(r, temp))
    try {
      const r = await AddReaction(token(), m.id, emoji)
      const real: Reaction = {
        id: typeof r?.id === 'string' && r.id ? r.id : `${m.id}:${uid}:${emoji}`,
        message_id: m.id,
        user_id: uid,
        emoji,
        created: typeof r?.created === 'string' ? r.created : temp.created,
      }
      change((list) => addReaction(list, real))
    } catch (e) {
      change((list) => (list ?? []).filter((x) => x.id !== temp.id))
      throw e
    }
  }

  // ---- live events ------------------------------------------------------------------------

  /**
   * "message.new" for a channel whose history is here. Returns false when the message was
   * not added (already shown, sent from here, or a thread reply).
   */
  function applyNew(channelId: string, raw: Message): boolean {
    const m = readable(raw)
    if (m.parent_id) {
      if (threadRoot.value?.id === m.parent_id && !threadReplies.value.some((x) => x.id === m.id)) {
        threadReplies.value = [...threadReplies.value, m]
        const shown = threadReplies.value.length
        replace(channelId, m.parent_id, (x) => ({
          ...x,
          reply_count: replyCountAfter(x.reply_count, shown),
          latest_reply_at: m.created,
        }))
      }
      return false
    }
    if (!histories.has(channelId)) return true
    const h = history(channelId)
    if (sentIds.has(m.id) || h.messages.some((x) => x.id === m.id)) {
      sentIds.delete(m.id)
      return false
    }
    // The socket may bring an own message before its send has answered: it takes the place
    // of the stand-in shown meanwhile, never a second row.
    const local = m.user_id === me() ? h.messages.findIndex((x) => x.pending && x.content === m.content) : -1
    if (local >= 0) {
      const messages = h.messages.slice()
      messages.splice(local, 1)
      set(channelId, upsertMessage({ ...h, messages }, m))
      return false
    }
    if (m.agent_working) {
      // A bot's progress replaces its earlier progress message rather than stacking up.
      const prev = h.messages.findIndex((x) => x.agent_working && x.user_id === m.user_id)
      if (prev >= 0) {
        const messages = h.messages.slice()
        messages[prev] = m
        set(channelId, { ...h, messages })
        return true
      }
    }
    set(channelId, upsertMessage(h, m))
    return true
  }

  function applyUpdate(channelId: string, raw: Message): void {
    const m = readable(raw)
    if (m.parent_id) {
      threadReplies.value = threadReplies.value.map((x) => (x.id === m.id ? { ...x, ...m } : x))
      return
    }
    if (!histories.has(channelId)) return
    const h = history(channelId)
    if (!h.messages.some((x) => x.id === m.id)) {
      // An update of a message this page has not seen yet (a bot's first progress) adds it.
      if (m.agent_working || timeOf(m) >= (h.messages.length ? timeOf(h.messages[h.messages.length - 1]!) : 0)) {
        set(channelId, upsertMessage(h, m))
      }
      return
    }
    replace(channelId, m.id, (x) => ({ ...x, ...m }))
  }

  /** A deleted message; a thread reply (its root named by `parentId`) counts off its root once. */
  function applyDelete(channelId: string, id: string, parentId = ''): void {
    if (threadRoot.value?.id === id) closeThread()
    const reply = threadReplies.value.find((x) => x.id === id)
    const root = parentId || reply?.parent_id || ''
    threadReplies.value = threadReplies.value.filter((x) => x.id !== id)
    if (root && !deletedReplies.has(id)) {
      deletedReplies.add(id)
      replace(channelId, root, (x) => ({ ...x, reply_count: Math.max(0, x.reply_count - 1) }))
    }
    if (histories.has(channelId)) set(channelId, removeMessage(history(channelId), id))
  }

  function applyReaction(channelId: string, kind: 'add' | 'remove', r: Reaction): void {
    const f = (list: Reaction[] | null) =>
      kind === 'add' ? addReaction(list, r) : removeReaction(list, r.user_id, r.emoji)
    if (threadReplies.value.some((x) => x.id === r.message_id)) {
      threadReplies.value = threadReplies.value.map((x) =>
        x.id === r.message_id ? { ...x, reactions: f(x.reactions) } : x,
      )
    }
    if (histories.has(channelId) && find(channelId, r.message_id))
      replace(channelId, r.message_id, (x) => ({ ...x, reactions: f(x.reactions) }))
  }

  // ---- threads ------------------------------------------------------------------------------

  async function openThread(root: Message): Promise<void> {
    threadRoot.value = root
    threadReplies.value = []
    threadError.value = ''
    threadLoading.value = true
    try {
      const r = await GetThreadMessages(token(), root.id, THREAD_PAGE, 0)
      if (threadRoot.value?.id !== root.id) return
      const list = (await e2e.revealAll(r?.messages ?? [])).map(readable)
      const known = new Map(threadReplies.value.map((x) => [x.id, x]))
      for (const m of list) known.set(m.id, m)
      threadReplies.value = [...known.values()].sort((a, b) => timeOf(a) - timeOf(b))
    } catch (e) {
      threadError.value = errorText(e, 'Could not load the thread')
    } finally {
      threadLoading.value = false
    }
  }

  function closeThread(): void {
    threadRoot.value = null
    threadReplies.value = []
    threadError.value = ''
  }

  async function reply(target: Target, content: string): Promise<void> {
    const root = threadRoot.value
    if (!root) return
    let m: Message
    if (target.isDM) {
      const s = await e2e.seal(target.channelId, true, content)
      m = withPlain(
        await SendEncryptedDMMessage(
          token(),
          target.channelId,
          s.content,
          s.encrypted,
          s.keyVersion,
          root.id,
          undefined,
        ),
        content,
      )
    } else m = await SendThreadReply(token(), target.channelId, content, root.id)
    if (threadRoot.value?.id === root.id && !threadReplies.value.some((x) => x.id === m.id)) {
      threadReplies.value = [...threadReplies.value, readable(m)]
    }
    // The socket's update of the root may have counted this reply already.
    const shown = threadRoot.value?.id === root.id ? threadReplies.value.length : 1
    replace(target.channelId, root.id, (x) => ({
      ...x,
      reply_count: replyCountAfter(x.reply_count, shown),
      latest_reply_at: m.created,
    }))
  }

  // ---- jumping to a message -------------------------------------------------------------------

  function mark(channelId: string, id: string): void {
    clearTimeout(highlightTimer)
    highlight.value = { channelId, id }
    highlightTimer = setTimeout(() => {
      if (highlight.value?.id === id) highlight.value = null
    }, HIGHLIGHT_MS)
  }

  /**
   * Loads the channel's history back to the message and marks it; answers whether it was found.
   * Loads of the channel already under way are waited for first.
   */
  async function jumpTo(channelId: string, id: string): Promise<boolean> {
    await (inflight.get(channelId) ?? Promise.resolve())
    if (!find(channelId, id)) await loadLatest(channelId)
    for (let n = 0; !find(channelId, id) && history(channelId).hasMore && n < JUMP_MAX_PAGES; n++) {
      await (inflight.get(channelId) ?? Promise.resolve())
      const before = history(channelId).messages.length
      await loadOlder(channelId)
      if (history(channelId).messages.length === before && errors.value[channelId]) break
    }
    const found = !!find(channelId, id)
    if (found) mark(channelId, id)
    return found
  }

  /** Opens the thread of a reply the user jumped to, with the reply marked. */
  async function jumpToReply(channelId: string, rootId: string, replyId: string): Promise<boolean> {
    await jumpTo(channelId, rootId)
    const root = find(channelId, rootId)
    if (!root) return false
    await openThread(root)
    mark(channelId, replyId)
    return replyId === rootId || threadReplies.value.some((x) => x.id === replyId)
  }

  /** The newest page as the last session saw it, shown until the platform's arrives. */
  function showCached(channelId: string, list: Message[], total: number): void {
    if (histories.has(channelId) || list.length === 0) return
    set(channelId, { messages: list, total: Math.max(total, list.length), hasMore: list.length < total })
    cachedChannels.add(channelId)
  }

  function reset(): void {
    cachedChannels.clear()
    histories.clear()
    focused = ''
    left.clear()
    recent.clear()
    pinned.clear()
    sentIds.clear()
    clientIds.clear()
    deletedReplies.clear()
    inflight.clear()
    clearTimeout(highlightTimer)
    highlight.value = null
    loading.value = {}
    errors.value = {}
    for (const i of [...outbox.list()]) outbox.remove(i.localId)
    closeThread()
  }

  return {
    histories,
    showCached,
    loading,
    errors,
    threadRoot,
    threadReplies,
    threadLoading,
    threadError,
    highlight,
    history,
    focus,
    loadLatest,
    loadOlder,
    find,
    send,
    queued,
    flushOutbox,
    catchUp,
    retry,
    discard,
    edit,
    remove,
    toggleReaction,
    applyNew,
    applyUpdate,
    applyDelete,
    applyReaction,
    openThread,
    closeThread,
    reply,
    jumpTo,
    jumpToReply,
    reset,
    /** Puts a whole history in place (tools and measurements); it is kept whole. */
    setHistory(channelId: string, h: History): void {
      pinned.add(channelId)
      histories.set(channelId, h)
    },
  }
})
