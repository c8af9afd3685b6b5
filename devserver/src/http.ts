import type { IncomingMessage, ServerResponse } from 'node:http'
import { isPlainObject } from './util.ts'

/** A failure answered as {"success": false, "error": {"code", "message"}}. */
export class ApiError extends Error {
  constructor(
    readonly status: number,
    readonly code: string,
    message: string,
  ) {
    super(message)
  }
}

export const badRequest = (message: string, code = 'BAD_REQUEST') => new ApiError(400, code, message)
export const notFound = (message = 'Not found') => new ApiError(404, 'NOT_FOUND', message)
export const forbidden = (message = 'Forbidden') => new ApiError(403, 'FORBIDDEN', message)
export const conflict = (message: string) => new ApiError(409, 'CONFLICT', message)

export function sendJson(
  res: ServerResponse,
  status: number,
  body: unknown,
  headers: Record<string, string> = {},
): void {
  const text = JSON.stringify(body)
  res.writeHead(status, {
    'Content-Type': 'application/json; charset=utf-8',
    'Content-Length': Buffer.byteLength(text),
    'Cache-Control': 'no-store',
    ...headers,
  })
  res.end(text)
}

export function sendData(res: ServerResponse, data: unknown, status = 200): void {
  sendJson(res, status, { success: true, data: data === undefined ? null : data })
}

export function sendError(res: ServerResponse, err: ApiError, headers: Record<string, string> = {}): void {
  sendJson(res, err.status, { success: false, error: { code: err.code, message: err.message } }, headers)
}

/** A handler's answer that is not an envelope (redirects, files, pages). */
export class RawReply {
  constructor(
    readonly status: number,
    readonly headers: Record<string, string | number>,
    readonly body: Buffer | string = '',
  ) {}
}

export const MAX_JSON_BYTES = 1024 * 1024
export const MAX_UPLOAD_BYTES = 6 * 1024 * 1024

export async function readBody(req: IncomingMessage, limit: number): Promise<Buffer> {
  const declared = Number(req.headers['content-length'] ?? '0')
  if (declared > limit) throw new ApiError(413, 'PAYLOAD_TOO_LARGE', 'Request body too large')
  const chunks: Buffer[] = []
  let size = 0
  for await (const chunk of req) {
    size += (chunk as Buffer).length
    if (size > limit) throw new ApiError(413, 'PAYLOAD_TOO_LARGE', 'Request body too large')
    chunks.push(chunk as Buffer)
  }
  return Buffer.concat(chunks)
}

/** Parses a JSON body; an empty body is `undefined`. */
export function parseJson(buf: Buffer): unknown {
  if (buf.length === 0) return undefined
  try {
    return JSON.parse(buf.toString('utf8'))
  } catch {
    throw badRequest('Invalid JSON body', 'INVALID_JSON')
  }
}

// --- input checks --------------------------------------------------------

export function objectBody(body: unknown): Record<string, unknown> {
  if (!isPlainObject(body)) throw badRequest('Request body must be a JSON object')
  return body
}

export function str(
  body: Record<string, unknown>,
  key: string,
  opts: { required?: boolean; max?: number } = {},
): string {
  const v = body[key]
  if (v === undefined || v === null) {
    if (opts.required) throw badRequest(`${key} is required`, 'VALIDATION_ERROR')
    return ''
  }
  if (typeof v !== 'string') throw badRequest(`${key} must be a string`, 'VALIDATION_ERROR')
  if (opts.required && v.trim() === '') throw badRequest(`${key} is required`, 'VALIDATION_ERROR')
  if (v.length > (opts.max ?? 10000)) throw badRequest(`${key} is too long`, 'VALIDATION_ERROR')
  return v
}

export function int(body: Record<string, unknown>, key: string, dflt: number): number {
  const v = body[key]
  if (v === undefined || v === null) return dflt
  if (typeof v !== 'number' || !Number.isInteger(v)) throw badRequest(`${key} must be an integer`, 'VALIDATION_ERROR')
  return v
}

export function bool(body: Record<string, unknown>, key: string, dflt: boolean): boolean {
  const v = body[key]
  if (v === undefined || v === null) return dflt
  if (typeof v !== 'boolean') throw badRequest(`${key} must be a boolean`, 'VALIDATION_ERROR')
  return v
}

export function queryInt(q: URLSearchParams, key: string, dflt: number, min: number, max: number): number {
  const raw = q.get(key)
  if (raw === null || raw === '') return dflt
  if (!/^-?\d+$/.test(raw)) throw badRequest(`${key} must be an integer`, 'VALIDATION_ERROR')
  const n = Number(raw)
  if (n < min || n > max) throw badRequest(`${key} must be between ${min} and ${max}`, 'VALIDATION_ERROR')
  return n
}

// --- multipart -------------------------------------------------------------

export interface Part {
  name: string
  filename: string | null
  contentType: string | null
  data: Buffer
}

function unquote(v: string): string {
  if (v.startsWith('"') && v.endsWith('"') && v.length >= 2) return v.slice(1, -1).replace(/\\(.)/g, '$1')
  return v
}

/** Splits a header's parameters, honouring quoted strings with backslash escapes. */
function headerParams(value: string): Map<string, string> {
  const out = new Map<string, string>()
  const re = /;\s*([^=;\s]+)\s*=\s*("(?:[^"\\]|\\.)*"|[^;]*)/g
  let m: RegExpExecArray | null
  while ((m = re.exec(value))) out.set(m[1].toLowerCase(), unquote(m[2].trim()))
  return out
}

export function parseMultipart(contentType: string | undefined, body: Buffer): Part[] {
  const bad = () => badRequest('Malformed multipart body', 'INVALID_MULTIPART')
  if (!contentType || !/^multipart\/form-data\s*;/i.test(contentType)) {
    throw badRequest('Content-Type must be multipart/form-data', 'INVALID_MULTIPART')
  }
  const boundary = headerParams(contentType.slice(contentType.indexOf(';'))).get('boundary')
  if (!boundary || boundary.length > 200) throw bad()
  const delim = Buffer.from(`--${boundary}`)
  const parts: Part[] = []
  let pos = body.indexOf(delim)
  if (pos < 0) throw bad()
  for (;;) {
    pos += delim.length
    if (body.subarray(pos, pos + 2).toString() === '--') return parts
    if (body.subarray(pos, pos + 2).toString() !== '\r\n') throw bad()
    pos += 2
    const headEnd = body.indexOf('\r\n\r\n', pos)
    if (headEnd < 0) throw bad()
    const headers = new Map<string, string>()
    for (const line of body.subarray(pos, headEnd).toString('utf8').split('\r\n')) {
      const i = line.indexOf(':')
      if (i <= 0) throw bad()
      headers.set(line.slice(0, i).trim().toLowerCase(), line.slice(i + 1).trim())
    }
    const next = body.indexOf(Buffer.concat([Buffer.from('\r\n'), delim]), headEnd + 4)
    if (next < 0) throw bad()
    const disposition = headers.get('content-disposition') ?? ''
    if (!/^form-data\s*(;|$)/i.test(disposition)) throw bad()
    const params = headerParams(disposition.slice(9))
    const name = params.get('name')
    if (name === undefined) throw bad()
    parts.push({
      name,
      filename: params.has('filename') ? params.get('filename')! : null,
      contentType: headers.get('content-type') ?? null,
      data: body.subarray(headEnd + 4, next),
    })
    pos = next + 2
  }
}

// --- routing ---------------------------------------------------------------

export interface Route<C> {
  method: string
  segments: string[]
  handler: (ctx: C) => unknown
  auth: boolean
}

export type Match<C> = { route: Route<C>; params: Record<string, string> } | { allowed: string[] } | null

export class Router<C> {
  private routes: Route<C>[] = []

  add(method: string, pattern: string, handler: (ctx: C) => unknown, auth = true): void {
    this.routes.push({ method, segments: pattern.split('/'), handler, auth })
  }

  /** Trailing slashes count: "/a/" and "/a" are different paths. Literal segments win over parameters. */
  match(method: string, path: string): Match<C> {
    const segs = path.split('/')
    let best: { route: Route<C>; params: Record<string, string>; score: number } | null = null
    const allowed = new Set<string>()
    for (const route of this.routes) {
      if (route.segments.length !== segs.length) continue
      const params: Record<string, string> = {}
      let score = 0
      let ok = true
      for (let i = 0; i < segs.length && ok; i++) {
        const want = route.segments[i]
        if (want.startsWith(':')) {
          if (segs[i] === '') ok = false
          else params[want.slice(1)] = segs[i]
        } else if (want === segs[i]) score++
        else ok = false
      }
      if (!ok) continue
      if (route.method !== method) {
        allowed.add(route.method)
        continue
      }
      if (!best || score > best.score) best = { route, params, score }
    }
    if (best) {
      for (const k of Object.keys(best.params)) {
        try {
          best.params[k] = decodeURIComponent(best.params[k])
        } catch {
          throw badRequest('Malformed path')
        }
      }
      return { route: best.route, params: best.params }
    }
    return allowed.size ? { allowed: [...allowed] } : null
  }
}
