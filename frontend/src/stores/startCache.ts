// Instant start: what the main shell last showed is saved as it changes and shown at the next start
// before the platform answers (and when it does not answer at all), marked as possibly stale.
import { defineStore } from 'pinia'
import { ref, watch } from 'vue'
import {
  START_CACHE_KEY,
  emptySnapshot,
  parseSnapshot,
  rememberPage,
  serialize,
  withLists,
  type StartSnapshot,
} from '../lib/cache/startCache'
import type { User } from '../host/bindings'
import type { Message } from '../lib/chat/shapes'
import { storage } from '../lib/storage'
import { userIdFromToken } from '../realtime/jwt'
import { useChatStore } from './chat'
import { useMessagesStore } from './messages'
import { useSessionStore } from './session'

/** Changes are written at most this often (and when the page goes). */
export const SAVE_DELAY_MS = 800

export const useStartCacheStore = defineStore('startCache', () => {
  const session = useSessionStore()
  const chat = useChatStore()
  const messages = useMessagesStore()
  /** The time the snapshot shown was saved; 0 when nothing cached shows. */
  const shownAt = ref(0)
  let snap: StartSnapshot | null = null
  let timer: ReturnType<typeof setTimeout> | undefined
  let offs: (() => void)[] = []
  /** Channels whose page changed since the last save, oldest first: one left before the save still counts. */
  const changedPages = new Set<string>()

  const owner = (): string => session.user?.id || userIdFromToken(session.accessToken()) || ''

  /** Shows the saved snapshot of this user, if any; answers whether something shows. */
  function restore(): boolean {
    const s = parseSnapshot(storage.getItem(START_CACHE_KEY), Date.now(), owner())
    snap = s
    if (!s || s.workspaces.length === 0) return false
    if (!session.user && s.user) session.user = s.user as User
    chat.showCached(s)
    for (const p of s.pages) messages.showCached(p.channelId, p.messages as Message[], p.total)
    shownAt.value = s.savedAt
    return true
  }

  function save(): void {
    clearTimeout(timer)
    timer = undefined
    const uid = owner()
    // Only what the platform said is saved: cached lists shown again would only age in place.
    if (!uid || chat.cachedAt || !chat.currentWorkspaceId || chat.workspaces.length === 0) return
    const now = Date.now()
    let s = snap && snap.userId === uid ? snap : emptySnapshot(uid, now)
    s = withLists(
      s,
      {
        workspaces: chat.workspaces,
        workspaceId: chat.currentWorkspaceId,
        channels: chat.channels,
        dms: chat.dms,
        joined: chat.joined,
        unread: chat.unreadCounts(),
      },
      now,
    )
    s.user = session.user ?? null
    // Messages decrypted on this device never go to storage in clear. The open channel goes last,
    // so that it counts as the most recently opened.
    const open = openChannel()
    changedPages.delete(open)
    for (const id of [...changedPages, open]) {
      const h = id ? messages.histories.get(id) : undefined
      if (!h || h.messages.length === 0) continue
      const plain = h.messages.filter((m) => !m.encrypted && !m.pending && !m.failed)
      s = rememberPage(s, id, plain, h.total, now)
    }
    changedPages.clear()
    snap = s
    const text = serialize(s)
    if (text !== null) storage.setItem(START_CACHE_KEY, text)
  }

  let openChannel: () => string = () => ''

  function later(): void {
    if (timer === undefined) timer = setTimeout(save, SAVE_DELAY_MS)
  }

  /** Saves as the lists and the open channel's newest page change; `open` names the open channel. */
  function install(open: () => string): void {
    if (offs.length) return
    openChannel = open
    const stopLists = watch(
      () => [chat.workspaces, chat.currentWorkspaceId, chat.channels, chat.dms, chat.joined, chat.unreadTick],
      later,
    )
    const stopPage = watch(
      () => [open(), open() ? messages.histories.get(open()) : undefined] as const,
      ([id], before) => {
        // A page seen and left within the save delay is saved with the next one.
        const [prevId, prevH] = before ?? ['', undefined]
        if (prevId && prevId !== id && prevH) changedPages.add(prevId)
        later()
      },
    )
    const stopShown = watch(
      () => chat.cachedAt,
      (v) => {
        if (!v) shownAt.value = 0
      },
    )
    const onHide = () => {
      if (timer !== undefined) save()
    }
    window.addEventListener('pagehide', onHide)
    offs = [stopLists, stopPage, stopShown, () => window.removeEventListener('pagehide', onHide)]
  }

  function uninstall(): void {
    if (timer !== undefined) save()
    offs.splice(0).forEach((f) => f())
  }

  /** Signing out forgets what was saved: the next user of this computer sees nothing of it. */
  session.onSignOut(() => {
    clearTimeout(timer)
    timer = undefined
    changedPages.clear()
    snap = null
    shownAt.value = 0
    storage.removeItem(START_CACHE_KEY)
  })

  return { shownAt, restore, install, uninstall, save }
})
