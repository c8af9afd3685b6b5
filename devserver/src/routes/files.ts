// Channel files and links: uploads attached to messages, the paged lists of a channel's files and of
// the links posted in it, downloads, and pre-signed addresses that expire.
import { createHmac, randomUUID, timingSafeEqual } from 'node:crypto'
import type { ApiRouter, Ctx } from '../context.ts'
import { ApiError, RawReply, badRequest, forbidden, notFound, parseMultipart, queryInt } from '../http.ts'
import type { App } from '../app.ts'
import type { ChannelRec, FileRec, MessageRec, Store } from '../store.ts'
import { abs, messageView } from '../views.ts'
import { uploadBytes } from './uploads.ts'

export const FILE_LIMIT = 50 * 1024 * 1024
/** How long a pre-signed address works. */
export const PRESIGN_TTL_S = 15 * 60
const URL_RE = /https?:\/\/[^\s<>()"'`\]]+/g

function fileKind(mime: string): string {
  for (const k of ['image', 'video', 'audio']) if (mime.startsWith(k + '/')) return k
  return 'document'
}

function hostOf(url: string): string {
  try {
    return new URL(url).host
  } catch {
    return ''
  }
}

function safeName(name: string | null): string {
  return (
    (name ?? '')
      .split(/[\\/]/)
      .pop()!
      .replace(/[\u0000-\u001f\u007f]/g, '')
      .slice(0, 255) || 'file'
  )
}

export function fileView(store: Store, f: FileRec) {
  return { ...f, url: abs(store, f.url), thumbnail_url: f.thumbnail_url ? abs(store, f.thumbnail_url) : '' }
}

/** The file and the channel it was posted in, when the user may read that channel. */
function requireFile(ctx: Ctx, id: string): { file: FileRec; channel: ChannelRec } {
  for (const m of ctx.app.store.data.messages) {
    const file = m.files.find((f) => f.id === id)
    if (file && !m.is_deleted) return { file, channel: ctx.app.requireChannel(m.channel_id, ctx.user) }
  }
  throw notFound('File not found')
}

function uploadIdOf(f: FileRec): string {
  return f.storage_path
}

function signature(app: App, fileId: string, expires: number): string {
  return createHmac('sha256', 'presign:' + app.opts.jwtSecret)
    .update(fileId + '\n' + expires)
    .digest('hex')
}

/** The address at which the file can be fetched without a token until it expires. */
export function presignedUrl(app: App, f: FileRec, nowMs = Date.now()): string {
  const expires = Math.floor(nowMs / 1000) + PRESIGN_TTL_S
  return `${app.store.origin}/files/signed/${f.id}?expires=${expires}&signature=${signature(app, f.id, expires)}`
}

function fileReply(app: App, f: FileRec): RawReply {
  const data = uploadBytes(app.store, uploadIdOf(f))
  if (!data) throw notFound('File not found')
  return new RawReply(
    200,
    {
      'Content-Type': f.mime_type || 'application/octet-stream',
      'Content-Length': data.length,
      'Content-Disposition': `attachment; filename*=UTF-8''${encodeURIComponent(f.file_name)}`,
      'X-Content-Type-Options': 'nosniff',
      'Content-Security-Policy': 'sandbox',
    },
    data,
  )
}

/** GET /files/signed/<id>?expires=…&signature=…: a pre-signed download, 403 once expired or tampered with. */
export function serveSignedFile(app: App, path: string, query: URLSearchParams, nowMs = Date.now()): RawReply | null {
  const m = /^\/files\/signed\/([A-Za-z0-9-]{1,64})$/.exec(path)
  if (!m) return null
  const expires = Number(query.get('expires'))
  const given = Buffer.from(query.get('signature') ?? '')
  const want = Buffer.from(Number.isInteger(expires) ? signature(app, m[1], expires) : '')
  const deny = (why: string) => new RawReply(403, { 'Content-Type': 'text/plain; charset=utf-8' }, why + '\n')
  if (given.length !== want.length || !timingSafeEqual(given, want)) return deny('bad signature')
  if (expires * 1000 < nowMs) return deny('link expired')
  for (const msg of app.store.data.messages) {
    const f = msg.files.find((x) => x.id === m[1])
    if (f && !msg.is_deleted) return fileReply(app, f)
  }
  return null
}

function page(ctx: Ctx) {
  return { limit: queryInt(ctx.query, 'limit', 20, 1, 200), offset: queryInt(ctx.query, 'offset', 0, 0, 1_000_000) }
}

/** Lists answer the bare object the client reads `results` and `count` from, not the envelope. */
function listReply(results: unknown[], count: number): RawReply {
  return new RawReply(200, { 'Content-Type': 'application/json' }, JSON.stringify({ results, count }))
}

function shownMessages(store: Store, channelId: string): MessageRec[] {
  return store.channelMessages(channelId).filter((m) => !m.is_deleted && !m.encrypted)
}

export function registerFiles(r: ApiRouter): void {
  r.add('POST', '/files/upload', async (ctx) => {
    const parts = parseMultipart(ctx.req.headers['content-type'], await ctx.raw(FILE_LIMIT + 64 * 1024))
    const field = (name: string) =>
      parts.find((p) => p.name === name && p.filename === null)?.data.toString('utf8') ?? ''
    const part = parts.find((p) => p.name === 'file' && p.filename !== null)
    if (!part) throw badRequest('Missing file field "file"', 'VALIDATION_ERROR')
    if (part.data.length > FILE_LIMIT) throw new ApiError(413, 'PAYLOAD_TOO_LARGE', 'file size exceeds 50 MB limit')
    const channel = ctx.app.requireChannel(field('channel_id'), ctx.user)
    if (!ctx.app.store.channelMember(channel.id, ctx.user.id)) throw forbidden('Join the channel to post in it')
    const workspaceId = field('workspace_id')
    if (workspaceId && workspaceId !== channel.workspace_id) throw badRequest('Channel is not in that workspace')
    const msg = ctx.app.store.message(field('message_id'))
    if (!msg || msg.channel_id !== channel.id || msg.is_deleted) throw notFound('Message not found')
    if (msg.user_id !== ctx.user.id) throw forbidden('Files can only be attached to your own messages')

    const name = safeName(part.filename)
    const mime = (part.contentType ?? '').split(';')[0].trim().toLowerCase() || 'application/octet-stream'
    // Stored files are served by an address that cannot be guessed from the seeded ids.
    const uploadId = randomUUID()
    const url = ctx.app.saveUpload(name, mime, part.data, uploadId)
    const kind = fileKind(mime)
    const file: FileRec = {
      id: ctx.app.store.id(),
      workspace_id: channel.workspace_id,
      channel_id: channel.id,
      message_id: msg.id,
      user_id: ctx.user.id,
      file_name: name,
      file_size: part.data.length,
      file_type: kind,
      mime_type: mime,
      storage_path: uploadId,
      url,
      thumbnail_url: kind === 'image' ? url : '',
      width: 0,
      height: 0,
      created: ctx.app.now(),
    }
    msg.files.push(file)
    ctx.app.store.changed()
    ctx.app.realtime.broadcast(channel.id, 'message.update', {
      channel_id: channel.id,
      data: messageView(ctx.app.store, msg),
    })
    return fileView(ctx.app.store, file)
  })

  r.add('GET', '/channels/:id/files', (ctx) => {
    const ch = ctx.app.requireChannel(ctx.params.id, ctx.user)
    const type = ctx.query.get('type') ?? ''
    const all = shownMessages(ctx.app.store, ch.id)
      .flatMap((m) => m.files)
      .filter((f) => !type || f.file_type === type)
      .reverse()
    const { limit, offset } = page(ctx)
    return listReply(
      all.slice(offset, offset + limit).map((f) => fileView(ctx.app.store, f)),
      all.length,
    )
  })

  r.add('GET', '/channels/:id/links', (ctx) => {
    const ch = ctx.app.requireChannel(ctx.params.id, ctx.user)
    const all: unknown[] = []
    for (const m of shownMessages(ctx.app.store, ch.id).reverse()) {
      const seen = new Set<string>()
      for (const found of m.content.matchAll(URL_RE)) {
        const url = found[0].replace(/[.,;:!?]+$/, '')
        if (seen.has(url)) continue
        seen.add(url)
        const preview = m.link_previews.find((p) => p.url === url)
        all.push({
          url,
          title: preview?.title ?? '',
          description: preview?.description ?? '',
          site_name: preview?.site_name ?? hostOf(url),
          message_id: m.id,
          channel_id: m.channel_id,
          user_id: m.user_id,
          created: m.created,
        })
      }
    }
    const { limit, offset } = page(ctx)
    return listReply(all.slice(offset, offset + limit), all.length)
  })

  r.add('GET', '/files/:id/presigned-url', (ctx) => presignedUrl(ctx.app, requireFile(ctx, ctx.params.id).file))

  r.add('GET', '/files/:id/download', (ctx) => fileReply(ctx.app, requireFile(ctx, ctx.params.id).file))
}
