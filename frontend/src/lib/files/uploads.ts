// The attachments of one message and their upload states. Files go up one after another; a failed
// one can be tried again or dropped, a queued one can be cancelled. An upload under way cannot be
// called back (the host's call runs to its end), so it has no cancel.

export type UploadState = 'queued' | 'uploading' | 'done' | 'failed' | 'cancelled'

export interface UploadItem {
  key: string
  name: string
  size: number
  state: UploadState
  error: string
  attempts: number
}

export type UploadEvent =
  { type: 'start' } | { type: 'success' } | { type: 'failure'; error: string } | { type: 'retry' } | { type: 'cancel' }

/** The item after the event; an event that does not apply leaves it as it is. */
export function transition(item: UploadItem, ev: UploadEvent): UploadItem {
  switch (item.state) {
    case 'queued':
      if (ev.type === 'start') return { ...item, state: 'uploading', error: '', attempts: item.attempts + 1 }
      if (ev.type === 'cancel') return { ...item, state: 'cancelled' }
      return item
    case 'uploading':
      if (ev.type === 'success') return { ...item, state: 'done', error: '' }
      if (ev.type === 'failure') return { ...item, state: 'failed', error: ev.error || 'Upload failed' }
      return item
    case 'failed':
      if (ev.type === 'retry') return { ...item, state: 'queued', error: '' }
      if (ev.type === 'cancel') return { ...item, state: 'cancelled' }
      return item
    default:
      return item
  }
}

export function newItems(files: readonly { name: string; size: number }[], keyPrefix: string): UploadItem[] {
  return files.map((f, i) => ({
    key: `${keyPrefix}:${i}`,
    name: f.name,
    size: f.size,
    state: 'queued',
    error: '',
    attempts: 0,
  }))
}

/** The next file to send: uploads run one at a time, in the order the files were attached. */
export function nextToStart(items: readonly UploadItem[]): UploadItem | null {
  if (items.some((i) => i.state === 'uploading')) return null
  return items.find((i) => i.state === 'queued') ?? null
}

export interface BatchProgress {
  /** Bytes of the files that have arrived, of all files still wanted. */
  doneBytes: number
  totalBytes: number
  /** 0..1; 1 for a batch with nothing left to send. */
  fraction: number
  active: boolean
  failed: number
  /** Files still expected on the message: neither cancelled nor failed. */
  expected: number
}

export function progressOf(items: readonly UploadItem[]): BatchProgress {
  let doneBytes = 0
  let totalBytes = 0
  let failed = 0
  let expected = 0
  let active = false
  for (const i of items) {
    if (i.state === 'cancelled') continue
    totalBytes += i.size
    if (i.state === 'done') doneBytes += i.size
    if (i.state === 'failed') failed++
    else expected++
    if (i.state === 'queued' || i.state === 'uploading') active = true
  }
  const fraction = totalBytes > 0 ? doneBytes / totalBytes : active ? 0 : 1
  return { doneBytes, totalBytes, fraction, active, failed, expected }
}

/** Standard base64 with padding, in slices so that large files do not overflow the call stack. */
export function toBase64(buf: ArrayBuffer): string {
  const bytes = new Uint8Array(buf)
  let bin = ''
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000))
  return btoa(bin)
}

export function formatSize(n: number): string {
  if (!Number.isFinite(n) || n < 0) return ''
  if (n < 1024) return `${n} B`
  const units = ['KB', 'MB', 'GB']
  let v = n / 1024
  let u = 0
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024
    u++
  }
  return `${v.toFixed(v < 10 ? 1 : 0)} ${units[u]}`
}

/** A file's address as the page can load it: a path of the platform's own becomes absolute. */
export function fileAddress(url: string, apiBase: string): string {
  if (!url.startsWith('/')) return url
  try {
    return new URL(apiBase).origin + url
  } catch {
    return url
  }
}
