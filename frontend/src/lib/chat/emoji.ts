// The emoji picker's remembered choices: the skin tone and the most used emojis, under the
// page's own storage keys.
import type { KeyValueStore } from '../storage'

export const SKIN_TONE_KEY = 'dalvo:skin-tone'
export const FREQUENT_KEY = 'dalvo:frequent-emojis'
export const FREQUENT_SHOWN = 16
const FREQUENT_KEPT = 48

/** Tone 0 is the default yellow; 1–5 are the Fitzpatrick modifiers, light to dark. */
export const SKIN_TONES = ['', '\u{1F3FB}', '\u{1F3FC}', '\u{1F3FD}', '\u{1F3FE}', '\u{1F3FF}'] as const

export const DEFAULT_FREQUENT = ['👍', '❤️', '😂', '🎉', '👀', '🙏', '🔥', '✅']

export function readSkinTone(store: KeyValueStore): number {
  const n = Number(store.getItem(SKIN_TONE_KEY))
  return Number.isInteger(n) && n >= 0 && n < SKIN_TONES.length ? n : 0
}

export function writeSkinTone(store: KeyValueStore, tone: number): void {
  store.setItem(SKIN_TONE_KEY, String(Math.max(0, Math.min(SKIN_TONES.length - 1, Math.trunc(tone)))))
}

const TONE_RE = /[\u{1F3FB}-\u{1F3FF}]/gu

/** The emoji with the tone applied after its first character (a variation selector goes). */
export function withSkinTone(emoji: string, tone: number): string {
  const mod = SKIN_TONES[tone] ?? ''
  const bare = emoji.replace(TONE_RE, '')
  if (!mod) return bare
  const chars = Array.from(bare)
  if (chars.length === 0) return bare
  const rest = chars.slice(1)
  if (rest[0] === '\uFE0F') rest.shift()
  return chars[0] + mod + rest.join('')
}

type Counts = Record<string, number>

function readCounts(store: KeyValueStore): Counts {
  try {
    const v = JSON.parse(store.getItem(FREQUENT_KEY) ?? 'null')
    if (Array.isArray(v)) {
      // An older list form: earlier entries weigh more.
      const c: Counts = {}
      v.forEach((e, i) => typeof e === 'string' && (c[e] = v.length - i))
      return c
    }
    if (v && typeof v === 'object') {
      const c: Counts = {}
      for (const [k, n] of Object.entries(v)) if (typeof n === 'number' && n > 0) c[k] = n
      return c
    }
  } catch {
    /* unreadable: start afresh */
  }
  return {}
}

/** The most used emojis, most used first, filled up with the common defaults. */
export function frequentEmojis(store: KeyValueStore, n = FREQUENT_SHOWN): string[] {
  const c = readCounts(store)
  const used = Object.keys(c).sort((a, b) => c[b]! - c[a]!)
  for (const d of DEFAULT_FREQUENT) if (!used.includes(d)) used.push(d)
  return used.slice(0, n)
}

export function recordEmojiUse(store: KeyValueStore, emoji: string): void {
  const c = readCounts(store)
  c[emoji] = (c[emoji] ?? 0) + 1
  const kept = Object.entries(c)
    .sort((a, b) => b[1] - a[1])
    .slice(0, FREQUENT_KEPT)
  store.setItem(FREQUENT_KEY, JSON.stringify(Object.fromEntries(kept)))
}

/** The file name Twemoji gives an emoji: code points in hex joined by "-", FE0F dropped outside ZWJ sequences. */
export function twemojiName(emoji: string): string {
  const s = emoji.includes('\u200d') ? emoji : emoji.replace(/\ufe0f/g, '')
  return Array.from(s, (c) => c.codePointAt(0)!.toString(16)).join('-')
}
