// The recognition worker's side of its message protocol, apart from the model library so that it can
// be tested without one. Every request has a type, an id that its replies repeat, and a payload.

export interface WorkerRequest {
  type: string
  id: number
  payload?: unknown
}

export type WorkerReply =
  | { type: 'loaded'; id: number; payload: null }
  | { type: 'load-progress'; id: number; payload: { progress: number; file: string } }
  | { type: 'transcribe-result'; id: number; payload: { text: string; metrics: unknown } }
  | { type: 'error'; id: number; payload: { message: string } }

/** What a loaded model offers. */
export interface SpeechModel {
  transcribe(audio: Float32Array, sampleRate: number): Promise<{ text: string; metrics?: unknown }>
}

export interface ModelLoader {
  /** The three model files below baseUrl. */
  local(baseUrl: string): Promise<SpeechModel>
  /** The model from its public hub, with progress of 0 to 99 per file. */
  hub(progress: (progress: number, file: string) => void): Promise<SpeechModel>
}

export const MODEL_FILES = {
  encoder: 'encoder-model.int8.onnx',
  decoder: 'decoder_joint-model.int8.onnx',
  tokenizer: 'vocab.txt',
} as const

function message(e: unknown): string {
  if (e instanceof Error && e.message) return e.message
  if (typeof e === 'string' && e) return e
  return 'Unknown error'
}

/** The request handler of one worker: one model at a time, replaced by each successful load. */
export function createWorkerHandler(loader: ModelLoader, post: (reply: WorkerReply) => void) {
  let model: SpeechModel | null = null
  return async function handle(raw: unknown): Promise<void> {
    const req = (raw && typeof raw === 'object' ? raw : {}) as Partial<WorkerRequest>
    const id = typeof req.id === 'number' ? req.id : -1
    const type = typeof req.type === 'string' ? req.type : String(req.type)
    const payload = (req.payload && typeof req.payload === 'object' ? req.payload : {}) as Record<string, unknown>
    const error = (m: string) => post({ type: 'error', id, payload: { message: m } })
    try {
      switch (type) {
        case 'load-local': {
          const base = typeof payload.baseUrl === 'string' && payload.baseUrl ? payload.baseUrl : '/models/parakeet'
          model = await loader.local(base.replace(/\/+$/, ''))
          post({ type: 'loaded', id, payload: null })
          return
        }
        case 'load-hub': {
          model = await loader.hub((progress, file) =>
            post({
              type: 'load-progress',
              id,
              payload: { progress: Math.max(0, Math.min(99, Math.floor(progress))), file },
            }),
          )
          post({ type: 'loaded', id, payload: null })
          return
        }
        case 'transcribe': {
          if (!model) return error('Model not loaded')
          const audio = payload.audio
          if (!(audio instanceof Float32Array)) return error('transcribe needs audio as 32-bit float samples')
          const rate = typeof payload.sampleRate === 'number' && payload.sampleRate > 0 ? payload.sampleRate : 16000
          const r = await model.transcribe(audio, rate)
          post({ type: 'transcribe-result', id, payload: { text: r.text ?? '', metrics: r.metrics ?? null } })
          return
        }
        default:
          return error('Unknown message type: ' + type)
      }
    } catch (e) {
      error(message(e))
    }
  }
}
