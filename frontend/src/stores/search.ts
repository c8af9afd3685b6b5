// The search dialog's state: open or closed, the text, quick hits while typing, the full results
// of messages, channels and people, and the recent searches.
import { defineStore } from 'pinia'
import { computed, ref, shallowRef } from 'vue'
import { QuickSearch, SearchChannels, SearchMessages, SearchWorkspaceUsers } from '../host/bindings'
import type { QuickSearchItem } from '../host/bindings'
import { LatestSearch } from '../lib/search/runner'
import {
  addRecent,
  CHANNEL_LIMIT,
  fullRows,
  MESSAGE_LIMIT,
  parseRecent,
  PEOPLE_LIMIT,
  QUICK_LIMIT,
  quickRows,
  wantsFull,
  type FullResults,
  type SearchRow,
} from '../lib/search/items'
import { errorText } from '../lib/errors'
import { storage } from '../lib/storage'
import { useChatStore } from './chat'
import { useSessionStore } from './session'

export const RECENT_KEY = 'recent_searches'
export const QUICK_DELAY_MS = 150

export const useSearchStore = defineStore('search', () => {
  const session = useSessionStore()
  const chat = useChatStore()
  const token = () => session.accessToken()

  /** A shell that can search is on screen (the title bar offers the field then). */
  const available = ref(false)
  const open = ref(false)
  const query = ref('')
  const mode = ref<'quick' | 'full'>('quick')
  const quick = shallowRef<QuickSearchItem[] | null>(null)
  const full = shallowRef<FullResults | null>(null)
  const busy = ref(false)
  const error = ref('')
  const recent = ref<string[]>(parseRecent(storage.getItem(RECENT_KEY)))

  const rows = computed<SearchRow[]>(() =>
    mode.value === 'full' && full.value ? fullRows(full.value) : quickRows(query.value, quick.value),
  )

  const quickRunner = new LatestSearch<QuickSearchItem[] | null>({
    delayMs: QUICK_DELAY_MS,
    run: async (q) => (await QuickSearch(token(), chat.currentWorkspaceId, q, QUICK_LIMIT))?.results ?? null,
    onResult: (v) => {
      quick.value = v
      error.value = ''
    },
    onError: (e) => (error.value = errorText(e, 'Search failed')),
    onBusy: (b) => (busy.value = b),
  })

  const fullRunner = new LatestSearch<FullResults>({
    delayMs: 0,
    run: async (q) => {
      const w = chat.currentWorkspaceId
      const t = token()
      const [m, c, p] = await Promise.all([
        SearchMessages(t, w, q, null, MESSAGE_LIMIT, 0),
        SearchChannels(t, w, q, CHANNEL_LIMIT),
        SearchWorkspaceUsers(t, w, q, PEOPLE_LIMIT, 0),
      ])
      return {
        messages: m?.results ?? [],
        messageTotal: m?.total ?? 0,
        channels: c?.results ?? [],
        people: p?.results ?? [],
      }
    },
    onResult: (v) => {
      full.value = v
      error.value = ''
    },
    onError: (e) => (error.value = errorText(e, 'Search failed')),
    onBusy: (b) => (busy.value = b),
  })

  function show(): void {
    if (!available.value) return
    open.value = true
    // The list of an empty box: the workspace's people and channels as the platform suggests them.
    if (quick.value === null && mode.value === 'quick') quickRunner.input(query.value, 0)
  }

  function close(): void {
    open.value = false
    quickRunner.cancel()
    fullRunner.cancel()
  }

  /** The text changed: back to quick hits, asked for shortly. */
  function type(text: string): void {
    query.value = text
    mode.value = 'quick'
    full.value = null
    fullRunner.cancel()
    quickRunner.input(text)
  }

  /** Messages, channels and people for the text; nothing for an empty text. */
  function searchFull(text = query.value): void {
    if (!wantsFull(text)) return
    query.value = text
    quickRunner.cancel()
    mode.value = 'full'
    recent.value = addRecent(recent.value, text)
    storage.setItem(RECENT_KEY, JSON.stringify(recent.value))
    fullRunner.input(text.trim(), 0)
  }

  /** The next page of messages, added below the ones shown. */
  async function moreMessages(): Promise<void> {
    const f = full.value
    if (!f || busy.value) return
    busy.value = true
    try {
      const r = await SearchMessages(
        token(),
        chat.currentWorkspaceId,
        query.value.trim(),
        null,
        MESSAGE_LIMIT,
        f.messages.length,
      )
      if (full.value !== f) return
      full.value = { ...f, messages: [...f.messages, ...(r?.results ?? [])], messageTotal: r?.total ?? f.messageTotal }
    } catch (e) {
      error.value = errorText(e, 'Search failed')
    } finally {
      busy.value = false
    }
  }

  /** A new workspace or user: nothing of the last one's results stays. */
  function reset(): void {
    close()
    query.value = ''
    mode.value = 'quick'
    quick.value = null
    full.value = null
    error.value = ''
  }

  return {
    available,
    open,
    query,
    mode,
    quick,
    full,
    busy,
    error,
    recent,
    rows,
    show,
    close,
    type,
    searchFull,
    moreMessages,
    reset,
  }
})
