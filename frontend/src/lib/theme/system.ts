// The desktop's colour scheme: what the host reports ("theme:system", from the settings portal or
// GTK) wins over the web view's own prefers-color-scheme, which is all a browser tab has.

export type Scheme = 'dark' | 'light'
export type ThemeChoice = 'dark' | 'light' | 'system'
export const THEME_CHOICES: readonly ThemeChoice[] = ['dark', 'light', 'system']

/** The scheme in a "theme:system" payload, or null for anything else. */
export function schemeFromHostEvent(data: unknown): Scheme | null {
  if (!data || typeof data !== 'object') return null
  const s = (data as { scheme?: unknown }).scheme
  return s === 'dark' || s === 'light' ? s : null
}

/** The stored choice; anything unknown is the default, dark. */
export function parseChoice(v: string | null): ThemeChoice {
  return v === 'light' || v === 'system' || v === 'dark' ? v : 'dark'
}

export function effectiveScheme(choice: ThemeChoice, host: Scheme | null, mediaLight: boolean): Scheme {
  if (choice !== 'system') return choice
  return host ?? (mediaLight ? 'light' : 'dark')
}

export interface MediaSource {
  matches: boolean
  addEventListener?(type: 'change', fn: (e: { matches: boolean }) => void): void
}

export function lightMedia(): MediaSource | null {
  return typeof matchMedia === 'function' ? matchMedia('(prefers-color-scheme: light)') : null
}
