import { createHash } from 'node:crypto'
import { mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import type { Ctx } from '../context.ts'
import { ApiError, MAX_UPLOAD_BYTES, RawReply, badRequest, parseMultipart } from '../http.ts'
import type { Store } from '../store.ts'

export const IMAGE_LIMIT = 5 * 1024 * 1024

/** Recognises the raster formats the client may upload; anything else is not served as an image. */
export function sniffImage(b: Buffer): string | null {
  if (b.length >= 8 && b.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])))
    return 'image/png'
  if (b.length >= 3 && b[0] === 0xff && b[1] === 0xd8 && b[2] === 0xff) return 'image/jpeg'
  if (b.length >= 6 && /^GIF8[79]a$/.test(b.subarray(0, 6).toString('latin1'))) return 'image/gif'
  if (
    b.length >= 12 &&
    b.subarray(0, 4).toString('latin1') === 'RIFF' &&
    b.subarray(8, 12).toString('latin1') === 'WEBP'
  )
    return 'image/webp'
  return null
}

/** Reads one image file from a multipart body under `field`. */
export async function readImageUpload(ctx: Ctx, field: string): Promise<{ name: string; mime: string; data: Buffer }> {
  const body = await ctx.raw(MAX_UPLOAD_BYTES)
  const part = parseMultipart(ctx.req.headers['content-type'], body).find(
    (p) => p.name === field && p.filename !== null,
  )
  if (!part) throw badRequest(`Missing file field "${field}"`, 'VALIDATION_ERROR')
  if (part.data.length > IMAGE_LIMIT) throw new ApiError(413, 'PAYLOAD_TOO_LARGE', 'file size exceeds 5 MB limit')
  if (part.data.length === 0) throw badRequest('File is empty', 'VALIDATION_ERROR')
  const mime = sniffImage(part.data)
  if (!mime) throw badRequest('File must be a JPEG, PNG, GIF or WebP image', 'UNSUPPORTED_MEDIA_TYPE')
  const name =
    (part.filename ?? '')
      .split(/[\\/]/)
      .pop()!
      .replace(/[\u0000-\u001f]/g, '')
      .slice(0, 200) || 'image'
  return { name, mime, data: part.data }
}

/**
 * Uploaded bytes live on disk, one file per upload: beside the data file when there is one, else in a
 * temporary directory that goes away when the server closes. The directory is made on first use.
 */
export class UploadDir {
  private made: string | null = null

  constructor(private readonly dataFile: string | null) {}

  private dir(): string {
    if (this.made) return this.made
    if (this.dataFile) {
      this.made = this.dataFile + '.uploads'
      mkdirSync(this.made, { recursive: true, mode: 0o700 })
    } else {
      this.made = mkdtempSync(join(tmpdir(), 'zv-devserver-uploads-'))
    }
    return this.made
  }

  private path(id: string): string {
    // Ids are made here; anything else never names a file.
    if (!/^[A-Za-z0-9-]{1,64}$/.test(id)) throw new Error(`bad upload id ${JSON.stringify(id)}`)
    return join(this.dir(), id)
  }

  write(id: string, data: Buffer): void {
    const p = this.path(id)
    writeFileSync(p + '.part', data, { mode: 0o600 })
    renameSync(p + '.part', p)
  }

  read(id: string): Buffer | null {
    try {
      return readFileSync(this.path(id))
    } catch {
      return null
    }
  }

  remove(id: string): void {
    rmSync(this.path(id), { force: true })
  }

  /** Removes a temporary directory; a data file's directory stays with the data. */
  close(): void {
    if (this.made && !this.dataFile) rmSync(this.made, { recursive: true, force: true })
    this.made = null
  }
}

const dirs = new WeakMap<Store, UploadDir>()

/** The upload directory of a store (both App instances of a server share it). */
export function uploadDirOf(store: Store, dataFile: string | null): UploadDir {
  let d = dirs.get(store)
  if (!d) dirs.set(store, (d = new UploadDir(dataFile)))
  return d
}

export function closeUploadDir(store: Store): void {
  dirs.get(store)?.close()
  dirs.delete(store)
}

/** The bytes of a stored upload: older data files kept them inline. */
export function uploadBytes(store: Store, id: string): Buffer | null {
  const up = store.upload(id)
  if (!up) return null
  if (up.data !== undefined) return Buffer.from(up.data, 'base64')
  return dirs.get(store)?.read(id) ?? null
}

/** GET /uploads/<id>/<name>: a stored upload, served as the image it is or as a download. */
export function serveUpload(store: Store, path: string): RawReply | null {
  const m = /^\/uploads\/([^/]+)\/[^/]*$/.exec(path)
  const data = m ? uploadBytes(store, m[1]) : null
  if (!data) return null
  const mime = sniffImage(data)
  return new RawReply(
    200,
    {
      'Content-Type': mime ?? 'application/octet-stream',
      'Content-Length': data.length,
      'X-Content-Type-Options': 'nosniff',
      'Cache-Control': 'public, max-age=3600',
      ...(mime ? {} : { 'Content-Disposition': 'attachment' }),
    },
    data,
  )
}

const PALETTE = ['#2A6FDB', '#C03333', '#2F9E6B', '#B7791F', '#7B4FD6', '#D6457A', '#1F8FA6', '#5C5A52']

/** GET /avatars/<key>.svg: a symmetric 5×5 pattern drawn from the key, so pictures need no network. */
export function serveAvatar(path: string): RawReply | null {
  const m = /^\/avatars\/([A-Za-z0-9_-]{1,64})\.svg$/.exec(path)
  if (!m) return null
  const h = createHash('sha256').update(m[1]).digest()
  const colour = PALETTE[h[0] % PALETTE.length]
  let cells = ''
  for (let y = 0; y < 5; y++) {
    for (let x = 0; x < 3; x++) {
      if (h[1 + y * 3 + x] % 2 === 0) continue
      for (const cx of x === 2 ? [2] : [x, 4 - x])
        cells += `<rect x="${10 + cx * 16}" y="${10 + y * 16}" width="16" height="16"/>`
    }
  }
  const svg =
    `<svg xmlns="http://www.w3.org/2000/svg" width="100" height="100" viewBox="0 0 100 100">` +
    `<rect width="100" height="100" fill="#F6F5F1"/><g fill="${colour}">${cells}</g></svg>`
  return new RawReply(
    200,
    {
      'Content-Type': 'image/svg+xml',
      'Content-Length': Buffer.byteLength(svg),
      'X-Content-Type-Options': 'nosniff',
      'Content-Security-Policy': "default-src 'none'; style-src 'unsafe-inline'",
      'Cache-Control': 'public, max-age=86400',
    },
    svg,
  )
}
