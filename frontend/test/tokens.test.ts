import { describe, expect, it } from 'vitest'
import { TokenSync, oauthErrorMessage, oauthTokenPair } from '../src/host/tokens'
import type { StoredTokens } from '../src/host/bindings'
import { memoryStore } from './helpers'

function fakeHost(stored: StoredTokens | null = null) {
  const log: string[] = []
  return {
    log,
    stored,
    async LoadTokens() {
      log.push('LoadTokens')
      return this.stored
    },
    async SaveTokens(a: string, r: string) {
      log.push(`SaveTokens ${a} ${r}`)
      this.stored = { access_token: a, refresh_token: r }
    },
    async ClearTokens() {
      log.push('ClearTokens')
      this.stored = null
    },
  }
}

describe('session load', () => {
  const cases: {
    name: string
    page: Record<string, string>
    host: StoredTokens | null
    asks: boolean
    want: [string, string]
  }[] = [
    {
      name: 'both tokens here: the host is not asked',
      page: { access_token: 'a1', refresh_token: 'r1' },
      host: { access_token: 'a2', refresh_token: 'r2' },
      asks: false,
      want: ['a1', 'r1'],
    },
    {
      name: 'nothing here: the host pair is taken',
      page: {},
      host: { access_token: 'a2', refresh_token: 'r2' },
      asks: true,
      want: ['a2', 'r2'],
    },
    {
      name: 'refresh token missing: the host pair replaces both',
      page: { access_token: 'a1' },
      host: { access_token: 'a2', refresh_token: 'r2' },
      asks: true,
      want: ['a2', 'r2'],
    },
    {
      name: 'host has none: the page keeps what it had',
      page: { access_token: 'a1' },
      host: null,
      asks: true,
      want: ['a1', ''],
    },
    {
      name: 'host holds only a refresh token',
      page: {},
      host: { access_token: '', refresh_token: 'r2' },
      asks: true,
      want: ['', 'r2'],
    },
  ]
  for (const c of cases) {
    it(c.name, async () => {
      const store = memoryStore(c.page)
      const host = fakeHost(c.host)
      const t = await new TokenSync(store, host).load()
      expect(host.log.includes('LoadTokens')).toBe(c.asks)
      expect([t.accessToken, t.refreshToken]).toEqual(c.want)
      expect(store.getItem('access_token') ?? '').toBe(c.want[0])
      expect(store.getItem('refresh_token') ?? '').toBe(c.want[1])
    })
  }

  it('a session exists with either token', () => {
    expect(new TokenSync(memoryStore({}), fakeHost()).hasSession()).toBe(false)
    expect(new TokenSync(memoryStore({ refresh_token: 'r' }), fakeHost()).hasSession()).toBe(true)
  })
})

describe('sign-in, refresh and sign-out', () => {
  it('sign-in writes the pair here and to the host', async () => {
    const store = memoryStore()
    const host = fakeHost()
    await new TokenSync(store, host).signedIn('acc', 'ref')
    expect(store.getItem('access_token')).toBe('acc')
    expect(store.getItem('refresh_token')).toBe('ref')
    expect(host.log).toEqual(['SaveTokens acc ref'])
  })

  const refreshCases: { name: string; payload: unknown; applies: boolean }[] = [
    { name: 'a complete pair replaces the copy', payload: { access_token: 'n1', refresh_token: 'n2' }, applies: true },
    { name: 'no refresh token changes nothing', payload: { access_token: 'n1' }, applies: false },
    {
      name: 'an empty refresh token changes nothing',
      payload: { access_token: 'n1', refresh_token: '' },
      applies: false,
    },
    { name: 'no payload changes nothing', payload: null, applies: false },
    { name: 'a text payload changes nothing', payload: 'n1', applies: false },
  ]
  for (const c of refreshCases) {
    it(`"auth:token-refreshed": ${c.name}`, () => {
      const store = memoryStore({ access_token: 'o1', refresh_token: 'o2' })
      const host = fakeHost()
      expect(new TokenSync(store, host).refreshed(c.payload)).toBe(c.applies)
      expect([store.getItem('access_token'), store.getItem('refresh_token')]).toEqual(
        c.applies ? ['n1', 'n2'] : ['o1', 'o2'],
      )
      // The host wrote the pair itself; the page does not save it back.
      expect(host.log).toEqual([])
    })
  }

  it('sign-out removes both keys and clears the host store', async () => {
    const store = memoryStore({ access_token: 'a', refresh_token: 'r', api_base: 'x' })
    const host = fakeHost({ access_token: 'a', refresh_token: 'r' })
    await new TokenSync(store, host).signedOut()
    expect(store.getItem('access_token')).toBeNull()
    expect(store.getItem('refresh_token')).toBeNull()
    expect(store.getItem('api_base')).toBe('x')
    expect(host.log).toEqual(['ClearTokens'])
  })
})

describe('browser sign-in events', () => {
  it('"oauth:success" fills in expiry and type when missing', () => {
    expect(oauthTokenPair({ access_token: 'a', refresh_token: 'r' })).toEqual({
      access_token: 'a',
      refresh_token: 'r',
      expires_in: 900,
      token_type: 'Bearer',
    })
    expect(oauthTokenPair({ access_token: 'a', refresh_token: 'r', expires_in: 60, token_type: 'mac' })).toMatchObject({
      expires_in: 60,
      token_type: 'mac',
    })
  })

  it('"oauth:success" without both tokens is no sign-in', () => {
    expect(oauthTokenPair({ access_token: 'a' })).toBeNull()
    expect(oauthTokenPair(null)).toBeNull()
  })

  it('"oauth:error" shows its text, or a fixed one', () => {
    expect(oauthErrorMessage('OAuth login timed out')).toBe('OAuth login timed out')
    expect(oauthErrorMessage('')).toBe('OAuth login failed')
    expect(oauthErrorMessage(null)).toBe('OAuth login failed')
  })
})
