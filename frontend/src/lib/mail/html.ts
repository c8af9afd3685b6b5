// HTML mail made safe to show: scripts, forms, frames and event handlers go, and remote content
// (images, backgrounds, style sheets' url()) is held back until the user allows it, since loading it
// tells the sender that and when the mail was read. The result is shown in a sandboxed frame whose
// own content policy repeats the image rule.
import createDOMPurify, { type DOMPurify } from 'dompurify'

export interface CleanMail {
  /** Sanitised body markup. */
  html: string
  /** How many remote references were held back. */
  blocked: number
}

const REMOTE_URL = /url\(\s*(['"]?)(?!data:)[^)'"]*\1\s*\)/gi
const isRemote = (v: string) => {
  const t = v.trim().toLowerCase()
  return t !== '' && !t.startsWith('data:') && !t.startsWith('#')
}

let purifier: DOMPurify | null = null
let state = { allowRemote: false, blocked: 0 }

function instance(): DOMPurify {
  if (purifier) return purifier
  // An instance of its own: the chat renderer's hooks on the shared one must not apply to mail.
  const p = createDOMPurify(window)
  p.addHook('uponSanitizeElement', (node, data) => {
    if (data.tagName === 'style' && !state.allowRemote && node.textContent && REMOTE_URL.test(node.textContent)) {
      REMOTE_URL.lastIndex = 0
      state.blocked++
      node.textContent = node.textContent.replace(REMOTE_URL, 'none')
    }
    REMOTE_URL.lastIndex = 0
  })
  p.addHook('afterSanitizeAttributes', (node) => {
    const el = node as Element
    if (!el.getAttribute) return
    if (!state.allowRemote) {
      for (const attr of ['src', 'srcset', 'background', 'poster']) {
        const v = el.getAttribute(attr)
        if (v !== null && isRemote(v)) {
          el.removeAttribute(attr)
          el.setAttribute('data-blocked-' + attr, v)
          state.blocked++
        }
      }
      const style = el.getAttribute('style')
      if (style && REMOTE_URL.test(style)) {
        REMOTE_URL.lastIndex = 0
        el.setAttribute('style', style.replace(REMOTE_URL, 'none'))
        state.blocked++
      }
      REMOTE_URL.lastIndex = 0
    }
    if (el.tagName === 'A') {
      el.setAttribute('target', '_blank')
      el.setAttribute('rel', 'noopener noreferrer')
    }
    if (el.tagName === 'IMG') el.setAttribute('referrerpolicy', 'no-referrer')
  })
  purifier = p
  return p
}

export function sanitizeMail(html: string, allowRemote = false): CleanMail {
  const p = instance()
  state = { allowRemote, blocked: 0 }
  const out = p.sanitize(html, {
    WHOLE_DOCUMENT: false,
    // A leading style sheet would otherwise be parsed into the head and lost.
    FORCE_BODY: true,
    FORBID_TAGS: [
      'form',
      'input',
      'button',
      'select',
      'textarea',
      'iframe',
      'frame',
      'object',
      'embed',
      'link',
      'meta',
      'base',
    ],
    FORBID_ATTR: ['action', 'formaction', 'ping'],
    ADD_TAGS: ['style'],
    ALLOW_UNKNOWN_PROTOCOLS: false,
  })
  return { html: out, blocked: state.blocked }
}

/** The policy of the frame the mail is shown in: no scripts, no connections, images as allowed. */
export function mailPolicy(allowRemote: boolean): string {
  const img = allowRemote ? 'data: http: https:' : 'data:'
  return `default-src 'none'; style-src 'unsafe-inline'; img-src ${img}; font-src data:; media-src 'none'`
}

/** A whole document for the frame's srcdoc. */
export function mailDocument(clean: CleanMail, allowRemote: boolean, dark: boolean): string {
  const colours = dark
    ? 'body{color:#e6e6e6;background:#1f1f23}a{color:#8ab4f8}'
    : 'body{color:#1d1c1d;background:#fff}a{color:#1264a3}'
  return (
    '<!doctype html><html><head><meta charset="utf-8">' +
    `<meta http-equiv="Content-Security-Policy" content="${mailPolicy(allowRemote)}">` +
    `<style>body{margin:0;padding:4px 2px;font:14px/1.45 system-ui,sans-serif;word-wrap:break-word}img{max-width:100%;height:auto}${colours}</style>` +
    `</head><body>${clean.html}</body></html>`
  )
}

/** The plain text shown when a message has no HTML: escaped, links left as text. */
export function escapeText(text: string): string {
  return text.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]!)
}
