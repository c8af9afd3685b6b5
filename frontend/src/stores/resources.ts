// A channel's resource page: read it with its version, save an edit from that version, follow edits
// by others live, and read the history twenty edits at a time.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { GetChannelResource, GetChannelResourceHistory, UpdateChannelResource } from '../host/bindings'
import { isVersionConflict, PAGE_SIZE } from '../lib/files/lists'
import { errorText } from '../lib/errors'
import type { RealtimeEvent } from '../realtime'
import { useLiveStore } from './live'
import { useSessionStore } from './session'

export interface Resource {
  channel: string
  content: string
  version: number
  updated_by?: string | null
  updated_at?: string | null
}

export interface ResourceEdit {
  id?: string
  version: number
  content: string
  user_id?: string
  created?: string
}

function asResource(v: unknown, channelId: string): Resource {
  const r = (v ?? {}) as Partial<Resource>
  return {
    channel: typeof r.channel === 'string' ? r.channel : channelId,
    content: typeof r.content === 'string' ? r.content : '',
    version: typeof r.version === 'number' ? r.version : 0,
    updated_by: r.updated_by ?? null,
    updated_at: r.updated_at ?? null,
  }
}

export const useResourcesStore = defineStore('resources', () => {
  const session = useSessionStore()
  const live = useLiveStore()
  const channelId = ref('')
  const resource = ref<Resource | null>(null)
  const loading = ref(false)
  const error = ref('')
  /** Set when a save was refused because someone saved first; the page was read again. */
  const conflict = ref(false)
  const history = ref<ResourceEdit[]>([])
  const historyTotal = ref(0)
  let off: (() => void) | null = null

  async function load(id: string): Promise<void> {
    channelId.value = id
    loading.value = true
    error.value = ''
    try {
      const r = asResource(await GetChannelResource(session.accessToken(), id), id)
      if (channelId.value === id) resource.value = r
    } catch (e) {
      if (channelId.value === id) error.value = errorText(e, 'Could not load the resource')
    } finally {
      if (channelId.value === id) loading.value = false
    }
  }

  /** Saves from the version read; answers false when someone saved first (the new page is loaded). */
  async function save(content: string): Promise<boolean> {
    const id = channelId.value
    const from = resource.value?.version ?? 0
    conflict.value = false
    try {
      resource.value = asResource(await UpdateChannelResource(session.accessToken(), id, content, from), id)
      return true
    } catch (e) {
      const msg = errorText(e, 'Could not save')
      if (isVersionConflict(msg)) {
        conflict.value = true
        await load(id)
        return false
      }
      throw e
    }
  }

  async function loadHistory(more = false): Promise<void> {
    const id = channelId.value
    const offset = more ? history.value.length : 0
    const page = (await GetChannelResourceHistory(session.accessToken(), id, PAGE_SIZE, offset)) as {
      edits?: ResourceEdit[]
      total?: number
    } | null
    if (channelId.value !== id) return
    const edits = Array.isArray(page?.edits) ? page!.edits : []
    history.value = more ? [...history.value, ...edits] : edits
    historyTotal.value = typeof page?.total === 'number' ? page.total : history.value.length
  }

  /** An edit by someone else, pushed on the chat socket. */
  function applyLive(e: RealtimeEvent): void {
    const data = e.data as Partial<Resource> | undefined
    const id = (typeof e.channel_id === 'string' && e.channel_id) || data?.channel
    if (!data || id !== channelId.value) return
    const next = asResource(data, id)
    if (resource.value && next.version <= resource.value.version) return
    resource.value = next
  }

  /** Follows resource.update while a resource page is open. */
  function follow(): void {
    if (off) return
    off = live.realtimeClient()?.chat.listeners.on('resource.update', applyLive) ?? null
  }
  function unfollow(): void {
    off?.()
    off = null
  }

  return {
    channelId,
    resource,
    loading,
    error,
    conflict,
    history,
    historyTotal,
    load,
    save,
    loadHistory,
    applyLive,
    follow,
    unfollow,
  }
})
