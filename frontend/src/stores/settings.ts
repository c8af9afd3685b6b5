// The page's own preferences (sounds, link previews, GIFs), each under its storage key, and the
// caches the settings page can clear.
import { defineStore } from 'pinia'
import { reactive } from 'vue'
import { storage, type KeyValueStore } from '../lib/storage'

export type GifPlayMode = 'always' | 'hover' | 'never'

export interface Prefs {
  soundEffects: boolean
  reactionSounds: boolean
  linkPreviews: boolean
  gifPicker: boolean
  gifAutoplay: boolean
  gifPlayMode: GifPlayMode
  gifMaxWidth: number
  gifCompact: boolean
}

export const PREF_KEYS: Record<keyof Prefs, string> = {
  soundEffects: 'dalvo_sound_effects',
  reactionSounds: 'dalvo_reaction_sounds',
  linkPreviews: 'dalvo_link_previews_enabled',
  gifPicker: 'dalvo_gif_picker_enabled',
  gifAutoplay: 'dalvo_gif_autoplay',
  gifPlayMode: 'dalvo_gif_play_mode',
  gifMaxWidth: 'dalvo_gif_max_width',
  gifCompact: 'dalvo_gif_compact',
}

export const DEFAULT_PREFS: Prefs = {
  soundEffects: true,
  reactionSounds: true,
  linkPreviews: true,
  gifPicker: true,
  gifAutoplay: true,
  gifPlayMode: 'always',
  gifMaxWidth: 360,
  gifCompact: false,
}

export const GIF_WIDTHS = [240, 360, 480] as const
const PLAY_MODES: readonly GifPlayMode[] = ['always', 'hover', 'never']

/** Caches of the page that may go at any time: they are refilled from the server. */
export const CACHE_KEYS = ['dalvo:message-cache', 'recent_searches', 'dalvo:frequent-emojis'] as const

/** The stored preferences; unreadable values fall back to their defaults. */
export function readPrefs(store: KeyValueStore = storage): Prefs {
  const p = { ...DEFAULT_PREFS }
  const flag = (k: keyof Prefs, dflt: boolean) => {
    const v = store.getItem(PREF_KEYS[k])
    return v === 'true' ? true : v === 'false' ? false : dflt
  }
  p.soundEffects = flag('soundEffects', p.soundEffects)
  p.reactionSounds = flag('reactionSounds', p.reactionSounds)
  p.linkPreviews = flag('linkPreviews', p.linkPreviews)
  p.gifPicker = flag('gifPicker', p.gifPicker)
  p.gifAutoplay = flag('gifAutoplay', p.gifAutoplay)
  p.gifCompact = flag('gifCompact', p.gifCompact)
  const mode = store.getItem(PREF_KEYS.gifPlayMode)
  if (PLAY_MODES.includes(mode as GifPlayMode)) p.gifPlayMode = mode as GifPlayMode
  const width = Number(store.getItem(PREF_KEYS.gifMaxWidth))
  if ((GIF_WIDTHS as readonly number[]).includes(width)) p.gifMaxWidth = width
  return p
}

export function writePref<K extends keyof Prefs>(key: K, value: Prefs[K], store: KeyValueStore = storage): void {
  store.setItem(PREF_KEYS[key], String(value))
}

/** Removes the page's caches (storage keys and the web view's cache storage); answers how many went. */
export async function clearCaches(store: KeyValueStore = storage): Promise<number> {
  let n = 0
  for (const k of CACHE_KEYS) {
    if (store.getItem(k) !== null) n++
    store.removeItem(k)
  }
  try {
    if (typeof caches !== 'undefined') {
      for (const name of await caches.keys()) if (await caches.delete(name)) n++
    }
  } catch {
    /* no cache storage in this web view */
  }
  return n
}

export const useSettingsStore = defineStore('settings', () => {
  const prefs = reactive<Prefs>(readPrefs())
  function set<K extends keyof Prefs>(key: K, value: Prefs[K]): void {
    prefs[key] = value
    writePref(key, value)
  }
  return { prefs, set }
})
