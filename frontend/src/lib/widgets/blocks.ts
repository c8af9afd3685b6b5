// Finding the fenced blocks agents write into their messages: widget blocks ("sharepad" or
// "present"), link blocks ("url") and clearing blocks ("clear_sharepad"), and the text that is
// shown without them.
import type { Widget } from './types'
import { checkWidget, isObject } from './validate'

export type BlockKind = 'widget' | 'link' | 'clear'

export interface Block {
  kind: BlockKind
  /** Offsets in the message text: the opening fence's first backtick and just past the closing fence. */
  start: number
  end: number
  /** What stands between the opening line and the closing fence, trimmed. */
  content: string
}

export interface FoundWidget {
  widget: Widget
  /** The block's JSON text, as written. */
  json: string
  start: number
  end: number
}

export interface SharedLink {
  url: string
  title?: string
}

const FENCE = '```'
// A fence that starts right after another backtick belongs to a longer run (a code span, say),
// not to a block.
const OPENING = /(?<!`)```(clear_sharepad|sharepad|present|url)[ \t\r]*/g
// A block whose JSON holds a fence inside a text ends at the first later fence where it parses.
const MAX_LATER_FENCES = 16

function kindOf(word: string): BlockKind {
  return word === 'url' ? 'link' : word === 'clear_sharepad' ? 'clear' : 'widget'
}

function parses(s: string): boolean {
  try {
    JSON.parse(s)
    return true
  } catch {
    return false
  }
}

// Regions fenced by four or more backticks at a line's start: examples of the syntax, shown as code.
const LONG_FENCE = /^[ \t]*(````+)/gm
function exampleRegions(text: string): [number, number][] {
  const regions: [number, number][] = []
  LONG_FENCE.lastIndex = 0
  for (let open = LONG_FENCE.exec(text); open; open = LONG_FENCE.exec(text)) {
    const run = open[1].length
    let close: RegExpExecArray | null = null
    for (let c = LONG_FENCE.exec(text); c; c = LONG_FENCE.exec(text)) {
      if (c[1].length >= run) {
        close = c
        break
      }
    }
    regions.push([open.index, close ? close.index + close[0].length : text.length])
    if (!close) break
  }
  return regions
}

/** Every block of the text in order of appearance, valid or not. An unclosed fence is no block. */
export function findBlocks(text: string): Block[] {
  const blocks: Block[] = []
  const examples = text.includes('````') ? exampleRegions(text) : []
  OPENING.lastIndex = 0
  for (let m = OPENING.exec(text); m; m = OPENING.exec(text)) {
    const at = m.index
    const inExample = examples.find(([from, to]) => at >= from && at < to)
    if (inExample) {
      OPENING.lastIndex = inExample[1]
      continue
    }
    const kind = kindOf(m[1])
    let pos = m.index + m[0].length
    if (kind === 'clear') {
      if (text[pos] === '\n') pos++
      if (!text.startsWith(FENCE, pos)) continue
      blocks.push({ kind, start: m.index, end: pos + FENCE.length, content: '' })
      OPENING.lastIndex = pos + FENCE.length
      continue
    }
    if (text[pos] !== '\n') continue
    const from = pos + 1
    let close = text.indexOf(FENCE, from)
    if (close < 0) continue
    if (kind === 'widget' && !parses(text.slice(from, close).trim())) {
      let later = close
      for (let i = 0; i < MAX_LATER_FENCES; i++) {
        later = text.indexOf(FENCE, later + FENCE.length)
        if (later < 0) break
        if (parses(text.slice(from, later).trim())) {
          close = later
          break
        }
      }
    }
    blocks.push({ kind, start: m.index, end: close + FENCE.length, content: text.slice(from, close).trim() })
    OPENING.lastIndex = close + FENCE.length
  }
  return blocks
}

/** The block's widget when its JSON parses and passes the type table, else null. */
export function widgetOf(block: Block): Widget | null {
  if (block.kind !== 'widget') return null
  try {
    return checkWidget(JSON.parse(block.content))
  } catch {
    return null
  }
}

/** The link of a link block: a JSON object with a text `url`, or a bare http(s) address alone. */
export function linkOf(block: Block): SharedLink | null {
  if (block.kind !== 'link') return null
  const c = block.content
  if (/^https?:\/\/\S+$/i.test(c)) return { url: c }
  try {
    const v: unknown = JSON.parse(c)
    if (!isObject(v) || typeof v.url !== 'string' || !v.url) return null
    return typeof v.title === 'string' ? { url: v.url, title: v.title } : { url: v.url }
  } catch {
    return null
  }
}

function without(text: string, blocks: Block[]): string {
  let out = ''
  let at = 0
  for (const b of blocks) {
    out += text.slice(at, b.start)
    at = b.end
  }
  return (out + text.slice(at)).trim()
}

export interface MessageWidgets {
  /** The message text without its widget blocks, trimmed. */
  text: string
  widgets: FoundWidget[]
}

/** The widgets of a message and the text shown above them; invalid blocks are dropped from both. */
export function messageWidgets(text: string): MessageWidgets {
  if (!text.includes(FENCE)) return { text: text.trim(), widgets: [] }
  const blocks = findBlocks(text).filter((b) => b.kind === 'widget')
  const widgets: FoundWidget[] = []
  for (const b of blocks) {
    const widget = widgetOf(b)
    if (widget) widgets.push({ widget, json: b.content, start: b.start, end: b.end })
  }
  return { text: without(text, blocks), widgets }
}

export interface SharePadReply {
  widgets: FoundWidget[]
  links: SharedLink[]
  /** A clearing block was present: the pad empties after the widgets and links are placed. */
  clear: boolean
  /** The chat line: the text without any block, or the whole reply when nothing else is left. */
  text: string
}

/** A huddle agent's reply split into what goes to the share pad and what the chat shows. */
export function sharePadReply(text: string): SharePadReply {
  const blocks = findBlocks(text)
  const widgets: FoundWidget[] = []
  const links: SharedLink[] = []
  for (const b of blocks) {
    const widget = widgetOf(b)
    if (widget) widgets.push({ widget, json: b.content, start: b.start, end: b.end })
    const link = linkOf(b)
    if (link) links.push(link)
  }
  const rest = without(text, blocks)
  return { widgets, links, clear: blocks.some((b) => b.kind === 'clear'), text: rest || text }
}

/** The share pad's identifier of an agent's widget: its own `id`, else one made from type, time and chance. */
export function sharePadWidgetId(
  agentUserId: string,
  widget: Widget,
  now: number = Date.now(),
  random: () => number = Math.random,
): string {
  const own = (widget as { id?: unknown }).id
  if ((typeof own === 'string' && own) || typeof own === 'number') return `${agentUserId}-${own}`
  let suffix = ''
  for (let i = 0; i < 4; i++) suffix += Math.floor(random() * 36).toString(36)
  return `${agentUserId}-${widget.type}-${now}-${suffix}`
}
