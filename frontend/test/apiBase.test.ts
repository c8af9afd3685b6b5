import { describe, expect, it } from 'vitest'
import { ApiBase, DEFAULT_API_BASE, FORMER_DEFAULT_API_BASES, type PageLocation } from '../src/host/apiBase'
import { HTTP, SHELL, memoryStore } from './helpers'

function fakeHost(hostBase = 'https://srv.example/api/v1') {
  const set: string[] = []
  return {
    set,
    base: hostBase,
    async SetAPIBase(b: string) {
      set.push(b)
      // The host ignores addresses in the shell page scheme.
      if (!b.startsWith('zavik:')) this.base = b
    },
    async GetAPIBase() {
      return this.base
    },
  }
}

function setup(loc: PageLocation, stored: Record<string, string> = {}, hostBase?: string) {
  const store = memoryStore(stored)
  const host = fakeHost(hostBase)
  return { store, host, base: new ApiBase(loc, store, host) }
}

const ORIGINS = [
  { name: 'shell page scheme', loc: SHELL, own: 'zavik://app/api/v1' },
  { name: 'http origin', loc: HTTP, own: 'http://127.0.0.1:41234/api/v1' },
]

describe('rule 1: former default addresses are replaced at load', () => {
  const formers = [...FORMER_DEFAULT_API_BASES, `${FORMER_DEFAULT_API_BASES[0]}/`]
  for (const o of ORIGINS) {
    for (const former of formers) {
      it(`${o.name}: ${former}`, () => {
        const { store, base } = setup(o.loc, { api_base: former })
        base.applyLoadRules()
        expect(store.getItem('api_base')).toBe(o.own)
        expect(base.current).toBe(o.own)
      })
    }
  }

  it('a page without a host name falls back to the public server', () => {
    const { store, base } = setup({ protocol: 'file:', host: '' }, { api_base: FORMER_DEFAULT_API_BASES[1]! })
    base.applyLoadRules()
    expect(store.getItem('api_base')).toBe(DEFAULT_API_BASE)
  })

  it('other addresses are left alone on an http origin', () => {
    const { store, base } = setup(HTTP, { api_base: 'https://dalvo.app.example/api/v1' })
    base.applyLoadRules()
    expect(store.getItem('api_base')).toBe('https://dalvo.app.example/api/v1')
  })
})

describe('rule 2: under the shell page scheme "api_base" always names the page origin', () => {
  it('replaces a typed server address with the forwarder', () => {
    const { store, base } = setup(SHELL, { api_base: 'https://my.example/api/v1' })
    base.applyLoadRules()
    expect(store.getItem('api_base')).toBe('zavik://app/api/v1')
  })

  it('keeps an address already in the shell scheme', () => {
    const { store, base } = setup(SHELL, { api_base: 'zavik://app/api/v1' })
    base.applyLoadRules()
    expect(store.getItem('api_base')).toBe('zavik://app/api/v1')
  })
})

describe('rule 3: without a stored base the default is current but not stored', () => {
  for (const o of ORIGINS) {
    it(o.name, () => {
      const { store, base } = setup(o.loc)
      base.applyLoadRules()
      expect(base.current).toBe(o.own)
      expect(store.getItem('api_base')).toBeNull()
    })
  }
})

describe('rule 4: session load', () => {
  it('http origin, stored base: handed to the host, shown and current', async () => {
    const { host, base } = setup(HTTP, { api_base: 'https://my.example/api/v1' })
    await base.loadSession()
    expect(host.set).toEqual(['https://my.example/api/v1'])
    expect(base.current).toBe('https://my.example/api/v1')
    expect(base.shown).toBe('https://my.example/api/v1')
  })

  it('http origin, nothing stored: the host base becomes current and stored (fresh installation)', async () => {
    const { store, host, base } = setup(HTTP, {}, 'https://srv.example/api/v1')
    await base.loadSession()
    expect(host.set).toEqual([])
    expect(store.getItem('api_base')).toBe('https://srv.example/api/v1')
    expect(base.current).toBe('https://srv.example/api/v1')
    expect(base.shown).toBe('https://srv.example/api/v1')
  })

  it('shell scheme, nothing stored: the forwarder is stored, the host base is shown', async () => {
    const { store, base } = setup(SHELL, {}, 'https://srv.example/api/v1')
    await base.loadSession()
    expect(store.getItem('api_base')).toBe('zavik://app/api/v1')
    expect(base.current).toBe('zavik://app/api/v1')
    expect(base.shown).toBe('https://srv.example/api/v1')
  })

  for (const o of ORIGINS) {
    it(`${o.name}: an empty host base stores nothing`, async () => {
      const { store, base } = setup(o.loc, {}, '')
      base.applyLoadRules()
      await base.loadSession()
      expect(store.getItem('api_base')).toBeNull()
      expect(base.current).toBe(o.own)
      expect(base.shown).toBe('')
    })
  }

  it('shell scheme, stored forwarder: the host is told again (and ignores it)', async () => {
    const { host, base } = setup(SHELL, { api_base: 'zavik://app/api/v1' }, 'https://env.example/api/v1')
    await base.loadSession()
    expect(host.set).toEqual(['zavik://app/api/v1'])
    expect(host.base).toBe('https://env.example/api/v1')
    expect(base.current).toBe('zavik://app/api/v1')
    expect(base.shown).toBe('https://env.example/api/v1')
  })
})

describe('rule 5: a typed server address', () => {
  it('http origin: trimmed, without trailing "/", handed to the host, current and stored', async () => {
    const { store, host, base } = setup(HTTP)
    await base.setTyped('  https://my.example/api/v1//  ')
    expect(host.set).toEqual(['https://my.example/api/v1'])
    expect(base.shown).toBe('https://my.example/api/v1')
    expect(base.current).toBe('https://my.example/api/v1')
    expect(store.getItem('api_base')).toBe('https://my.example/api/v1')
  })

  it('shell scheme: the page keeps its own origin whatever was typed', async () => {
    const { store, host, base } = setup(SHELL)
    await base.setTyped('https://my.example/api/v1/')
    expect(host.set).toEqual(['https://my.example/api/v1'])
    expect(base.current).toBe('zavik://app/api/v1')
    expect(store.getItem('api_base')).toBe('zavik://app/api/v1')
    expect(base.shown).toBe('https://my.example/api/v1')
  })

  it('shell scheme: the typed server survives a restart of the host', async () => {
    const first = setup(SHELL, {}, 'https://default.example/api/v1')
    await first.base.setTyped('https://my.example/api/v1')
    // A new process: the host starts on its default again, the page reloads from storage.
    const host = fakeHost('https://default.example/api/v1')
    const again = new ApiBase(SHELL, first.store, host)
    again.applyLoadRules()
    await again.loadSession()
    expect(host.base).toBe('https://my.example/api/v1')
    expect(again.current).toBe('zavik://app/api/v1')
    expect(again.shown).toBe('https://my.example/api/v1')
  })
})

describe('rule 6: the huddle window adopts the host base', () => {
  for (const o of ORIGINS) {
    it(o.name, async () => {
      const { base } = setup(o.loc, { api_base: 'https://other.example/api/v1' }, 'https://srv.example/api/v1')
      await base.adoptHostBase()
      expect(base.current).toBe('https://srv.example/api/v1')
    })
  }
})
