// The update offer and the installation's progress, fed by the host's check and its two events.
import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { on } from '../host/bridge'
import { CheckForUpdate, DownloadAndApplyUpdate, OpenDownloadURL, OpenExternalURL } from '../host/bindings'
import type { UpdateInfo } from '../host/bindings'
import { safeStorage, type KeyValueStore } from '../lib/storage'
import { DISMISSED_UPDATE_KEY, friendlyUpdateError, readProgress, shouldOffer } from '../lib/update/format'

export type UpdateState = 'offer' | 'installing' | 'installed' | 'failed'

export const useUpdateStore = defineStore('update', () => {
  let storage: KeyValueStore = safeStorage()
  const info = ref<UpdateInfo | null>(null)
  const dismissed = ref<string | null>(storage.getItem(DISMISSED_UPDATE_KEY))
  const state = ref<UpdateState>('offer')
  const phase = ref('downloading')
  const percent = ref(0)
  const bytesDone = ref(0)
  const bytesTotal = ref(-1)
  const error = ref('')
  const errorDetail = ref('')
  let offs: (() => void)[] = []

  const visible = computed(() => state.value !== 'offer' || shouldOffer(info.value, dismissed.value))
  const canInstall = computed(() => !!info.value?.download_url)

  function setInfo(data: unknown): void {
    if (!data || typeof data !== 'object') return
    const d = data as UpdateInfo
    if (typeof d.latest_version !== 'string' || typeof d.update_available !== 'boolean') return
    info.value = d
  }

  function onProgress(data: unknown): void {
    const p = readProgress(data)
    if (!p || state.value === 'failed') return
    phase.value = p.phase
    percent.value = p.percent
    if (p.phase === 'downloading') {
      bytesDone.value = p.bytesDone
      bytesTotal.value = p.bytesTotal
    }
  }

  /** Listens to the host's events, then asks for the latest release once. */
  async function start(store?: KeyValueStore): Promise<void> {
    if (store) {
      storage = store
      dismissed.value = storage.getItem(DISMISSED_UPDATE_KEY)
    }
    stop()
    offs = [on('update:available', setInfo), on('update:progress', onProgress)]
    try {
      setInfo(await CheckForUpdate())
    } catch (e) {
      console.warn('update check failed:', e)
    }
  }

  function stop(): void {
    offs.forEach((f) => f())
    offs = []
  }

  function dismiss(): void {
    if (!info.value) return
    dismissed.value = info.value.latest_version
    storage.setItem(DISMISSED_UPDATE_KEY, info.value.latest_version)
  }

  async function install(): Promise<void> {
    const url = info.value?.download_url
    if (!url || state.value === 'installing') return
    state.value = 'installing'
    phase.value = 'downloading'
    percent.value = 0
    bytesDone.value = 0
    bytesTotal.value = -1
    error.value = ''
    errorDetail.value = ''
    try {
      await DownloadAndApplyUpdate(url)
      state.value = 'installed'
      phase.value = 'restarting'
      percent.value = 100
    } catch (e) {
      const message = e instanceof Error ? e.message : String(e)
      state.value = 'failed'
      errorDetail.value = message
      error.value = friendlyUpdateError(message)
    }
  }

  async function openRelease(manual: boolean): Promise<void> {
    const url = info.value?.release_url
    if (!url) return
    try {
      await (manual ? OpenDownloadURL(url) : OpenExternalURL(url))
    } catch (e) {
      console.warn('cannot open the release page:', e)
    }
  }

  return {
    info,
    dismissed,
    state,
    phase,
    percent,
    bytesDone,
    bytesTotal,
    error,
    errorDetail,
    visible,
    canInstall,
    start,
    stop,
    dismiss,
    install,
    openRelease,
  }
})
