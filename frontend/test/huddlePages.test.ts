// The huddle components in a page: the incoming call card drives the store and the router, and a
// session's record shows its chat, artifacts and event log from the host's pass-through replies.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, h, nextTick, type App as VueApp, type Component } from 'vue'
import { createPinia, setActivePinia } from 'pinia'
import { createMemoryHistory, createRouter, type Router } from 'vue-router'
import IncomingCall from '../src/components/huddle/IncomingCall.vue'
import HuddleSessionDetail from '../src/components/huddle/HuddleSessionDetail.vue'
import { huddleEnv, roomNameFor, useHuddlesStore } from '../src/stores/huddles'
import { useSessionStore } from '../src/stores/session'
import { installFakeHost, type FakeNativeHost } from './helpers'

let app: VueApp | null = null
let host: FakeNativeHost
let router: Router

async function flush(): Promise<void> {
  for (let i = 0; i < 5; i++) await nextTick()
  await new Promise((r) => setTimeout(r, 0))
}

async function mount(c: Component, props: Record<string, unknown> = {}): Promise<HTMLElement> {
  const el = document.createElement('div')
  document.body.appendChild(el)
  const pinia = createPinia()
  setActivePinia(pinia)
  useSessionStore().user = { id: 'u-me', display_name: 'Alice', email: 'alice@x' } as never
  router = createRouter({
    history: createMemoryHistory(),
    routes: [{ path: '/:p(.*)*', component: { render: () => null } }],
  })
  await router.push('/')
  app = createApp({ render: () => h(c, props) })
  app.use(pinia)
  app.use(router)
  app.mount(el)
  await flush()
  return el
}

const q = (el: HTMLElement, id: string) => el.querySelector<HTMLElement>(`[data-testid="${id}"]`)
const calls = (name: string) => host.calls.filter((c) => c.name === `main.App.${name}`).map((c) => c.args)

beforeEach(() => {
  localStorage.clear()
  localStorage.setItem('access_token', 'tok')
  vi.stubGlobal(
    'Audio',
    class {
      volume = 1
      loop = false
      play = () => Promise.resolve()
      pause = () => undefined
    },
  )
  vi.spyOn(huddleEnv, 'channel').mockReturnValue({ postMessage: () => undefined, close: () => undefined })
})
afterEach(() => {
  app?.unmount()
  app = null
  document.body.innerHTML = ''
})

describe('incoming call card', () => {
  const started = (channel: string, withVideo: boolean) => ({
    type: 'huddle.started',
    channel_id: channel,
    user_id: 'u-bob',
    data: { room_name: roomNameFor(channel), display_name: 'Bob', with_video: withVideo, channel_label: '#general' },
  })

  it('shows the caller, joins on Join (channel opened first) and disappears on Decline', async () => {
    host = installFakeHost({ 'main.App.OpenHuddleWindow': () => null })
    const el = await mount(IncomingCall)
    const store = useHuddlesStore()
    expect(q(el, 'incoming-call')).toBeNull()

    store.onEvent(started('c-gen', true) as never)
    await flush()
    expect(q(el, 'incoming-call')?.textContent).toContain('Bob is calling')
    expect(q(el, 'incoming-call')?.textContent).toContain('Video call · #general')
    q(el, 'incoming-accept')!.click()
    await flush()
    expect(q(el, 'incoming-call')).toBeNull()
    expect(router.currentRoute.value.path).toBe('/channel/c-gen')
    expect(calls('OpenHuddleWindow')).toEqual([[roomNameFor('c-gen'), 'Alice', true, 'c-gen', '#general']])

    store.onEvent(started('c-eng', false) as never)
    await flush()
    expect(q(el, 'incoming-call')?.textContent).toContain('Huddle · #general')
    q(el, 'incoming-decline')!.click()
    await flush()
    expect(q(el, 'incoming-call')).toBeNull()
    expect(calls('OpenHuddleWindow')).toHaveLength(1)
  })

  it('shows the running huddle the huddle window reports, and leaves it from the main window', async () => {
    host = installFakeHost({})
    localStorage.setItem('dalvo-huddle-active', JSON.stringify({ channelId: 'c-gen', roomLabel: '#general' }))
    const el = await mount(IncomingCall)
    expect(q(el, 'huddle-running')?.textContent).toContain('In huddle · #general')
    q(el, 'huddle-running-leave')!.click()
    await flush()
    expect(q(el, 'huddle-running')).toBeNull()
  })
})

describe('session detail', () => {
  it('shows chat, artifacts (links only for web addresses) and the event log; a failed part stays empty', async () => {
    host = installFakeHost({
      'main.App.GetHuddleSessionDetail': () => ({
        id: 's1',
        started_at: '2026-01-01T10:00:00Z',
        ended_at: '2026-01-01T10:12:30Z',
        started_by_name: 'Alice',
        participants: [{ display_name: 'Alice' }, { display_name: 'Bob' }, { display_name: 'Bob' }],
      }),
      'main.App.GetHuddleMessages': () => [
        { id: 'm1', sender_name: 'Bob', content: 'hello <b>all</b>', created: '2026-01-01T10:01:00Z' },
      ],
      'main.App.GetHuddleArtifacts': () => [
        { id: 'a1', artifact_type: 'recording', title: 'Recording', url: 'https://files.example/r.wav' },
        { id: 'a2', artifact_type: 'note', title: 'Sneaky', url: 'javascript:alert(1)' },
      ],
      'main.App.GetHuddleEvents': () => {
        throw new Error('HTTP 500')
      },
    })
    const el = await mount(HuddleSessionDetail, { sessionId: 's1' })
    expect(el.textContent).toContain('12 min')
    expect(el.textContent).toContain('with Alice, Bob')
    const msg = q(el, 'huddle-detail-message')!
    expect(msg.textContent).toContain('Bob')
    // Shown as text, never as markup.
    expect(msg.textContent).toContain('hello <b>all</b>')
    expect(msg.querySelector('b')).toBeNull()
    const links = [...el.querySelectorAll<HTMLAnchorElement>('[data-testid="huddle-detail-artifact"] a')]
    expect(links.map((a) => a.getAttribute('href'))).toEqual(['https://files.example/r.wav'])
    expect(el.textContent).toContain('Sneaky')
    expect(el.textContent).toContain('No events recorded.')
    expect(calls('GetHuddleEvents')).toEqual([['tok', 's1']])
  })

  it('reads the event log as sentences', async () => {
    host = installFakeHost({
      'main.App.GetHuddleSessionDetail': () => ({ id: 's2' }),
      'main.App.GetHuddleMessages': () => [],
      'main.App.GetHuddleArtifacts': () => [],
      'main.App.GetHuddleEvents': () => [
        { id: 'e1', event_type: 'started', display_name: 'Alice' },
        { id: 'e2', event_type: 'joined', display_name: 'Bob' },
        { id: 'e3', event_type: 'recording_started', display_name: 'Bob' },
        { id: 'e4', event_type: 'ended', display_name: null },
      ],
    })
    const el = await mount(HuddleSessionDetail, { sessionId: 's2' })
    const lines = [...el.querySelectorAll('[data-testid="huddle-detail-event"]')].map((e) =>
      e.textContent!.replace(/\s+/g, ' ').trim(),
    )
    expect(lines).toEqual(['Alice started the huddle', 'Bob joined', 'Bob started recording', 'The huddle ended'])
  })
})
