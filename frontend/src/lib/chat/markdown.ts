// Message text to safe HTML: Markdown, highlighted code, Twemoji images, mentions, and
// DOMPurify over the result so that nothing a message holds can run or restyle the page.
import { Marked, type Tokens } from 'marked'
import DOMPurify from 'dompurify'
import twemoji from '@twemoji/api'
import twemojiNames from 'virtual:twemoji-names'
import { twemojiName } from './emoji'
import { shallowRef } from 'vue'

type Highlighter = typeof import('./highlight').default
const highlighter = shallowRef<Highlighter | null>(null)
let highlighterLoad: Promise<void> | undefined
/** Set while a message is rendered whose code waits for the highlighter. */
let plainCode = false

/** Loads the code highlighter; messages rendered meanwhile show their code plain and redraw when it is here. */
export function loadHighlighter(): Promise<void> {
  highlighterLoad ??= import('./highlight').then(
    (m) => void (highlighter.value = m.default),
    (e) => console.error('[markdown] the code highlighter did not load:', e),
  )
  return highlighterLoad
}

/** Where the Twemoji images are served from (the page's own origin). */
export const TWEMOJI_BASE = '/twemoji/'

function escapeHtml(s: string): string {
  return s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;')
}

function highlight(code: string, lang: string): string {
  const hljs = highlighter.value
  if (!hljs) {
    plainCode = true
    void loadHighlighter()
    return escapeHtml(code)
  }
  const l = lang.trim().split(/\s+/)[0]?.toLowerCase() ?? ''
  try {
    if (l && hljs.getLanguage(l)) return hljs.highlight(code, { language: l, ignoreIllegals: true }).value
    if (code.length < 20000) return hljs.highlightAuto(code).value
  } catch {
    /* fall through to plain text */
  }
  return escapeHtml(code)
}

const marked = new Marked({
  gfm: true,
  breaks: true,
  renderer: {
    code({ text, lang }: Tokens.Code): string {
      const l = (lang ?? '').trim()
      const label = l ? `<span class="code-lang">${escapeHtml(l.split(/\s+/)[0]!)}</span>` : ''
      return `<pre class="code-block">${label}<code class="hljs">${highlight(text, l)}</code></pre>`
    },
    // Raw HTML in a message is shown as text, not interpreted.
    html({ text }: Tokens.HTML | Tokens.Tag): string {
      return escapeHtml(text)
    },
  },
})

const available = new Set(twemojiNames.split(' '))

/**
 * Escaped text with each emoji that has an image wrapped in a span that shows the image. The
 * character stays in the text, so selecting and copying a message keeps its emoji.
 */
export function emojiHtml(text: string): string {
  return twemoji.replace(escapeHtml(text), (raw: string) => {
    const name = twemojiName(raw)
    if (!available.has(name)) return raw
    return `<span class="emoji" data-emoji-image="${name}" style="background-image:url(${TWEMOJI_BASE}${name}.svg)">${raw}</span>`
  })
}

const MENTION = /(^|[\s(])(@[\p{L}\p{N}_.-]+)/gu

/** Text nodes outside code and links get Twemoji images and mention highlights. */
function decorate(root: DocumentFragment): void {
  const doc = root.ownerDocument
  const walker = doc.createTreeWalker(root, NodeFilter.SHOW_TEXT)
  const nodes: Text[] = []
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const t = n as Text
    if (t.parentElement?.closest('code, pre, a')) continue
    if (!t.data.trim()) continue
    nodes.push(t)
  }
  for (const t of nodes) {
    let html = emojiHtml(t.data)
    html = html.replace(MENTION, (_m, pre: string, name: string) => `${pre}<span class="mention">${name}</span>`)
    if (html === escapeHtml(t.data)) continue
    const tpl = doc.createElement('template')
    tpl.innerHTML = html
    t.replaceWith(tpl.content)
  }
}

let hooked = false
function hookLinks(): void {
  if (hooked) return
  hooked = true
  // The only inline style that survives: the image of an emoji span made here.
  DOMPurify.addHook('uponSanitizeAttribute', (node, data) => {
    if (data.attrName !== 'style') return
    const ok = node.tagName === 'SPAN' && /^background-image:url\(\/twemoji\/[0-9a-f-]+\.svg\)$/.test(data.attrValue)
    data.forceKeepAttr = ok || undefined
    if (!ok) data.keepAttr = false
  })
  DOMPurify.addHook('afterSanitizeAttributes', (node) => {
    if (node.tagName === 'A') {
      node.setAttribute('target', '_blank')
      node.setAttribute('rel', 'noopener noreferrer')
    }
    if (node.tagName === 'IMG') {
      node.setAttribute('loading', 'lazy')
      node.setAttribute('decoding', 'async')
      node.setAttribute('referrerpolicy', 'no-referrer')
    }
  })
}

const PURIFY = {
  ALLOWED_TAGS: [
    'a',
    'b',
    'strong',
    'i',
    'em',
    'del',
    's',
    'code',
    'pre',
    'p',
    'br',
    'ul',
    'ol',
    'li',
    'blockquote',
    'h1',
    'h2',
    'h3',
    'h4',
    'h5',
    'h6',
    'hr',
    'table',
    'thead',
    'tbody',
    'tr',
    'th',
    'td',
    'span',
    'img',
    'input',
  ],
  ALLOWED_ATTR: [
    'href',
    'title',
    'class',
    'src',
    'alt',
    'loading',
    'decoding',
    'type',
    'checked',
    'disabled',
    'start',
    'align',
    'data-emoji-image',
  ],
  ALLOWED_URI_REGEXP: /^(?:https?:|mailto:|\/(?!\/))/i,
}

const cache = new Map<string, string>()
const CACHE_MAX = 3000

/** Safe HTML for a message's text. */
export function renderMarkdown(text: string): string {
  // Read for its change: a view showing code renders again once the highlighter is here.
  void highlighter.value
  const hit = cache.get(text)
  if (hit !== undefined) return hit
  hookLinks()
  plainCode = false
  const raw = marked.parse(text, { async: false }) as string
  const frag = DOMPurify.sanitize(raw, { ...PURIFY, RETURN_DOM_FRAGMENT: true }) as DocumentFragment
  decorate(frag)
  const box = document.createElement('div')
  box.appendChild(frag)
  // Once more over the decorated tree: only our own image tags were added, and they stay.
  const out = DOMPurify.sanitize(box.innerHTML, PURIFY) as string
  // Code shown plain until the highlighter is here is not kept.
  if (plainCode) return out
  if (cache.size >= CACHE_MAX) cache.delete(cache.keys().next().value!)
  cache.set(text, out)
  return out
}

const EMOJI_ONLY = /^(?:\p{Extended_Pictographic}|\p{Emoji_Modifier}|\p{Emoji_Component}|\u200d|\ufe0f|\s)+$/u

/** A short message of emojis only, shown large. */
export function isEmojiOnly(text: string): boolean {
  const t = text.trim()
  return t.length > 0 && t.length <= 24 && EMOJI_ONLY.test(t) && !/^[\d#*\s]+$/.test(t)
}
