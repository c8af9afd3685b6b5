import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { createApp, nextTick, type App as VueApp } from 'vue'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import UpdateBanner from '../src/components/UpdateBanner.vue'
import { useUpdateStore } from '../src/stores/update'
import {
  DISMISSED_UPDATE_KEY,
  formatBytes,
  friendlyUpdateError,
  phaseText,
  progressText,
  readProgress,
  shouldOffer,
} from '../src/lib/update/format'
import { installFakeHost, memoryStore } from './helpers'

let pinia: Pinia
let mounted: VueApp[] = []
beforeEach(() => {
  pinia = createPinia()
  setActivePinia(pinia)
})
afterEach(() => {
  mounted.forEach((a) => a.unmount())
  mounted = []
})

async function flushPromises(): Promise<void> {
  for (let i = 0; i < 3; i++) {
    await new Promise((r) => setTimeout(r, 0))
    await nextTick()
  }
}

/** The banner mounted on the current store, with small helpers over its DOM. */
function mount(_c: unknown) {
  const el = document.createElement('div')
  document.body.appendChild(el)
  const app = createApp(UpdateBanner)
  app.use(pinia)
  app.mount(el)
  mounted.push(app)
  const find = (sel: string) => {
    const node = el.querySelector(sel) as HTMLElement | null
    return {
      exists: () => node !== null,
      text: () => (node?.textContent ?? '').trim(),
      attributes: (name: string) => node?.getAttribute(name) ?? '',
      trigger: async (_ev: string) => {
        node!.click()
        await flushPromises()
      },
    }
  }
  return {
    text: () => el.textContent ?? '',
    find,
    get: (sel: string) => {
      const f = find(sel)
      if (!f.exists()) throw new Error(`no element ${sel}`)
      return f
    },
  }
}

function freshPinia(): void {
  pinia = createPinia()
  setActivePinia(pinia)
}

const info = (over: Record<string, unknown> = {}) => ({
  current_version: '1.0.0',
  latest_version: '1.2.0',
  update_available: true,
  download_url: 'https://github.com/zavik/zavik/releases/download/v1.2.0/Zavik-linux-amd64.tar.gz',
  release_url: 'https://github.com/zavik/zavik/releases/tag/v1.2.0',
  published_at: '2026-12-01T10:00:00Z',
  ...over,
})

describe('update texts', () => {
  it('bytes in units of 1024 with one decimal', () => {
    const cases: [number, string][] = [
      [0, '0.0 B'],
      [1023, '1023.0 B'],
      [1024, '1.0 KB'],
      [1536, '1.5 KB'],
      [20 * 1024 * 1024, '20.0 MB'],
      [3 * 1024 ** 3, '3.0 GB'],
      [5 * 1024 ** 4, '5120.0 GB'],
      [-1, '0.0 B'],
    ]
    for (const [n, want] of cases) expect(formatBytes(n)).toBe(want)
    expect(progressText(1536, 2048)).toBe('1.5 KB of 2.0 KB')
    expect(progressText(1536, -1)).toBe('1.5 KB')
  })

  it('phase texts', () => {
    expect(phaseText('downloading')).toBe('Downloading update...')
    expect(phaseText('verifying')).toBe('Verifying download...')
    expect(phaseText('applying')).toBe('Installing update...')
    expect(phaseText('restarting')).toBe('Restarting zavik...')
  })

  it('offers an available update unless that version was dismissed', () => {
    expect(shouldOffer(info(), null)).toBe(true)
    expect(shouldOffer(info(), '1.1.0')).toBe(true)
    expect(shouldOffer(info(), '1.2.0')).toBe(false)
    expect(shouldOffer(info({ update_available: false }), null)).toBe(false)
    expect(shouldOffer(null, null)).toBe(false)
  })

  it('reads progress defensively', () => {
    expect(readProgress({ phase: 'downloading', percent: 150, bytes_done: 5, bytes_total: 10 })).toEqual({
      phase: 'downloading',
      percent: 100,
      bytesDone: 5,
      bytesTotal: 10,
    })
    expect(readProgress({ phase: 'verifying', percent: 'x' })).toEqual({
      phase: 'verifying',
      percent: 0,
      bytesDone: 0,
      bytesTotal: -1,
    })
    expect(readProgress(null)).toBeNull()
    expect(readProgress({ percent: 3 })).toBeNull()
  })

  it('host errors in words a user understands', () => {
    const cases: [string, RegExp][] = [
      ['update blocked: update URL must use HTTPS, got "http"', /official release site/],
      ['download failed: HTTP request failed: redirect blocked: untrusted update host "x"', /official release site/],
      ['checksum verification failed: checksum mismatch: expected a, got b — possible tampering', /does not match/],
      ['download failed: server returned 404', /not found on the release site/],
      ['download failed: HTTP request failed: GET "x": timeout exceeded', /took too long/],
      ['download failed: HTTP request failed: GET "x": Could not resolve host', /internet connection/],
      ['failed to apply update: failed to extract update: illegal file path in archive: ../x', /damaged or unsafe/],
      ['failed to apply update: zavik not found in archive', /does not contain zavik/],
      [
        'failed to apply update: failed to copy new exe: cannot create "x": Permission denied',
        /current version is unchanged/,
      ],
      ['something new', /could not be installed/],
    ]
    for (const [msg, want] of cases) expect(friendlyUpdateError(msg)).toMatch(want)
  })
})

describe('update banner', () => {
  it('shows the offer from the check, installs with progress and ends at the restart prompt', async () => {
    let finish: () => void = () => {}
    const host = installFakeHost({
      'main.App.CheckForUpdate': () => info(),
      'main.App.DownloadAndApplyUpdate': () => new Promise<void>((r) => (finish = r)),
    })
    useUpdateStore().start(memoryStore())
    const w = mount(UpdateBanner)
    await flushPromises()
    expect(w.text()).toContain('zavik v1.2.0 is available (you have 1.0.0).')

    await w.get('[data-test=update-now]').trigger('click')
    expect(host.calls.at(-1)).toEqual({ name: 'main.App.DownloadAndApplyUpdate', args: [info().download_url] })
    host.emit('update:progress', { phase: 'downloading', percent: 50, bytes_done: 1536, bytes_total: 3072 })
    await flushPromises()
    expect(w.get('[data-test=update-phase]').text()).toBe('Downloading update...')
    expect(w.get('[data-test=update-bytes]').text()).toBe('1.5 KB of 3.0 KB')
    expect(w.get('[data-test=update-percent]').text()).toBe('50 %')
    host.emit('update:progress', { phase: 'downloading', percent: 100, bytes_done: 3072, bytes_total: 3072 })
    await flushPromises()
    expect(w.get('[data-test=update-percent]').text()).toBe('100 %')
    host.emit('update:progress', { phase: 'verifying', percent: 100, bytes_done: 0, bytes_total: 0 })
    await flushPromises()
    expect(w.get('[data-test=update-phase]').text()).toBe('Verifying download...')
    expect(w.find('[data-test=update-percent]').exists()).toBe(false)

    finish()
    await flushPromises()
    expect(w.get('[data-test=update-restart]').text()).toContain('Restarting zavik...')
  })

  it('a failure shows the reason, Retry runs the install again and Download Manually opens the release', async () => {
    let attempts = 0
    const host = installFakeHost({
      'main.App.CheckForUpdate': () => info(),
      'main.App.DownloadAndApplyUpdate': () => {
        attempts++
        throw new Error('checksum verification failed: checksum mismatch: expected a, got b — possible tampering')
      },
      'main.App.OpenDownloadURL': () => null,
    })
    useUpdateStore().start(memoryStore())
    const w = mount(UpdateBanner)
    await flushPromises()
    await w.get('[data-test=update-now]').trigger('click')
    await flushPromises()
    const err = w.get('[data-test=update-error]')
    expect(err.text()).toMatch(/^Update failed: The downloaded file does not match/)
    expect(err.attributes('title')).toContain('checksum mismatch')
    await w.get('[data-test=update-retry]').trigger('click')
    await flushPromises()
    expect(attempts).toBe(2)
    await w.get('[data-test=update-manual]').trigger('click')
    expect(host.calls.at(-1)).toEqual({ name: 'main.App.OpenDownloadURL', args: [info().release_url] })
  })

  it('dismissing remembers the version; a newer one from the background check shows again', async () => {
    const store = memoryStore()
    const host = installFakeHost({ 'main.App.CheckForUpdate': () => info() })
    useUpdateStore().start(store)
    const w = mount(UpdateBanner)
    await flushPromises()
    await w.get('[data-test=update-dismiss]').trigger('click')
    expect(store.getItem(DISMISSED_UPDATE_KEY)).toBe('1.2.0')
    expect(w.find('.update-banner').exists()).toBe(false)

    host.emit('update:available', info())
    await flushPromises()
    expect(w.find('.update-banner').exists()).toBe(false)
    host.emit('update:available', info({ latest_version: '1.3.0' }))
    await flushPromises()
    expect(w.text()).toContain('zavik v1.3.0 is available')
  })

  it('without a fitting download only the manual way is offered; no update, no failed check: no banner', async () => {
    installFakeHost({ 'main.App.CheckForUpdate': () => info({ download_url: '' }) })
    useUpdateStore().start(memoryStore())
    let w = mount(UpdateBanner)
    await flushPromises()
    expect(w.find('[data-test=update-now]').exists()).toBe(false)
    expect(w.find('[data-test=update-manual]').exists()).toBe(true)

    freshPinia()
    installFakeHost({ 'main.App.CheckForUpdate': () => info({ update_available: false }) })
    useUpdateStore().start(memoryStore())
    w = mount(UpdateBanner)
    await flushPromises()
    expect(w.find('.update-banner').exists()).toBe(false)

    freshPinia()
    installFakeHost({
      'main.App.CheckForUpdate': () => {
        throw new Error('failed to check for updates: offline')
      },
    })
    useUpdateStore().start(memoryStore())
    w = mount(UpdateBanner)
    await flushPromises()
    expect(w.find('.update-banner').exists()).toBe(false)
  })
})
