import { beforeEach, describe, expect, it } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { createWorkerHandler, type ModelLoader, type WorkerReply } from '../src/lib/transcription/protocol'
import { Recognizer, type WorkerLike } from '../src/lib/transcription/recognizer'
import { useSpeechModelStore } from '../src/stores/speechModel'
import { installFakeHost, memoryStore } from './helpers'

/** A loader whose model answers with the sample count and rate it was given. */
function fakeLoader(over: Partial<ModelLoader> = {}): ModelLoader & { bases: string[] } {
  const bases: string[] = []
  return {
    bases,
    async local(base) {
      bases.push(base)
      return { transcribe: async (a, rate) => ({ text: `  ${a.length} at ${rate} `, metrics: { rtf: 0.1 } }) }
    },
    async hub(progress) {
      progress(12.7, 'encoder-model.int8.onnx')
      progress(140, 'vocab.txt')
      return { transcribe: async () => ({ text: 'hub' }) }
    },
    ...over,
  }
}

async function run(loader: ModelLoader, requests: unknown[]): Promise<WorkerReply[]> {
  const out: WorkerReply[] = []
  const handle = createWorkerHandler(loader, (r) => out.push(r))
  for (const r of requests) await handle(r)
  return out
}

describe('recognition worker protocol', () => {
  it('answers each request by its id', async () => {
    const audio = new Float32Array(16000)
    const cases: { label: string; loader?: ModelLoader; requests: unknown[]; want: unknown[] }[] = [
      {
        label: 'transcribe before a load',
        requests: [{ type: 'transcribe', id: 1, payload: { audio } }],
        want: [{ type: 'error', id: 1, payload: { message: 'Model not loaded' } }],
      },
      {
        label: 'unknown type',
        requests: [{ type: 'warm-up', id: 2, payload: null }],
        want: [{ type: 'error', id: 2, payload: { message: 'Unknown message type: warm-up' } }],
      },
      {
        label: 'load, then transcribe with the default rate',
        requests: [
          { type: 'load-local', id: 3, payload: { baseUrl: '/models/parakeet/' } },
          { type: 'transcribe', id: 4, payload: { audio } },
          { type: 'transcribe', id: 5, payload: { audio: new Float32Array(800), sampleRate: 8000 } },
        ],
        want: [
          { type: 'loaded', id: 3, payload: null },
          { type: 'transcribe-result', id: 4, payload: { text: '  16000 at 16000 ', metrics: { rtf: 0.1 } } },
          { type: 'transcribe-result', id: 5, payload: { text: '  800 at 8000 ', metrics: { rtf: 0.1 } } },
        ],
      },
      {
        label: 'a failed load keeps the worker unloaded',
        loader: fakeLoader({
          local: async () => {
            throw new Error('Model file not found: /models/parakeet/encoder-model.int8.onnx (HTTP 404)')
          },
        }),
        requests: [
          { type: 'load-local', id: 6, payload: { baseUrl: '/models/parakeet' } },
          { type: 'transcribe', id: 7, payload: { audio } },
        ],
        want: [
          {
            type: 'error',
            id: 6,
            payload: { message: 'Model file not found: /models/parakeet/encoder-model.int8.onnx (HTTP 404)' },
          },
          { type: 'error', id: 7, payload: { message: 'Model not loaded' } },
        ],
      },
      {
        label: 'hub load reports progress capped below 100',
        requests: [{ type: 'load-hub', id: 8 }],
        want: [
          { type: 'load-progress', id: 8, payload: { progress: 12, file: 'encoder-model.int8.onnx' } },
          { type: 'load-progress', id: 8, payload: { progress: 99, file: 'vocab.txt' } },
          { type: 'loaded', id: 8, payload: null },
        ],
      },
      {
        label: 'audio that is not float samples',
        loader: fakeLoader(),
        requests: [
          { type: 'load-local', id: 9, payload: {} },
          { type: 'transcribe', id: 10, payload: { audio: [0, 1, 2] } },
        ],
        want: [
          { type: 'loaded', id: 9, payload: null },
          { type: 'error', id: 10, payload: { message: 'transcribe needs audio as 32-bit float samples' } },
        ],
      },
      {
        label: 'garbage is answered, never thrown',
        requests: [null, 'x'],
        want: [
          { type: 'error', id: -1, payload: { message: 'Unknown message type: undefined' } },
          { type: 'error', id: -1, payload: { message: 'Unknown message type: undefined' } },
        ],
      },
    ]
    for (const c of cases) expect(await run(c.loader ?? fakeLoader(), c.requests), c.label).toEqual(c.want)
  })

  it('loads from the base without its trailing slash, defaulting to the local model route', async () => {
    const loader = fakeLoader()
    await run(loader, [
      { type: 'load-local', id: 1, payload: { baseUrl: '/models/parakeet///' } },
      { type: 'load-local', id: 2, payload: {} },
    ])
    expect(loader.bases).toEqual(['/models/parakeet', '/models/parakeet'])
  })
})

/** A worker whose messages go straight to the handler, as a real one would, but in-process. */
function inProcessWorker(loader: ModelLoader): WorkerLike & { posted: unknown[]; fail(m: string): void } {
  const listeners: Record<string, ((e: any) => void)[]> = { message: [], error: [] }
  const handle = createWorkerHandler(loader, (r) =>
    queueMicrotask(() => listeners.message.forEach((f) => f({ data: r }))),
  )
  return {
    posted: [],
    postMessage(m) {
      this.posted.push(m)
      void handle(m)
    },
    addEventListener(type, fn) {
      listeners[type].push(fn)
    },
    terminate() {},
    fail(message) {
      listeners.error.forEach((f) => f({ message }))
    },
  }
}

describe('recognizer client', () => {
  it('pairs replies with requests and hands the samples over', async () => {
    const w = inProcessWorker(fakeLoader())
    const r = new Recognizer(() => w)
    await expect(r.transcribe(new Float32Array(10))).rejects.toThrow('Model not loaded')
    await r.loadLocal()
    expect(r.isLoaded).toBe(true)
    const [a, b] = await Promise.all([
      r.transcribe(new Float32Array(16000)),
      r.transcribe(new Float32Array(32000), 16000),
    ])
    expect([a, b]).toEqual(['16000 at 16000', '32000 at 16000'])
    expect(w.posted.find((m: any) => m.type === 'load-local')).toMatchObject({
      payload: { baseUrl: '/models/parakeet' },
    })
    await expect(r.request('bogus', null)).rejects.toThrow('Unknown message type: bogus')
  })

  it('a crashed worker fails every waiting request', async () => {
    const w = inProcessWorker(fakeLoader({ local: () => new Promise(() => {}) }))
    const r = new Recognizer(() => w)
    const pending = r.loadLocal()
    w.fail('worker script failed to load')
    await expect(pending).rejects.toThrow('worker script failed to load')
    expect(r.isLoaded).toBe(false)
  })
})

describe('speech model store', () => {
  beforeEach(() => setActivePinia(createPinia()))

  it('downloads with progress, cancels, and a retry ends installed', async () => {
    let attempt = 0
    const host = installFakeHost({
      'main.App.IsParakeetModelInstalled': () => false,
      'main.App.CancelParakeetDownload': () => {
        host.emit('parakeet:download-error', { error: 'failed to download encoder-model.int8.onnx: cancelled' })
        return null
      },
      'main.App.DownloadParakeetModel': () =>
        new Promise((resolve, reject) => {
          attempt++
          // The binding's answer comes after its event, with the same text.
          const n = attempt
          setTimeout(
            () =>
              n === 1 ? reject(new Error('failed to download encoder-model.int8.onnx: cancelled')) : resolve(null),
            5,
          )
        }),
    })
    const s = useSpeechModelStore()
    s.usePreferences(memoryStore())
    expect(await s.check()).toBe(false)
    expect(s.state).toBe('absent')

    const first = s.download()
    void s.download().catch(() => {}) // a second start joins the first
    await Promise.resolve()
    expect(host.names().filter((n) => n === 'main.App.DownloadParakeetModel').length).toBe(1)
    host.emit('parakeet:download-progress', {
      file: 'encoder-model.int8.onnx',
      percent: 71,
      bytesDownloaded: 1000,
      totalBytes: 4000,
    })
    expect([s.state, s.percent, s.file, s.statusLine]).toEqual([
      'downloading',
      71,
      'encoder-model.int8.onnx',
      'Downloading encoder-model.int8.onnx...',
    ])
    await s.cancel()
    await expect(first).rejects.toThrow('failed to download encoder-model.int8.onnx: cancelled')
    expect(s.state).toBe('cancelled')
    // Progress after the end changes nothing.
    host.emit('parakeet:download-progress', { file: 'x', percent: 5 })
    expect(s.percent).toBe(71)

    const second = s.retry()
    expect([s.state, s.percent, s.error]).toEqual(['downloading', 0, ''])
    host.emit('parakeet:download-complete', null)
    await second
    expect([s.state, s.percent]).toEqual(['installed', 100])
    expect(host.names().filter((n) => n === 'main.App.DownloadParakeetModel').length).toBe(2)
  })

  it('ends on the error event, or on the binding failure without one', async () => {
    const cases: { label: string; emit: unknown; reject: string; want: string }[] = [
      {
        label: 'event text',
        emit: { error: 'failed to download vocab.txt: HTTP 404' },
        reject: '',
        want: 'failed to download vocab.txt: HTTP 404',
      },
      { label: 'event without text', emit: {}, reject: '', want: 'Download failed' },
      {
        label: 'binding only',
        emit: undefined,
        reject: 'failed to create models directory: mkdir x: Permission denied',
        want: 'failed to create models directory: mkdir x: Permission denied',
      },
    ]
    for (const c of cases) {
      setActivePinia(createPinia())
      const host = installFakeHost({
        'main.App.DownloadParakeetModel': () =>
          c.reject ? Promise.reject(new Error(c.reject)) : new Promise(() => {}),
      })
      const s = useSpeechModelStore()
      const p = s.download()
      if (c.emit !== undefined) host.emit('parakeet:download-error', c.emit)
      await expect(p, c.label).rejects.toThrow(c.want)
      expect([s.state, s.error], c.label).toEqual(['failed', c.want])
    }
  })

  it('another page already downloading: waits for the events instead of failing', async () => {
    const host = installFakeHost({
      'main.App.DownloadParakeetModel': () => Promise.reject(new Error('download already in progress')),
    })
    const s = useSpeechModelStore()
    const p = s.download()
    await new Promise((r) => setTimeout(r, 5))
    expect(s.state).toBe('downloading')
    host.emit('parakeet:download-complete', null)
    await p
    expect(s.state).toBe('installed')
  })

  it('keeps the transcription preferences under their storage keys', () => {
    installFakeHost()
    const store = memoryStore({ dalvo_spoken_language: 'de', dalvo_transcription_auto_enable: 'true' })
    const s = useSpeechModelStore()
    s.usePreferences(store)
    expect([s.spokenLanguage, s.translationLanguage, s.autoEnable]).toEqual(['de', '', true])
    s.setPreference('translationLanguage', 'en')
    s.setPreference('autoEnable', false)
    s.setPreference('spokenLanguage', '')
    expect(Object.fromEntries(store.data)).toEqual({ dalvo_translation_language: 'en' })
  })
})
