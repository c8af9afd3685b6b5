// Token synchronisation as the page does it: through the bridge, with the host's events.
import { beforeEach, describe, expect, it } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { useSessionStore } from '../src/stores/session'
import { installFakeHost } from './helpers'

const USER = { id: 'u1', email: 'ann@example.com', display_name: 'Ann' }
const flush = () => new Promise((r) => setTimeout(r, 0))

function host(extra: Record<string, (...a: any[]) => unknown> = {}) {
  return installFakeHost({
    'main.App.SaveTokens': () => null,
    'main.App.ClearTokens': () => null,
    'main.App.Logout': () => null,
    'main.App.GetCurrentUser': () => USER,
    'main.App.StartOAuthLogin': () => null,
    'main.App.Login': () => ({
      user: USER,
      tokens: { access_token: 'A', refresh_token: 'R', expires_in: 900, token_type: 'Bearer' },
    }),
    ...extra,
  })
}

beforeEach(() => {
  localStorage.clear()
  setActivePinia(createPinia())
})

describe('session store', () => {
  it('sign-in with a password stores the pair here and in the host', async () => {
    const h = host()
    const s = useSessionStore()
    s.start()
    await s.login('ann@example.com', 'pw')
    expect(h.calls.find((c) => c.name === 'main.App.Login')!.args).toEqual(['ann@example.com', 'pw'])
    expect(h.calls.find((c) => c.name === 'main.App.SaveTokens')!.args).toEqual(['A', 'R'])
    expect(localStorage.getItem('access_token')).toBe('A')
    expect(s.signedIn).toBe(true)
    expect(s.user?.display_name).toBe('Ann')
  })

  it('a rejected sign-in keeps the host text and stores nothing', async () => {
    const h = host({
      'main.App.Login': () => {
        throw new Error('invalid email or password')
      },
    })
    const s = useSessionStore()
    s.start()
    await expect(s.login('a@b.c', 'x')).rejects.toThrow('invalid email or password')
    expect(h.names()).not.toContain('main.App.SaveTokens')
    expect(localStorage.getItem('access_token')).toBeNull()
    expect(s.signedIn).toBe(false)
  })

  it('"oauth:success" stores and saves the pair and loads the user', async () => {
    const h = host()
    const s = useSessionStore()
    s.start()
    await s.startOAuth('google', '/board/3')
    expect(s.oauthPending).toBe(true)
    expect(h.calls.find((c) => c.name === 'main.App.StartOAuthLogin')!.args).toEqual(['google'])
    h.emit('oauth:success', { access_token: 'oa', refresh_token: 'or', expires_in: 900, token_type: 'Bearer' })
    await flush()
    expect(localStorage.getItem('access_token')).toBe('oa')
    expect(h.calls.find((c) => c.name === 'main.App.SaveTokens')!.args).toEqual(['oa', 'or'])
    expect(h.calls.find((c) => c.name === 'main.App.GetCurrentUser')!.args).toEqual(['oa'])
    expect(s.signedIn).toBe(true)
    expect(s.oauthPending).toBe(false)
    expect(s.takeAuthRedirect()).toBe('/board/3')
    expect(s.takeAuthRedirect()).toBeNull()
  })

  it('"oauth:error" ends the wait with its message', async () => {
    const h = host()
    const s = useSessionStore()
    s.start()
    await s.startOAuth('google', '/')
    h.emit('oauth:error', 'OAuth login timed out')
    expect(s.oauthPending).toBe(false)
    expect(s.oauthError).toBe('OAuth login timed out')
    h.emit('oauth:error', null)
    expect(s.oauthError).toBe('OAuth login failed')
  })

  it('a rejected StartOAuthLogin is shown, not left waiting', async () => {
    host({
      'main.App.StartOAuthLogin': () => {
        throw new Error('failed to open browser: no browser')
      },
    })
    const s = useSessionStore()
    s.start()
    await s.startOAuth('google', '/')
    expect(s.oauthPending).toBe(false)
    expect(s.oauthError).toBe('Failed to open browser: no browser')
  })

  it('"auth:token-refreshed" replaces the copy only with a complete pair', () => {
    const h = host()
    localStorage.setItem('access_token', 'old-a')
    localStorage.setItem('refresh_token', 'old-r')
    useSessionStore().start()
    h.emit('auth:token-refreshed', { access_token: 'new-a' })
    expect(localStorage.getItem('access_token')).toBe('old-a')
    h.emit('auth:token-refreshed', { access_token: 'new-a', refresh_token: 'new-r' })
    expect(localStorage.getItem('access_token')).toBe('new-a')
    expect(localStorage.getItem('refresh_token')).toBe('new-r')
    expect(h.names()).not.toContain('main.App.SaveTokens')
  })

  it('sign-out ends the server session, removes the copy and clears the host store', async () => {
    const h = host()
    localStorage.setItem('access_token', 'A')
    localStorage.setItem('refresh_token', 'R')
    const s = useSessionStore()
    s.start()
    await s.signOut()
    expect(h.names()).toEqual(['main.App.Logout', 'main.App.ClearTokens'])
    expect(h.calls[0]!.args).toEqual(['A'])
    expect(localStorage.getItem('access_token')).toBeNull()
    expect(localStorage.getItem('refresh_token')).toBeNull()
    expect(s.signedIn).toBe(false)
  })

  it('sign-out still clears the tokens when the server refuses the sign-out', async () => {
    const h = host({
      'main.App.Logout': () => {
        throw new Error('401 token expired')
      },
    })
    localStorage.setItem('access_token', 'A')
    const s = useSessionStore()
    s.start()
    await s.signOut()
    expect(h.names()).toContain('main.App.ClearTokens')
    expect(localStorage.getItem('access_token')).toBeNull()
  })
})
