// @vitest-environment jsdom
// The progress of an agent in its message, in a DOM: which stop controls stand where, what they call,
// and the live preview panel with the sandbox's own address.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, h, nextTick, type App as VueApp } from 'vue'
import { createPinia, setActivePinia } from 'pinia'
import AgentProgress from '../src/components/chat/AgentProgress.vue'
import { useAgentsStore } from '../src/stores/agents'
import { useChatStore } from '../src/stores/chat'
import type { AgentWorker, Message } from '../src/lib/chat/shapes'
import { chatMessage, installFakeHost, type FakeNativeHost } from './helpers'

let app: VueApp | null = null
let host: FakeNativeHost

function mount(message: Message): HTMLElement {
  const el = document.createElement('div')
  document.body.appendChild(el)
  const pinia = createPinia()
  setActivePinia(pinia)
  useChatStore().currentWorkspaceId = 'w1'
  useAgentsStore().agents = [
    {
      id: 'b-ada',
      botUserId: 'u-ada',
      name: 'Ada',
      description: '',
      avatarUrl: '',
      sandboxId: 's-ada',
      state: 'running',
      loopProfile: '',
      llmModel: '',
      isHuddleAgent: false,
      dmChannelId: '',
      sourceChannelId: '',
    },
  ]
  app = createApp({ render: () => h(AgentProgress, { message }) })
  app.use(pinia)
  app.mount(el)
  return el
}

const worker = (worker_id: string, status: string): AgentWorker => ({
  worker_id,
  status,
  steps: [{ tool: 'write_file', status: 'done', description: 'x' }],
})
const flush = async () => {
  for (let i = 0; i < 5; i++) await nextTick()
  await new Promise((r) => setTimeout(r, 0))
}
const calls = (name: string) => host.calls.filter((c) => c.name === `main.App.${name}`).map((c) => c.args)

beforeEach(() => {
  localStorage.setItem('access_token', 'tok')
  host = installFakeHost({
    'main.App.InterruptAgent': () => null,
    'main.App.GetSandboxPreview': () => ({ preview_url: 'http://127.0.0.1:9/sandbox-preview/s-ada/?token=k' }),
  })
})
afterEach(() => {
  app?.unmount()
  app = null
  document.body.innerHTML = ''
  vi.unstubAllGlobals()
})

const working = (over: Partial<Message>) =>
  chatMessage({ id: 'p1', channel_id: 'c1', user_id: 'u-ada', agent_working: true, ...over })

describe('stop controls', () => {
  it.each([
    // Two running workers: one stop each and one for all.
    [[worker('a', 'running'), worker('b', 'running')], 2, 1, 0],
    // One of two still running: its own stop, and all.
    [[worker('a', 'running'), worker('b', 'completed')], 1, 1, 0],
    // A single worker: its stop stands in the message.
    [[worker('a', 'running')], 1, 0, 0],
    // Steps without workers: the general stop.
    [null, 0, 0, 1],
  ])('%# workers %j', (workers, perWorker, all, general) => {
    const el = mount(
      working({
        agent_workers: workers,
        agent_steps: [{ tool: 'plan', status: 'in_progress', description: 'Planning', started_at: 1 }],
      }),
    )
    expect(el.querySelectorAll('[data-testid="agent-stop-worker"]').length).toBe(perWorker)
    expect(el.querySelectorAll('[data-testid="agent-stop-all"]').length).toBe(all)
    expect(el.querySelectorAll('[data-testid="agent-stop"]').length).toBe(general)
  })

  it('shows no stop once the work is over', () => {
    const el = mount(working({ agent_working: false, agent_workers: [worker('a', 'completed')] }))
    expect(el.querySelectorAll('[data-testid^="agent-stop"]').length).toBe(0)
  })

  it('stops one worker with its id and all work with an empty one', async () => {
    const el = mount(working({ agent_workers: [worker('a', 'running'), worker('b', 'running')] }))
    ;(el.querySelectorAll('[data-testid="agent-stop-worker"]')[1] as HTMLButtonElement).click()
    await flush()
    ;(el.querySelector('[data-testid="agent-stop-all"]') as HTMLButtonElement).click()
    await flush()
    expect(calls('InterruptAgent')).toEqual([
      ['tok', 'w1', 'b-ada', 'c1', 'b'],
      ['tok', 'w1', 'b-ada', 'c1', ''],
    ])
  })

  it('stops a spinner-only run with the general control', async () => {
    const el = mount(working({ agent_steps: [{ tool: '_thinking', status: 'in_progress' }] }))
    expect(el.querySelector('.phrase')).not.toBeNull()
    ;(el.querySelector('[data-testid="agent-stop"]') as HTMLButtonElement).click()
    await flush()
    expect(calls('InterruptAgent')).toEqual([['tok', 'w1', 'b-ada', 'c1', '']])
  })
})

describe('live preview panel', () => {
  it('asks for the sandbox address, probes it and shows it in a frame that keeps its own origin', async () => {
    const reached: string[] = []
    vi.stubGlobal('fetch', async (u: string) => {
      reached.push(u)
      return new Response('')
    })
    const el = mount(
      working({ preview: { url: 'http://127.0.0.1:9/sandbox-preview/s-ada/', active: true, sandbox_id: 's-ada' } }),
    )
    await flush()
    await flush()
    expect(calls('GetSandboxPreview')).toEqual([['tok', 's-ada']])
    expect(reached).toEqual(['http://127.0.0.1:9/sandbox-preview/s-ada/?token=k'])
    const frame = el.querySelector('[data-testid="preview-frame"]') as HTMLIFrameElement
    expect(frame.getAttribute('src')).toMatch(/^http:\/\/127\.0\.0\.1:9\/sandbox-preview\/s-ada\/\?token=k&t=\d+$/)
    expect(frame.getAttribute('referrerpolicy')).toBe('no-referrer')
    expect(frame.hasAttribute('credentialless')).toBe(true)
    expect(frame.getAttribute('sandbox')).toContain('allow-scripts')
    expect(el.querySelector('[data-testid="preview-panel"]')!.getAttribute('data-phase')).toBe('up')
  })

  it('shows no panel for an inactive preview', () => {
    const el = mount(working({ preview: { url: 'http://127.0.0.1:9/p/', active: false, sandbox_id: 's' } }))
    expect(el.querySelector('[data-testid="preview-panel"]')).toBeNull()
  })
})
