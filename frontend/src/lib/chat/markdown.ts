// Message text to safe HTML: Markdown, highlighted code, Twemoji images, mentions, and
// DOMPurify over the result so that nothing a message holds can run or restyle the page.
import { Marked, type Tokens } from 'marked'
import DOMPurify from 'dompurify'
import twemoji from '@twemoji/api'
import twemojiNames from 'virtual:twemoji-names'
import { twemojiName } from './emoji'
import hljs from 'highlight.js/lib/core'
import bash from 'highlight.js/lib/languages/bash'
import c from 'highlight.js/lib/languages/c'
import cpp from 'highlight.js/lib/languages/cpp'
import css from 'highlight.js/lib/languages/css'
import diff from 'highlight.js/lib/languages/diff'
import go from 'highlight.js/lib/languages/go'
import java from 'highlight.js/lib/languages/java'
import javascript from 'highlight.js/lib/languages/javascript'
import json from 'highlight.js/lib/languages/json'
import markdown from 'highlight.js/lib/languages/markdown'
import python from 'highlight.js/lib/languages/python'
import rust from 'highlight.js/lib/languages/rust'
import shell from 'highlight.js/lib/languages/shell'
import sql from 'highlight.js/lib/languages/sql'
import typescript from 'highlight.js/lib/languages/typescript'
import xml from 'highlight.js/lib/languages/xml'
import yaml from 'highlight.js/lib/languages/yaml'

const LANGS = {
  bash,
  c,
  cpp,
  css,
  diff,
  go,
  java,
  javascript,
  json,
  markdown,
  python,
  rust,
  shell,
  sql,
  typescript,
  xml,
  yaml,
}
for (const [name, lang] of Object.entries(LANGS)) hljs.registerLanguage(name, lang)
hljs.registerAliases(['sh', 'zsh'], { languageName: 'bash' })
hljs.registerAliases(['js', 'jsx', 'mjs'], { languageName: 'javascript' })
hljs.registerAliases(['ts', 'tsx'], { languageName: 'typescript' })
hljs.registerAliases(['py'], { languageName: 'python' })
hljs.registerAliases(['html', 'vue', 'svg'], { languageName: 'xml' })
hljs.registerAliases(['yml'], { languageName: 'yaml' })
hljs.registerAliases(['c++', 'hpp', 'cc'], { languageName: 'cpp' })
hljs.registerAliases(['rs'], { languageName: 'rust' })

/** Where the Twemoji images are served from (the page's own origin). */
export const TWEMOJI_BASE = '/twemoji/'

function escapeHtml(s: string): string {
  return s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;')
}

function highlight(code: string, lang: string): string {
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
  const hit = cache.get(text)
  if (hit !== undefined) return hit
  hookLinks()
  const raw = marked.parse(text, { async: false }) as string
  const frag = DOMPurify.sanitize(raw, { ...PURIFY, RETURN_DOM_FRAGMENT: true }) as DocumentFragment
  decorate(frag)
  const box = document.createElement('div')
  box.appendChild(frag)
  // Once more over the decorated tree: only our own image tags were added, and they stay.
  const out = DOMPurify.sanitize(box.innerHTML, PURIFY) as string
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
