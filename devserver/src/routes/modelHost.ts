import type { IncomingMessage, ServerResponse } from 'node:http'
import type { App } from '../app.ts'
import { MAX_JSON_BYTES, parseJson, readBody } from '../http.ts'

/**
 * Plays the outside model host for local use: the three files of the speech-recognition model under
 * /models/parakeet-tdt-0.6b-v3/ as generated stand-ins (not a usable model), with Content-Length and an
 * optional throttle so a client's progress is visible. Point the host at it with
 * ZAVIK_MODEL_HOST=<this server's origin>. Sizes and throttle: ZAVIK_DEV_MODEL_SIZES (bytes, in file
 * order, comma separated), ZAVIK_DEV_MODEL_THROTTLE (bytes per second, 0 = none), or at run time with
 * POST /__dev/model-host {"sizes": {...}, "throttle": N, "fail": {"name": status}}.
 */
export const MODEL_PATH = '/models/parakeet-tdt-0.6b-v3/'
export const MODEL_FILES = ['vocab.txt', 'decoder_joint-model.int8.onnx', 'encoder-model.int8.onnx'] as const

export interface ModelHostConfig {
  sizes: Record<string, number>
  throttle: number // bytes per second, 0 = as fast as the socket takes them
  fail: Record<string, number> // answer this status instead of the file
  requests: string[] // file names asked for, in order
}

// A few MB in all: the proportions of the real files (small vocabulary, larger decoder, largest encoder).
export const DEFAULT_SIZES: Record<string, number> = {
  'vocab.txt': 96 * 1024,
  'decoder_joint-model.int8.onnx': 1024 * 1024,
  'encoder-model.int8.onnx': 4 * 1024 * 1024,
}
const MAX_SIZE = 2 ** 40
const CHUNK = 64 * 1024

const configs = new WeakMap<App, ModelHostConfig>()

function envConfig(env: NodeJS.ProcessEnv): ModelHostConfig {
  const sizes = { ...DEFAULT_SIZES }
  const listed = (env.ZAVIK_DEV_MODEL_SIZES ?? '').split(',').filter((s) => s.trim() !== '')
  listed.forEach((s, i) => {
    const n = Number(s)
    if (i < MODEL_FILES.length && Number.isSafeInteger(n) && n >= 0 && n <= MAX_SIZE) sizes[MODEL_FILES[i]] = n
  })
  const t = Number(env.ZAVIK_DEV_MODEL_THROTTLE ?? 0)
  return { sizes, throttle: Number.isSafeInteger(t) && t > 0 ? t : 0, fail: {}, requests: [] }
}

export function modelHostOf(app: App): ModelHostConfig {
  let c = configs.get(app)
  if (!c) configs.set(app, (c = envConfig(process.env)))
  return c
}

/** Byte `i` of a stand-in file: vocab.txt reads as a token list, the others as varied binary. */
export function standInBytes(name: string, start: number, length: number): Buffer {
  const out = Buffer.allocUnsafe(length)
  if (name === 'vocab.txt') {
    // Lines "▁tokN N" repeated; position i maps into one fixed 64 KiB text.
    const text = vocabText()
    for (let i = 0; i < length; i++) out[i] = text[(start + i) % text.length]
  } else {
    const salt = name.length * 7
    for (let i = 0; i < length; i++) {
      const p = start + i
      out[i] = (p * 131 + salt + Math.floor(p / 4096)) & 0xff
    }
  }
  return out
}

let vocab: Buffer | null = null
function vocabText(): Buffer {
  if (!vocab) {
    const lines: string[] = []
    for (let i = 0; lines.join('').length < 65536; i++) lines.push(`▁tok${i} ${i}\n`)
    vocab = Buffer.from(lines.join(''))
  }
  return vocab
}

function int(v: unknown, max: number): number | null {
  return typeof v === 'number' && Number.isSafeInteger(v) && v >= 0 && v <= max ? v : null
}

function configure(c: ModelHostConfig, body: unknown): ModelHostConfig {
  if (!body || typeof body !== 'object') return c
  const b = body as Record<string, unknown>
  if (b.sizes && typeof b.sizes === 'object') {
    for (const [name, v] of Object.entries(b.sizes as Record<string, unknown>)) {
      const n = int(v, MAX_SIZE)
      if ((MODEL_FILES as readonly string[]).includes(name) && n !== null) c.sizes[name] = n
    }
  }
  if ('throttle' in b) c.throttle = int(b.throttle, 2 ** 40) ?? 0
  if (b.fail && typeof b.fail === 'object') {
    c.fail = {}
    for (const [name, v] of Object.entries(b.fail as Record<string, unknown>)) {
      const n = int(v, 599)
      if (n !== null && n >= 100) c.fail[name] = n
    }
  }
  if (b.reset_requests) c.requests = []
  return c
}

function streamFile(req: IncomingMessage, res: ServerResponse, name: string, size: number, throttle: number): void {
  let sent = 0
  let closed = false
  const started = Date.now()
  res.on('close', () => (closed = true))
  const pump = () => {
    while (!closed && sent < size) {
      if (throttle > 0) {
        // Hold back until the clock allows the next chunk.
        const due = started + (sent / throttle) * 1000
        const wait = due - Date.now()
        if (wait > 0) return void setTimeout(pump, Math.min(wait, 1000))
      }
      const n = Math.min(CHUNK, size - sent)
      const ok = res.write(standInBytes(name, sent, n))
      sent += n
      if (!ok) return void res.once('drain', pump)
    }
    if (!closed) res.end()
  }
  req.on('error', () => (closed = true))
  pump()
}

/** Answers the model host's paths and its /__dev/ setting; false for every other path. */
export async function modelHostRoute(
  app: App,
  req: IncomingMessage,
  res: ServerResponse,
  path: string,
): Promise<boolean> {
  const c = modelHostOf(app)
  if (path === '/__dev/model-host') {
    if (req.method === 'POST') configure(c, parseJson(await readBody(req, MAX_JSON_BYTES)))
    else if (req.method !== 'GET') return false
    res.writeHead(200, { 'Content-Type': 'application/json' })
    res.end(JSON.stringify(c))
    return true
  }
  if (!path.startsWith(MODEL_PATH) || (req.method !== 'GET' && req.method !== 'HEAD')) return false
  const name = path.slice(MODEL_PATH.length)
  if (!(MODEL_FILES as readonly string[]).includes(name)) {
    res.writeHead(404, { 'Content-Type': 'text/plain' })
    res.end('not found\n')
    return true
  }
  if (req.method === 'GET') c.requests.push(name)
  const status = c.fail[name]
  if (status) {
    res.writeHead(status, { 'Content-Type': 'text/plain' })
    res.end(`stand-in failure ${status}\n`)
    return true
  }
  const size = c.sizes[name]
  res.writeHead(200, {
    'Content-Type': name.endsWith('.txt') ? 'text/plain; charset=utf-8' : 'application/octet-stream',
    'Content-Length': String(size),
    'Cache-Control': 'no-store',
  })
  if (req.method === 'HEAD') {
    res.end()
    return true
  }
  streamFile(req, res, name, size, c.throttle)
  return true
}
