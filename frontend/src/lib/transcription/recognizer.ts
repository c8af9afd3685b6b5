// The page's side of the recognition worker: requests paired with their replies by id.
import type { WorkerReply } from './protocol'

export interface WorkerLike {
  postMessage(message: unknown, transfer?: Transferable[]): void
  addEventListener(type: 'message' | 'error', fn: (e: MessageEvent | ErrorEvent) => void): void
  terminate(): void
}

interface Pending {
  resolve: (payload: unknown) => void
  reject: (e: Error) => void
  progress?: (progress: number, file: string) => void
}

export const LOCAL_MODEL_BASE = '/models/parakeet'

/** The worker as the build emits it, a module worker under /assets/. */
export function startRecognitionWorker(): WorkerLike {
  return new Worker(new URL('./recognizer.worker.ts', import.meta.url), { type: 'module', name: 'speech-recognition' })
}

export class Recognizer {
  private worker: WorkerLike | null = null
  private nextId = 1
  private pending = new Map<number, Pending>()
  private loaded = false

  constructor(private readonly make: () => WorkerLike = startRecognitionWorker) {}

  get isLoaded(): boolean {
    return this.loaded
  }

  private ensureWorker(): WorkerLike {
    if (this.worker) return this.worker
    const w = this.make()
    w.addEventListener('message', (e) => this.onReply((e as MessageEvent).data as WorkerReply))
    // A worker that cannot start or crashes fails everything that waits for it.
    w.addEventListener('error', (e) => this.failAll(new Error((e as ErrorEvent).message || 'Speech worker failed')))
    this.worker = w
    return w
  }

  private onReply(r: WorkerReply): void {
    const p = r && this.pending.get(r.id)
    if (!p) return
    switch (r.type) {
      case 'load-progress':
        p.progress?.(r.payload.progress, r.payload.file)
        return
      case 'error':
        this.pending.delete(r.id)
        p.reject(new Error(r.payload?.message || 'Speech worker error'))
        return
      default:
        this.pending.delete(r.id)
        p.resolve(r.payload)
    }
  }

  private failAll(e: Error): void {
    const all = [...this.pending.values()]
    this.pending.clear()
    this.loaded = false
    all.forEach((p) => p.reject(e))
  }

  request(type: string, payload: unknown, transfer: Transferable[] = [], progress?: Pending['progress']) {
    const id = this.nextId++
    const w = this.ensureWorker()
    return new Promise<unknown>((resolve, reject) => {
      this.pending.set(id, { resolve, reject, progress })
      w.postMessage({ type, id, payload }, transfer)
    })
  }

  async loadLocal(baseUrl: string = LOCAL_MODEL_BASE): Promise<void> {
    await this.request('load-local', { baseUrl })
    this.loaded = true
  }

  async loadHub(progress?: (progress: number, file: string) => void): Promise<void> {
    await this.request('load-hub', null, [], progress)
    this.loaded = true
  }

  /** The recognised text with surrounding white space removed. The samples are handed over, not copied. */
  async transcribe(audio: Float32Array, sampleRate = 16000): Promise<string> {
    const r = (await this.request('transcribe', { audio, sampleRate }, [audio.buffer])) as { text?: string }
    return (r?.text ?? '').trim()
  }

  terminate(): void {
    this.worker?.terminate()
    this.worker = null
    this.failAll(new Error('Speech worker stopped'))
  }
}
