// The root component's start sequence in the main window and in the huddle window.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, nextTick, type App as VueApp } from 'vue'
import { createPinia } from 'pinia'
import { createMemoryHistory, createRouter } from 'vue-router'
import App from '../src/App.vue'
import { useLogsStore } from '../src/stores/logs'
import { useThemeStore } from '../src/stores/theme'
import { installFakeHost, type FakeNativeHost } from './helpers'

const ok = () => null
const HOST = {
  'window.Show': ok,
  'window.SetBackgroundColour': ok,
  'window.SetMinSize': ok,
  'window.SetSize': ok,
  'window.Center': ok,
  'main.App.ShowWindowButtons': ok,
  'main.App.GetLogs': () => [],
}

let app: VueApp | null = null
let host: FakeNativeHost

function mount(path: string) {
  history.replaceState(null, '', path)
  host = installFakeHost(HOST)
  const pinia = createPinia()
  app = createApp(App)
  app.use(pinia)
  app.use(
    createRouter({
      history: createMemoryHistory(),
      routes: [{ path: '/:any(.*)*', component: { render: () => null } }],
    }),
  )
  const el = document.createElement('div')
  document.body.appendChild(el)
  app.mount(el)
  return { logs: useLogsStore(pinia), theme: useThemeStore(pinia) }
}

beforeEach(() => {
  vi.useFakeTimers()
  document.documentElement.className = ''
})

afterEach(() => {
  app?.unmount()
  app = null
  document.body.innerHTML = ''
  vi.useRealTimers()
})

describe('main window', () => {
  it('shows the window at once, then grows it after the splash and reveals the app', async () => {
    mount('/')
    await vi.advanceTimersByTimeAsync(0)
    expect(host.names()).toEqual(['window.Show'])
    expect(document.querySelector('.splash')).not.toBeNull()
    expect(document.documentElement.classList.contains('app-ready')).toBe(false)

    await vi.advanceTimersByTimeAsync(2600 + 450)
    expect(document.querySelector('.splash')).toBeNull()
    expect(document.documentElement.classList.contains('app-ready')).toBe(true)
    expect(host.calls).toEqual([
      { name: 'window.Show', args: [] },
      { name: 'main.App.ShowWindowButtons', args: [] },
      { name: 'window.SetBackgroundColour', args: [63, 14, 64, 255] },
      { name: 'window.SetMinSize', args: [800, 600] },
      { name: 'window.SetSize', args: [1200, 800] },
      { name: 'window.Center', args: [] },
    ])
    expect(document.querySelector('.shell')).toBeNull()
    await vi.advanceTimersByTimeAsync(100)
    expect(document.querySelector('.shell')).not.toBeNull()
    expect(document.querySelector('.titlebar')).not.toBeNull()
  })

  it('a failing window operation does not stop the sequence', async () => {
    mount('/')
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    delete (host.handlers as Record<string, unknown>)['main.App.ShowWindowButtons']
    await vi.advanceTimersByTimeAsync(2600 + 450 + 100)
    expect(host.names()).toContain('window.Center')
    expect(document.querySelector('.shell')).not.toBeNull()
  })

  it('"toggle-logs", Ctrl+L and "settings:open" reach the panel and the dialog', async () => {
    const { logs, theme } = mount('/')
    await vi.advanceTimersByTimeAsync(0)
    host.emit('toggle-logs')
    expect(logs.visible).toBe(true)
    await vi.advanceTimersByTimeAsync(1000)
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'l', ctrlKey: true }))
    expect(logs.visible).toBe(false)
    // The same press seen again as the menu's event right after is not a second toggle.
    host.emit('toggle-logs')
    expect(logs.visible).toBe(false)
    host.emit('settings:open')
    expect(theme.dialogOpen).toBe(true)
  })
})

describe('huddle window', () => {
  it('skips the splash, does not touch the window, and ignores the menu events', async () => {
    const { logs, theme } = mount('/huddle-window')
    await vi.advanceTimersByTimeAsync(0)
    await nextTick()
    expect(document.querySelector('.splash')).toBeNull()
    expect(document.querySelector('.shell')).not.toBeNull()
    expect(document.querySelector('.titlebar')).toBeNull()
    expect(document.documentElement.classList.contains('app-ready')).toBe(true)
    host.emit('settings:open')
    host.emit('toggle-logs')
    await vi.advanceTimersByTimeAsync(5000)
    expect(theme.dialogOpen).toBe(false)
    expect(logs.visible).toBe(false)
    expect(host.calls).toEqual([])
  })
})
