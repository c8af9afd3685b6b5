// Keyboard handling of the search dialog's result list, as pure functions: which row is active
// and what a key does with it. The dialog only applies the answer.

export type NavAction =
  /** Make this row active (and scroll it into view). */
  | { kind: 'move'; active: number }
  /** Open the row. */
  | { kind: 'open'; index: number }
  /** Enter without an active row: run the full search for the text. */
  | { kind: 'submit' }
  /** Close the dialog (focus goes back where it came from). */
  | { kind: 'close' }
  /** Not ours: the input keeps the key. */
  | { kind: 'none' }

export interface KeyLike {
  key: string
  ctrlKey?: boolean
  metaKey?: boolean
  altKey?: boolean
  shiftKey?: boolean
  isComposing?: boolean
}

const PAGE = 5

/**
 * What a key does in a list of `count` rows whose active row is `active` (-1 for none).
 * Up and Down wrap around; Home/End work only with Ctrl, so that the text field keeps them.
 */
export function navKey(e: KeyLike, active: number, count: number): NavAction {
  // An input method still composing owns Enter and the arrows.
  if (e.isComposing) return { kind: 'none' }
  const inRange = active >= 0 && active < count
  switch (e.key) {
    case 'Escape':
      return { kind: 'close' }
    case 'ArrowDown':
      if (count === 0) return { kind: 'none' }
      return { kind: 'move', active: inRange ? (active + 1) % count : 0 }
    case 'ArrowUp':
      if (count === 0) return { kind: 'none' }
      return { kind: 'move', active: inRange ? (active - 1 + count) % count : count - 1 }
    case 'PageDown':
      if (count === 0) return { kind: 'none' }
      return { kind: 'move', active: Math.min(count - 1, (inRange ? active : -1) + PAGE) }
    case 'PageUp':
      if (count === 0) return { kind: 'none' }
      return { kind: 'move', active: Math.max(0, (inRange ? active : count) - PAGE) }
    case 'Home':
    case 'End':
      if (!(e.ctrlKey || e.metaKey) || count === 0) return { kind: 'none' }
      return { kind: 'move', active: e.key === 'Home' ? 0 : count - 1 }
    case 'Enter':
      return inRange ? { kind: 'open', index: active } : { kind: 'submit' }
    default:
      return { kind: 'none' }
  }
}

/** The active row after the rows changed: kept on the same key when it is still there, else the first. */
export function keepActive(prevKey: string | null, keys: readonly string[]): number {
  if (keys.length === 0) return -1
  if (prevKey !== null) {
    const i = keys.indexOf(prevKey)
    if (i >= 0) return i
  }
  return 0
}

/** Ctrl+K (Cmd+K on a Mac keyboard) opens the search from anywhere. */
export function isOpenShortcut(e: KeyLike): boolean {
  return !!(e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey && (e.key === 'k' || e.key === 'K')
}
