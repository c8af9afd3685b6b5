// Small UI preferences kept in the page's storage.
import { storage } from '../lib/storage'

export const SOUND_EFFECTS_KEY = 'dalvo_sound_effects'
export const LAST_WORKSPACE_KEY = 'dalvo:last-workspace'

/** Sound effects are on unless switched off. */
export function soundEffectsOn(): boolean {
  return storage.getItem(SOUND_EFFECTS_KEY) !== 'false'
}

export function setSoundEffects(on: boolean): void {
  storage.setItem(SOUND_EFFECTS_KEY, on ? 'true' : 'false')
}

export function playSound(path: string, volume: number): void {
  try {
    const a = new Audio(path)
    a.volume = volume
    void a.play().catch(() => undefined)
  } catch {
    /* no audio in this web view */
  }
}
