// The on-device speech model: whether it is installed, its download through the host with progress,
// cancel and retry, and the transcription preferences kept in browser storage.
import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { on } from '../host/bridge'
import { CancelParakeetDownload, DownloadParakeetModel, IsParakeetModelInstalled } from '../host/bindings'
import { safeStorage, type KeyValueStore } from '../lib/storage'
import { LOCAL_MODEL_BASE, Recognizer } from '../lib/transcription/recognizer'

export type ModelState = 'unknown' | 'checking' | 'absent' | 'downloading' | 'installed' | 'failed' | 'cancelled'

export const TRANSCRIPTION_KEYS = {
  spokenLanguage: 'dalvo_spoken_language',
  translationLanguage: 'dalvo_translation_language',
  autoEnable: 'dalvo_transcription_auto_enable',
} as const

export interface DownloadProgress {
  file: string
  percent: number
  bytesDownloaded: number
  totalBytes: number
}

/** A "parakeet:download-progress" payload, or null when it is not one. */
export function readModelProgress(data: unknown): DownloadProgress | null {
  if (!data || typeof data !== 'object') return null
  const d = data as Record<string, unknown>
  const num = (v: unknown, dflt: number) => (typeof v === 'number' && Number.isFinite(v) ? v : dflt)
  if (typeof d.percent !== 'number') return null
  return {
    file: typeof d.file === 'string' ? d.file : '',
    percent: Math.max(0, Math.min(100, Math.floor(num(d.percent, 0)))),
    bytesDownloaded: Math.max(0, num(d.bytesDownloaded, 0)),
    totalBytes: num(d.totalBytes, -1),
  }
}

function messageOf(e: unknown): string {
  const m = e instanceof Error ? e.message : typeof e === 'string' ? e : ''
  return m.trim()
}

export const useSpeechModelStore = defineStore('speechModel', () => {
  let storage: KeyValueStore = safeStorage()
  const state = ref<ModelState>('unknown')
  const percent = ref(0)
  const file = ref('')
  const bytesDownloaded = ref(0)
  const totalBytes = ref(-1)
  const error = ref('')
  const spokenLanguage = ref(storage.getItem(TRANSCRIPTION_KEYS.spokenLanguage) ?? '')
  const translationLanguage = ref(storage.getItem(TRANSCRIPTION_KEYS.translationLanguage) ?? '')
  const autoEnable = ref(storage.getItem(TRANSCRIPTION_KEYS.autoEnable) === 'true')
  let running: Promise<void> | null = null

  const installed = computed(() => state.value === 'installed')
  const downloading = computed(() => state.value === 'downloading')
  const statusLine = computed(() => (state.value === 'downloading' ? `Downloading ${file.value || 'model'}...` : ''))

  function usePreferences(store: KeyValueStore): void {
    storage = store
    spokenLanguage.value = storage.getItem(TRANSCRIPTION_KEYS.spokenLanguage) ?? ''
    translationLanguage.value = storage.getItem(TRANSCRIPTION_KEYS.translationLanguage) ?? ''
    autoEnable.value = storage.getItem(TRANSCRIPTION_KEYS.autoEnable) === 'true'
  }

  function setPreference(key: keyof typeof TRANSCRIPTION_KEYS, value: string | boolean): void {
    const text = String(value)
    if (key === 'autoEnable') autoEnable.value = value === true
    else if (key === 'spokenLanguage') spokenLanguage.value = text
    else translationLanguage.value = text
    if (text === '' || text === 'false') storage.removeItem(TRANSCRIPTION_KEYS[key])
    else storage.setItem(TRANSCRIPTION_KEYS[key], text)
  }

  async function check(): Promise<boolean> {
    if (state.value === 'downloading') return false
    state.value = 'checking'
    try {
      const yes = await IsParakeetModelInstalled()
      state.value = yes ? 'installed' : 'absent'
      if (yes) error.value = ''
      return yes
    } catch (e) {
      state.value = 'failed'
      error.value = messageOf(e) || 'Could not check the speech model'
      return false
    }
  }

  /**
   * Downloads what is missing and resolves when the host reports completion; rejects with the host's
   * message. A second call while one runs joins it.
   */
  function download(): Promise<void> {
    if (running) return running
    state.value = 'downloading'
    percent.value = 0
    file.value = ''
    bytesDownloaded.value = 0
    totalBytes.value = -1
    error.value = ''
    let settle!: { ok: () => void; fail: (m: string) => void }
    const done = new Promise<void>((resolve, reject) => {
      settle = {
        ok: () => resolve(),
        fail: (m) => reject(new Error(m)),
      }
    })
    let finished = false
    const offs = [
      on('parakeet:download-progress', (data) => {
        const p = readModelProgress(data)
        if (!p || finished) return
        percent.value = p.percent
        file.value = p.file
        bytesDownloaded.value = p.bytesDownloaded
        totalBytes.value = p.totalBytes
      }),
      on('parakeet:download-complete', () => finish(null)),
      on('parakeet:download-error', (data) => {
        const m = data && typeof data === 'object' ? (data as { error?: unknown }).error : null
        finish(typeof m === 'string' && m ? m : 'Download failed')
      }),
    ]
    function finish(failure: string | null): void {
      if (finished) return
      finished = true
      offs.forEach((f) => f())
      running = null
      if (failure === null) {
        state.value = 'installed'
        percent.value = 100
        settle.ok()
      } else {
        state.value = /cancel/i.test(failure) ? 'cancelled' : 'failed'
        error.value = failure
        settle.fail(failure)
      }
    }
    DownloadParakeetModel().then(
      () => finish(null),
      (e) => {
        const m = messageOf(e)
        // Another page started it: its events tell this one how it ends.
        if (/already in progress/i.test(m)) return
        finish(m || 'Download failed')
      },
    )
    // The page may start a download and only watch the state; its failure is not unhandled then.
    done.catch(() => {})
    running = done
    return done
  }

  /** Makes sure the model is on disk, downloading it when it is not. */
  async function ensure(): Promise<void> {
    if (running) return running
    if (await check()) return
    return download()
  }

  /** The model made ready (downloaded when missing) and loaded into a new recognition worker. */
  async function prepareRecognizer(make?: ConstructorParameters<typeof Recognizer>[0]): Promise<Recognizer> {
    await ensure()
    const r = new Recognizer(make)
    try {
      await r.loadLocal(LOCAL_MODEL_BASE)
    } catch (e) {
      r.terminate()
      throw e
    }
    return r
  }

  async function cancel(): Promise<void> {
    try {
      await CancelParakeetDownload()
    } catch (e) {
      console.warn('cancelling the speech model download failed:', e)
    }
  }

  return {
    state,
    percent,
    file,
    bytesDownloaded,
    totalBytes,
    error,
    installed,
    downloading,
    statusLine,
    spokenLanguage,
    translationLanguage,
    autoEnable,
    usePreferences,
    setPreference,
    check,
    download,
    ensure,
    prepareRecognizer,
    cancel,
    retry: download,
  }
})
