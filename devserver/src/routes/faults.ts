// Fault switches for tests, under /__dev/faults: replies dropped mid-way, stalled past the client's
// time-outs, garbage or truncated JSON, 5xx storms for a path pattern (n times or until cleared), and
// an outage in which every socket closes and new ones are refused (optionally the API too) for a while.
//
//   GET    /__dev/faults              the switches and the outage
//   POST   /__dev/faults              {kind, path, method?, times?, status?, stall_ms?, after?} adds one
//   DELETE /__dev/faults              clears every switch and ends an outage
//   DELETE /__dev/faults/:id          clears one
//   POST   /__dev/faults/outage       {seconds, api?}: sockets (and with api the REST API) gone that long
import type { IncomingMessage, ServerResponse } from 'node:http'
import type { Duplex } from 'node:stream'
import type { App } from '../app.ts'
import { badRequest, bool, int, MAX_JSON_BYTES, notFound, objectBody, parseJson, readBody, str } from '../http.ts'

export const FAULT_KINDS = ['drop', 'reset', 'stall', 'garbage', 'truncate', 'status'] as const
export type FaultKind = (typeof FAULT_KINDS)[number]

export interface Fault {
  id: string
  kind: FaultKind
  /** Path without the query; `*` stands for one segment's characters, `**` for anything. */
  path: string
  method: string | null
  /** Requests still to hit; null until cleared. */
  times: number | null
  status: number
  stall_ms: number
  /** The request is served first and only its reply is spoilt (a send that reached the server). */
  after: boolean
  hits: number
}

const MAX_STALL_MS = 10 * 60 * 1000

class Faults {
  list: Fault[] = []
  private seq = 0
  /** Until when sockets (and with `apiDown` the API) are gone, in ms since the epoch. */
  downUntil = 0
  apiDown = false
  private upgraded = new Set<Duplex>()
  private stalls = new Set<NodeJS.Timeout>()

  down(): boolean {
    return Date.now() < this.downUntil
  }

  add(f: Omit<Fault, 'id' | 'hits'>): Fault {
    const fault = { ...f, id: `f${++this.seq}`, hits: 0 }
    this.list.push(fault)
    return fault
  }

  clear(): void {
    this.list = []
    this.downUntil = 0
    this.apiDown = false
    for (const t of this.stalls) clearTimeout(t)
    this.stalls.clear()
  }

  outage(ms: number, api: boolean): void {
    this.downUntil = ms > 0 ? Date.now() + ms : 0
    this.apiDown = ms > 0 && api
    if (ms > 0) for (const s of [...this.upgraded]) s.destroy()
  }

  /** The first switch for this request, counted as hit (it goes once its times are used). */
  take(method: string, path: string): Fault | null {
    const f = this.list.find((x) => (!x.method || x.method === method) && globMatch(x.path, path))
    if (!f) return null
    f.hits++
    if (f.times !== null && --f.times <= 0) this.list = this.list.filter((x) => x !== f)
    return f
  }

  track(socket: Duplex): void {
    this.upgraded.add(socket)
    socket.once('close', () => this.upgraded.delete(socket))
  }

  stall(ms: number, res: ServerResponse): void {
    const t = setTimeout(() => {
      this.stalls.delete(t)
      res.destroy()
    }, ms)
    t.unref()
    this.stalls.add(t)
    res.once('close', () => {
      clearTimeout(t)
      this.stalls.delete(t)
    })
  }

  view() {
    return { faults: this.list, sockets_down: this.down(), api_down: this.down() && this.apiDown }
  }
}

const all = new WeakMap<App, Faults>()
function faultsOf(app: App): Faults {
  let f = all.get(app)
  if (!f) all.set(app, (f = new Faults()))
  return f
}

export function globMatch(pattern: string, path: string): boolean {
  const re = pattern
    .split(/(\*\*|\*)/)
    .map((part) => (part === '**' ? '.*' : part === '*' ? '[^/]*' : part.replace(/[.+?^${}()|[\]\\]/g, '\\$&')))
    .join('')
  return new RegExp(`^${re}$`).test(path)
}

/** The /__dev/faults routes. */
export async function faultRoute(app: App, req: IncomingMessage, path: string): Promise<unknown> {
  const faults = faultsOf(app)
  const method = req.method ?? 'GET'
  if (path === '/__dev/faults') {
    if (method === 'GET') return faults.view()
    if (method === 'DELETE') {
      faults.clear()
      return faults.view()
    }
    if (method === 'POST') {
      const body = objectBody(parseJson(await readBody(req, MAX_JSON_BYTES)))
      const kind = str(body, 'kind', { required: true }) as FaultKind
      if (!FAULT_KINDS.includes(kind)) throw badRequest(`kind must be one of ${FAULT_KINDS.join(', ')}`)
      const pattern = str(body, 'path', { required: true, max: 1000 })
      if (!pattern.startsWith('/')) throw badRequest('path must start with "/"')
      const times = body.times === undefined || body.times === null ? null : int(body, 'times', 1)
      if (times !== null && times < 1) throw badRequest('times must be at least 1')
      const status = int(body, 'status', 503)
      if (status < 400 || status > 599) throw badRequest('status must be an error status (400-599)')
      const stallMs = int(body, 'stall_ms', 60_000)
      if (stallMs < 0 || stallMs > MAX_STALL_MS) throw badRequest(`stall_ms must be between 0 and ${MAX_STALL_MS}`)
      const m = str(body, 'method').toUpperCase()
      return faults.add({
        kind,
        path: pattern,
        method: m || null,
        times,
        status,
        stall_ms: stallMs,
        after: bool(body, 'after', false),
      })
    }
  }
  if (path === '/__dev/faults/outage' && method === 'POST') {
    const body = objectBody(parseJson(await readBody(req, MAX_JSON_BYTES)))
    const seconds = body.seconds
    if (typeof seconds !== 'number' || !(seconds >= 0) || seconds > 3600)
      throw badRequest('seconds must be a number from 0 to 3600')
    faults.outage(seconds * 1000, bool(body, 'api', false))
    return faults.view()
  }
  const one = /^\/__dev\/faults\/([^/]+)$/.exec(path)
  if (one && method === 'DELETE') {
    const before = faults.list.length
    faults.list = faults.list.filter((f) => f.id !== one[1])
    if (faults.list.length === before) throw notFound('No such fault')
    return faults.view()
  }
  throw notFound()
}

/** Spoils the reply as the switch says; the request itself is not served (unless `after`). */
function spoil(f: Fault, res: ServerResponse, faults: Faults): void {
  const json = { 'Content-Type': 'application/json; charset=utf-8', 'Cache-Control': 'no-store', Connection: 'close' }
  switch (f.kind) {
    case 'reset':
      res.destroy()
      return
    case 'drop': {
      // Promises more than it sends, then the connection goes.
      const part = '{"success":true,"data":{"id":"'
      res.writeHead(200, { ...json, 'Content-Length': 4096 })
      res.write(part, () => res.destroy())
      return
    }
    case 'stall':
      faults.stall(f.stall_ms, res)
      return
    case 'garbage': {
      const body = Buffer.concat([
        Buffer.from('<html><body>upstream hiccup</body></html>\n'),
        Buffer.from([0, 0xff, 0xfe]),
      ])
      res.writeHead(200, { ...json, 'Content-Length': body.length })
      res.end(body)
      return
    }
    case 'truncate': {
      const body = '{"success":true,"data":{"id":"m-1","content":"cut of'
      res.writeHead(200, { ...json, 'Content-Length': Buffer.byteLength(body) })
      res.end(body)
      return
    }
    case 'status': {
      const body = JSON.stringify({
        success: false,
        error: { code: f.status >= 500 ? 'SERVICE_UNAVAILABLE' : 'INJECTED_FAULT', message: 'Injected fault' },
      })
      res.writeHead(f.status, { ...json, 'Content-Length': Buffer.byteLength(body) })
      res.end(body)
      return
    }
  }
}

/**
 * Called for every API request before it is routed; true when a fault took it over. With `after`
 * the request goes on to its handler and only the reply it writes is replaced.
 */
export function interceptRequest(app: App, req: IncomingMessage, res: ServerResponse, path: string): boolean {
  const faults = all.get(app)
  if (!faults) return false
  if (faults.apiDown && faults.down()) {
    res.destroy()
    return true
  }
  const f = faults.take(req.method ?? 'GET', path)
  if (!f) return false
  if (!f.after) {
    spoil(f, res, faults)
    return true
  }
  const writeHead = res.writeHead
  const end = res.end
  res.writeHead = (() => res) as unknown as typeof res.writeHead
  res.end = (() => {
    res.writeHead = writeHead
    res.end = end
    spoil(f, res, faults)
    return res
  }) as unknown as typeof res.end
  return false
}

/** Called for every socket upgrade; true when it was refused (an outage). */
export function refuseUpgrade(app: App, socket: Duplex): boolean {
  const faults = faultsOf(app)
  if (faults.down()) {
    socket.destroy()
    return true
  }
  faults.track(socket)
  return false
}
