// The speech-recognition worker: the Parakeet model run by ONNX Runtime on the WebAssembly back end.
// Its runtime files come from our own assets, never from a CDN.
import * as ort from 'onnxruntime-web'
import wasmUrl from 'onnxruntime-web/ort-wasm-simd-threaded.jsep.wasm?url'
import { fromHub, fromUrls, type ParakeetModel } from 'parakeet.js'
import { createWorkerHandler, MODEL_FILES, type SpeechModel, type WorkerReply } from './protocol'

// Set before the library first touches the runtime, which then keeps it.
ort.env.wasm.wasmPaths = { wasm: new URL(wasmUrl, self.location.href).href }
// One thread: the runtime's own thread workers would need a second copy of its loader script.
ort.env.wasm.numThreads = 1

function wrap(m: ParakeetModel): SpeechModel {
  return {
    async transcribe(audio, sampleRate) {
      const r = await m.transcribe(audio, sampleRate)
      return { text: r.utterance_text ?? '', metrics: r.metrics ?? null }
    },
  }
}

async function checked(url: string): Promise<string> {
  // A missing file would otherwise surface as an unreadable runtime error.
  const res = await fetch(url, { method: 'HEAD' })
  if (!res.ok) throw new Error(`Model file not found: ${url} (HTTP ${res.status})`)
  return url
}

const handle = createWorkerHandler(
  {
    async local(baseUrl) {
      const abs = (f: string) => new URL(`${baseUrl}/${f}`, self.location.href).href
      const [encoderUrl, decoderUrl, tokenizerUrl] = await Promise.all([
        checked(abs(MODEL_FILES.encoder)),
        checked(abs(MODEL_FILES.decoder)),
        checked(abs(MODEL_FILES.tokenizer)),
      ])
      return wrap(
        await fromUrls({
          encoderUrl,
          decoderUrl,
          tokenizerUrl,
          backend: 'wasm',
          preprocessorBackend: 'js',
          cpuThreads: 1,
        }),
      )
    },
    async hub(progress) {
      return wrap(
        await fromHub('parakeet-tdt-0.6b-v3', {
          backend: 'wasm',
          encoderQuant: 'int8',
          decoderQuant: 'int8',
          preprocessorBackend: 'js',
          cpuThreads: 1,
          progress: (p: { loaded?: number; total?: number; file?: string }) =>
            progress(p.total ? ((p.loaded ?? 0) / p.total) * 100 : 0, p.file ?? ''),
        }),
      )
    },
  },
  (reply: WorkerReply) => self.postMessage(reply),
)

self.onmessage = (e: MessageEvent) => void handle(e.data)
