// Whether a web page widget's page is there to show. The frame itself cannot be read (it is of
// another origin), so the page is asked for once more beside it: without credentials or referrer,
// read where the page allows it, else only checked for an answer.

export type PageVerdict = 'unknown' | 'ok' | 'empty' | 'failed'

const READ_CAP = 1 << 20
// Elements that show something without any text.
const VISIBLE = 'img,picture,svg,canvas,video,audio,iframe,frame,frameset,object,embed,input,button,select,textarea'

/** True when the page has nothing to show: no text, no visible element, and no script to add any. */
export function pageIsEmpty(html: string): boolean {
  const doc = new DOMParser().parseFromString(html, 'text/html')
  if (doc.querySelector('script, frameset')) return false
  const body = doc.body
  if (!body) return true
  return (body.textContent ?? '').trim() === '' && body.querySelector(VISIBLE) === null
}

async function readCapped(r: Response): Promise<string | null> {
  if (!r.body) return await r.text()
  const reader = r.body.getReader()
  const chunks: Uint8Array[] = []
  let size = 0
  for (;;) {
    const { done, value } = await reader.read()
    if (done) break
    size += value.byteLength
    if (size > READ_CAP) {
      void reader.cancel()
      return null
    }
    chunks.push(value)
  }
  const all = new Uint8Array(size)
  let at = 0
  for (const c of chunks) {
    all.set(c, at)
    at += c.byteLength
  }
  return new TextDecoder().decode(all)
}

/**
 * "failed" when the page does not answer at all, "empty" when it answers with an empty page,
 * "ok" when it answers with something (or with something this page may not read), "unknown" when
 * the check was cancelled.
 */
export async function probePage(url: string, signal: AbortSignal, fetchFn: typeof fetch = fetch): Promise<PageVerdict> {
  const init: RequestInit = { credentials: 'omit', referrerPolicy: 'no-referrer', cache: 'no-store', signal }
  try {
    const r = await fetchFn(url, { ...init, mode: 'cors' })
    if (!/html/i.test(r.headers.get('content-type') ?? '')) return (await readCapped(r)) === '' ? 'empty' : 'ok'
    const html = await readCapped(r)
    return html !== null && pageIsEmpty(html) ? 'empty' : 'ok'
  } catch {
    if (signal.aborted) return 'unknown'
  }
  // Refused to this page's reading (no CORS), or not there at all: an opaque request tells which.
  try {
    await fetchFn(url, { ...init, mode: 'no-cors' })
    return 'ok'
  } catch {
    return signal.aborted ? 'unknown' : 'failed'
  }
}
