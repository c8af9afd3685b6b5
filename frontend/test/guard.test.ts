import { beforeEach, describe, expect, it } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { createMemoryHistory, createRouter, type Router } from 'vue-router'
import { installAuthGuard } from '../src/router'
import { useSessionStore } from '../src/stores/session'
import { installFakeHost, type FakeNativeHost } from './helpers'

const Stub = { render: () => null }

function makeRouter(): Router {
  const router = createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/', component: Stub, meta: { requiresAuth: true } },
      { path: '/board/:boardId', component: Stub, meta: { requiresAuth: true } },
      { path: '/login', component: Stub },
      { path: '/register', component: Stub },
    ],
  })
  const session = useSessionStore()
  session.start()
  installAuthGuard(router, session)
  return router
}

function host(stored: { access_token: string; refresh_token: string } | null): FakeNativeHost {
  return installFakeHost({
    'main.App.LoadTokens': () => stored,
    'main.App.GetAPIBase': () => 'https://srv.example/api/v1',
    'main.App.SetAPIBase': () => null,
  })
}

async function go(router: Router, path: string): Promise<string> {
  await router.push(path).catch(() => undefined)
  return router.currentRoute.value.fullPath
}

beforeEach(() => {
  localStorage.clear()
  setActivePinia(createPinia())
})

describe('sign-in guard', () => {
  it('sends a visitor without a session to /login with the requested path', async () => {
    host(null)
    const router = makeRouter()
    const at = await go(router, '/board/b-7?view=list')
    expect(router.currentRoute.value.path).toBe('/login')
    expect(router.currentRoute.value.query.redirect).toBe('/board/b-7?view=list')
    expect(at.startsWith('/login?redirect=')).toBe(true)
    expect(decodeURIComponent(at.slice('/login?redirect='.length))).toBe('/board/b-7?view=list')
  })

  it('leaves the parameter out for "/"', async () => {
    host(null)
    expect(await go(makeRouter(), '/')).toBe('/login')
  })

  it('lets a session stored only in the host through, and copies it to the page', async () => {
    const h = host({ access_token: 'acc', refresh_token: 'ref' })
    expect(await go(makeRouter(), '/board/1')).toBe('/board/1')
    expect(localStorage.getItem('access_token')).toBe('acc')
    expect(localStorage.getItem('refresh_token')).toBe('ref')
    // The API base is settled before the tokens are read.
    expect(h.names().indexOf('main.App.GetAPIBase')).toBeLessThan(h.names().indexOf('main.App.LoadTokens'))
  })

  it('loads the session again before every route that needs sign-in', async () => {
    localStorage.setItem('access_token', 'acc')
    localStorage.setItem('refresh_token', 'ref')
    const h = host(null)
    const router = makeRouter()
    await go(router, '/board/1')
    await go(router, '/board/2')
    await go(router, '/register')
    // First load: nothing stored, host base taken; second: the stored base is handed back.
    expect(h.names()).toEqual(['main.App.GetAPIBase', 'main.App.SetAPIBase'])
    expect(h.calls[1]!.args).toEqual(['https://srv.example/api/v1'])
  })

  it('does not ask the host anything for a public route', async () => {
    const h = host(null)
    expect(await go(makeRouter(), '/register')).toBe('/register')
    expect(h.calls).toEqual([])
  })

  const signedInCases = [
    { from: '/login?redirect=%2Fboard%2F7', to: '/board/7' },
    { from: '/login', to: '/' },
    { from: '/login?redirect=%2F%2Fevil.example%2Fx', to: '/' },
    { from: '/login?redirect=https%3A%2F%2Fevil.example', to: '/' },
  ]
  for (const c of signedInCases) {
    it(`sends a signed-in visitor of ${c.from} to ${c.to}`, async () => {
      host({ access_token: 'acc', refresh_token: 'ref' })
      expect(await go(makeRouter(), c.from)).toBe(c.to)
    })
  }

  it('lets a visitor without a session stay on /login', async () => {
    host(null)
    const router = makeRouter()
    await go(router, '/login?redirect=%2Fboard%2F7')
    expect(router.currentRoute.value.path).toBe('/login')
    expect(router.currentRoute.value.query.redirect).toBe('/board/7')
  })
})
