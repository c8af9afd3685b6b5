import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { effectiveScheme, parseChoice, schemeFromHostEvent } from '../src/lib/theme/system'
import { storage } from '../src/lib/storage'
import { useThemeStore } from '../src/stores/theme'
import { installFakeHost } from './helpers'

// A prefers-color-scheme media query the test can flip, as a desktop switching schemes would.
function fakeMedia(light: boolean) {
  const listeners: ((e: { matches: boolean }) => void)[] = []
  const media = {
    matches: light,
    addEventListener: (_: string, fn: (e: { matches: boolean }) => void) => listeners.push(fn),
    flip(to: boolean) {
      media.matches = to
      for (const l of listeners) l({ matches: to })
    },
  }
  vi.stubGlobal(
    'matchMedia',
    vi.fn(() => media),
  )
  return media
}

beforeEach(() => {
  setActivePinia(createPinia())
  storage.removeItem('dalvo_theme')
})
afterEach(() => vi.unstubAllGlobals())

describe('theme rules', () => {
  it('reads the stored choice, defaulting to dark', () => {
    for (const [v, want] of [
      ['light', 'light'],
      ['system', 'system'],
      ['dark', 'dark'],
      [null, 'dark'],
      ['purple', 'dark'],
    ] as const)
      expect(parseChoice(v)).toBe(want)
  })
  it('takes only dark or light from the host event', () => {
    expect(schemeFromHostEvent({ scheme: 'light', source: 'portal' })).toBe('light')
    for (const bad of [null, 'dark', 5, {}, { scheme: 'blue' }, { scheme: ['dark'] }])
      expect(schemeFromHostEvent(bad)).toBeNull()
  })
  it('lets the host decide over the web view for "system"', () => {
    expect(effectiveScheme('system', 'dark', true)).toBe('dark')
    expect(effectiveScheme('system', null, true)).toBe('light')
    expect(effectiveScheme('system', null, false)).toBe('dark')
    expect(effectiveScheme('light', 'dark', false)).toBe('light')
  })
})

describe('theme store', () => {
  it('follows the desktop live while "system" is chosen, and only then', () => {
    const media = fakeMedia(false)
    const host = installFakeHost()
    storage.setItem('dalvo_theme', 'system')
    const theme = useThemeStore()
    theme.apply()
    expect(document.documentElement.dataset.theme).toBe('dark')

    media.flip(true)
    expect(document.documentElement.dataset.theme).toBe('light')

    // The host's word (portal or GTK) wins over the web view's media query.
    host.emit('theme:system', { scheme: 'dark', source: 'portal' })
    expect(document.documentElement.dataset.theme).toBe('dark')
    host.emit('theme:system', { scheme: 'light', source: 'portal' })
    expect(document.documentElement.dataset.theme).toBe('light')
    expect(document.documentElement.style.colorScheme).toBe('light')
    host.emit('theme:system', { scheme: 'nonsense' })
    expect(theme.system).toBe('light')

    theme.set('dark')
    expect(storage.getItem('dalvo_theme')).toBe('dark')
    host.emit('theme:system', { scheme: 'light' })
    expect(document.documentElement.dataset.theme).toBe('dark')
    theme.set('system')
    expect(document.documentElement.dataset.theme).toBe('light')
  })

  it('works without a media query (old web views)', () => {
    vi.stubGlobal('matchMedia', undefined)
    installFakeHost()
    storage.setItem('dalvo_theme', 'system')
    const theme = useThemeStore()
    expect(theme.effective).toBe('dark')
  })
})
