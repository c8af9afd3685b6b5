import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { createApp, nextTick } from 'vue'
import AssistantPanel from '../src/components/huddle/window/AssistantPanel.vue'
import { useHuddleAssistantStore, type AssistantSocket } from '../src/stores/huddleAssistant'
import { useHuddleRoomStore } from '../src/stores/huddleRoom'
import { useSessionStore } from '../src/stores/session'
import type { RealtimeEvent } from '../src/realtime'
import { installFakeHost, type FakeNativeHost } from './helpers'

const CTX = { workspaceId: 'w1', userId: 'u-me', channelId: 'c1' }
const KEY = 'huddle_agent_w1_u-me_c1'
const HELPER = { user_id: 'u-helper', display_name: 'Helper', is_bot: true, bot_app_id: 'b-helper' }

let host: FakeNativeHost
let members: Record<string, unknown>[]
let created: number
let sent: { dm: string; text: string; args: unknown[] }[]
let pages: Record<string, unknown[]>
let respinStatus: string
let fetched: string[]
let listeners: Map<string, ((e: RealtimeEvent) => void)[]>
let subscribed: string[]
let seq: number

function emit(event: 'message.new' | 'message.update', m: Record<string, unknown>): void {
  for (const fn of listeners.get(event) ?? []) fn({ type: event, data: m })
}

const reply = (dm: string, id: string, content: string, over: Record<string, unknown> = {}) => ({
  id,
  channel_id: dm,
  user_id: dm === 'dm-helper' ? 'u-helper' : 'u-bot',
  content,
  agent_working: false,
  created: new Date(Date.now() + 1000).toISOString(),
  ...over,
})

beforeEach(() => {
  vi.useFakeTimers()
  seq = 0
  created = 0
  sent = []
  pages = {}
  fetched = []
  respinStatus = 'pending'
  subscribed = []
  listeners = new Map()
  members = [{ user_id: 'u-me', display_name: 'Me', role: 'member' }, HELPER]
  host = installFakeHost({
    'main.App.GetWorkspaceMembers': () => members,
    'main.App.CreateAgent': (_t: string, _ws: string, name: string) => {
      created++
      const id = `u-bot${created > 1 ? created : ''}`
      members = [...members, { user_id: id, display_name: name, is_bot: true, bot_app_id: `b-${id}` }]
      return { id: `b-${id}`, bot_user_id: id, name, avatar_url: '' }
    },
    'main.App.CreateDM': (_t: string, _ws: string, ids: string[]) => ({ id: `dm-${ids[0].slice(2)}` }),
    'main.App.SendEncryptedDMMessage': (_t: string, dm: string, text: string, ...rest: unknown[]) => {
      sent.push({ dm, text, args: rest })
      return { id: `sent-${++seq}`, created: new Date().toISOString(), content: text, channel_id: dm }
    },
    'main.App.RespinAgent': () => ({ status: 'pending' }),
  })
  setActivePinia(createPinia())
  localStorage.clear()
  localStorage.setItem('access_token', 'tok')
  useSessionStore().user = { id: 'u-me', email: 'me@x', display_name: 'Me' } as never
  const socket: AssistantSocket = {
    connect: async () => {},
    subscribe: (id) => void subscribed.push(id),
    on: (event, fn) => {
      listeners.set(event, [...(listeners.get(event) ?? []), fn])
      return () => {}
    },
  }
  useHuddleAssistantStore().useDeps({
    socket: () => socket,
    fetch: (async (url: string) => {
      fetched.push(url)
      if (url.includes('/respin/')) return new Response(JSON.stringify({ data: { status: respinStatus } }))
      const dm = /\/channels\/([^/]+)\/messages\//.exec(url)?.[1] ?? ''
      return new Response(JSON.stringify({ success: true, data: pages[dm] ?? [] }))
    }) as typeof fetch,
  })
})

afterEach(() => {
  vi.useRealTimers()
})

const texts = () => useHuddleAssistantStore().entries.map((e) => e.content)
const last = () => texts()[texts().length - 1]

describe('setting up', () => {
  it('creates the agent with the fixed values, remembers it, opens and listens to its DM', async () => {
    const a = useHuddleAssistantStore()
    const opening = a.open(CTX)
    expect(texts()).toEqual(['Setting up your personal assistant...'])
    await opening
    const call = host.calls.find((c) => c.name === 'main.App.CreateAgent')!
    const [tok, ws, name, ...rest] = call.args
    expect([tok, ws]).toEqual(['tok', 'w1'])
    expect(name).toMatch(/^Huddle · (Swift|Bright|Keen|Bold|Sharp|Quick|Warm|Calm|Wise|Cool) \w+$/)
    expect(rest).toEqual([
      'Personal AI assistant auto-created for huddle calls',
      '',
      512,
      'qwen3.6',
      '',
      true,
      'c1',
      '',
    ])
    expect(JSON.parse(localStorage.getItem(KEY)!)).toMatchObject({ user_id: 'u-bot', bot_app_id: 'b-u-bot' })
    expect(subscribed).toEqual(['dm-bot'])
    expect(texts()).toEqual([
      `Hey! I'm **${name}**, your personal AI assistant for this huddle. Just type a message, or use **@AgentName** to talk directly to other agents in your workspace.`,
    ])
  })

  it('reuses the remembered assistant, and makes a new one when it left the workspace', async () => {
    localStorage.setItem(
      KEY,
      JSON.stringify({ user_id: 'u-old', bot_app_id: 'b-old', display_name: 'Huddle · Calm Owl', avatar_url: '' }),
    )
    members.push({ user_id: 'u-old', display_name: 'Huddle · Calm Owl', is_bot: true })
    const a = useHuddleAssistantStore()
    await a.open(CTX)
    expect(created).toBe(0)
    expect(a.record?.user_id).toBe('u-old')
    a.reset()
    members = members.filter((m) => m.user_id !== 'u-old')
    await a.open(CTX)
    expect(created).toBe(1)
    expect(a.record?.user_id).toBe('u-bot')
  })

  it('gives one assistant per channel and per user', async () => {
    const a = useHuddleAssistantStore()
    await a.open(CTX)
    await a.open(CTX)
    expect(created).toBe(1)
    await a.open({ ...CTX, channelId: 'c2' })
    expect(created).toBe(2)
    useSessionStore().user = { id: 'u-bob' } as never
    await a.open({ ...CTX, userId: 'u-bob' })
    expect(created).toBe(3)
    const kept = ['huddle_agent_w1_u-me_c1', 'huddle_agent_w1_u-me_c2', 'huddle_agent_w1_u-bob_c1'].map(
      (k) => JSON.parse(localStorage.getItem(k)!).user_id,
    )
    expect(new Set(kept).size).toBe(3)
  })

  it.each<[string, () => void, string]>([
    ['signed out', () => localStorage.removeItem('access_token'), 'You are not logged in.'],
    ['a guest', () => (members[0].role = 'guest'), 'Guest accounts cannot create AI assistants.'],
    [
      'the server down',
      () => (host.handlers['main.App.GetWorkspaceMembers'] = () => Promise.reject(new Error('HTTP 502'))),
      'The server may be unavailable.',
    ],
    [
      'creation refused',
      () => (host.handlers['main.App.CreateAgent'] = () => Promise.reject(new Error('boom'))),
      'The server may be unavailable.',
    ],
  ])('reports %s', async (_, arrange, reason) => {
    arrange()
    const a = useHuddleAssistantStore()
    await a.open(CTX)
    expect(a.phase).toBe('failed')
    expect(last()).toMatch(new RegExp(`^Failed to set up your assistant\\. ${reason.replace(/\./g, '\\.')}`))
    expect(last()).toMatch(/reopen/)
  })

  it('says when no workspace is selected', async () => {
    const a = useHuddleAssistantStore()
    await a.open({ ...CTX, workspaceId: '' })
    expect(last()).toMatch(/^Failed to set up your assistant\. No workspace selected\./)
  })
})

describe('talking', () => {
  it('sends plain text, drops the echo, shows working then the answer once (event and poll)', async () => {
    const a = useHuddleAssistantStore()
    await a.open(CTX)
    await a.send('What is up?')
    expect(sent).toEqual([{ dm: 'dm-bot', text: 'What is up?', args: [false, 0, '', ''] }])
    expect(a.awaiting).toBe(true)
    await a.send('ignored while waiting')
    expect(sent).toHaveLength(1)
    emit('message.new', { id: 'sent-1', channel_id: 'dm-bot', user_id: 'u-me', content: 'What is up?' })
    emit('message.new', reply('dm-bot', 'r1', '', { agent_working: true }))
    expect(a.entries.at(-1)).toMatchObject({ id: 'r1', isWorking: true })
    const answer = reply('dm-bot', 'r1', 'All **good**.')
    pages['dm-bot'] = [
      answer,
      { id: 'sent-1', user_id: 'u-me', content: 'What is up?', created: new Date().toISOString() },
    ]
    await vi.advanceTimersByTimeAsync(2000)
    expect(a.awaiting).toBe(false)
    emit('message.update', answer)
    expect(texts().filter((t) => t === 'All **good**.')).toHaveLength(1)
    expect(a.entries.filter((e) => e.id === 'r1')).toHaveLength(1)
    expect(a.entries.at(-1)?.isWorking).toBe(false)
  })

  it('ends the wait when the answer came by event before the send returned', async () => {
    const a = useHuddleAssistantStore()
    await a.open(CTX)
    const answer = reply('dm-bot', 'r9', 'Quick one.')
    host.handlers['main.App.SendEncryptedDMMessage'] = (_t: string, dm: string, text: string) => {
      emit('message.new', answer)
      return { id: 'sent-9', created: new Date().toISOString(), content: text, channel_id: dm }
    }
    await a.send('fast?')
    expect(last()).toBe('Quick one.')
    pages['dm-bot'] = [answer, { id: 'sent-9', user_id: 'u-me', content: 'fast?', created: new Date().toISOString() }]
    await vi.advanceTimersByTimeAsync(2000)
    expect(a.awaiting).toBe(false)
    expect(texts().filter((t) => t === 'Quick one.')).toHaveLength(1)
  })

  it('sets up the second channel when the first is still being set up', async () => {
    let release: () => void = () => {}
    host.handlers['main.App.GetWorkspaceMembers'] = () => new Promise((r) => (release = () => r(members)))
    const a = useHuddleAssistantStore()
    const first = a.open(CTX)
    host.handlers['main.App.GetWorkspaceMembers'] = () => members
    const second = a.open({ ...CTX, channelId: 'c2' })
    release()
    await Promise.all([first, second])
    expect(a.phase).toBe('ready')
    expect(host.calls.find((c) => c.name === 'main.App.CreateAgent')?.args[9]).toBe('c2')
    expect(created).toBe(1)
  })

  it('polls the DM every 2 s, at most 60 times', async () => {
    const a = useHuddleAssistantStore()
    await a.open(CTX)
    await a.send('hello')
    await vi.advanceTimersByTimeAsync(1999)
    expect(fetched).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(1)
    expect(fetched).toEqual(['/channels/dm-bot/messages/?limit=20&offset=0'].map((p) => useSessionStore().apiBase + p))
    await vi.advanceTimersByTimeAsync(2000 * 70)
    expect(fetched).toHaveLength(60)
    expect(a.awaiting).toBe(false)
  })

  it('routes "@Name" to that agent without the mention, the longest name winning', async () => {
    members.push({ user_id: 'u-help2', display_name: 'Helper Prime', is_bot: true })
    const a = useHuddleAssistantStore()
    await a.open(CTX)
    await a.send('@helper prime what is 6*7')
    expect(sent.at(-1)).toMatchObject({ dm: 'dm-help2', text: 'what is 6*7' })
    emit('message.new', reply('dm-help2', 'h1', '6 * 7 = 42.', { user_id: 'u-help2' }))
    expect(a.entries.at(-1)).toMatchObject({ content: '6 * 7 = 42.', agentName: 'Helper Prime' })
    await a.send('@Helper hi')
    expect(sent.at(-1)).toMatchObject({ dm: 'dm-helper', text: 'hi' })
    expect(subscribed).toEqual(['dm-bot', 'dm-help2', 'dm-helper'])
  })

  it('puts widgets and links on the share pad and shows the rest', async () => {
    const a = useHuddleAssistantStore()
    await a.open(CTX)
    await a.send('show a checklist')
    const widget = { type: 'checklist', title: 'Plan', items: [{ label: 'One', checked: false }] }
    const text =
      'Here it is.\n\n```sharepad\n' +
      JSON.stringify(widget) +
      '\n```\n\n```url\n{"url":"https://example.test/doc","title":"Doc"}\n```'
    emit('message.new', reply('dm-bot', 'r2', text))
    const pad = useHuddleRoomStore().data.pad
    expect(pad.widgets.map((w) => w.widget.type)).toEqual(['checklist'])
    expect(pad.widgets[0].id.startsWith('u-bot-')).toBe(true)
    expect(pad.content?.url).toBe('https://example.test/doc')
    expect(last()).toBe('Here it is.')
  })

  it.each<[string, string, string]>([
    ['the assistant', 'Failed to send message. Please try again.', 'hello'],
    ['another agent', 'Failed to reach **Helper**. Please try again.', '@Helper hello'],
  ])('reports a failed send to %s', async (_, text, line) => {
    const a = useHuddleAssistantStore()
    await a.open(CTX)
    host.handlers['main.App.SendEncryptedDMMessage'] = () => Promise.reject(new Error('HTTP 500'))
    await a.send(line)
    expect(last()).toBe(text)
    expect(a.awaiting).toBe(false)
  })
})

describe('commands', () => {
  it('"/clear" resets the panel and swallows the acknowledgement', async () => {
    const a = useHuddleAssistantStore()
    await a.open(CTX)
    await a.send('/clear')
    expect(sent.at(-1)).toMatchObject({ dm: 'dm-bot', text: '/clear' })
    expect(texts()).toEqual(["Context cleared. I'm starting fresh — just type a message to continue."])
    emit('message.new', reply('dm-bot', 'ack', 'Context cleared.'))
    expect(texts()).toHaveLength(1)
  })

  it.each<[string, string | null, string]>([
    ['/clear @Helper', 'dm-helper', "Context cleared for **Helper**. They'll start fresh on the next message."],
    ['/clear helper', 'dm-helper', "Context cleared for **Helper**. They'll start fresh on the next message."],
    ['/clear @Nobody', null, "Couldn't find agent **Nobody**."],
  ])('%s', async (line, dm, text) => {
    const a = useHuddleAssistantStore()
    await a.open(CTX)
    const before = sent.length
    await a.send(line)
    if (dm) expect(sent.at(-1)).toMatchObject({ dm, text: '/clear' })
    else expect(sent).toHaveLength(before)
    expect(last().startsWith(text)).toBe(true)
    if (!dm) expect(last()).toContain('Helper')
  })

  it('respins: working, then respun once the status is running; messages wait meanwhile', async () => {
    const a = useHuddleAssistantStore()
    await a.open(CTX)
    await a.respin()
    expect(host.names()).toContain('main.App.RespinAgent')
    expect(a.entries.at(-1)).toMatchObject({
      content: 'Respinning sandbox — restarting with a clean workspace...',
      isWorking: true,
    })
    await a.send('hi')
    expect(last()).toBe('The sandbox is still restarting — please wait a moment and try again.')
    expect(sent).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(2000)
    expect(fetched.at(-1)).toMatch(/\/workspaces\/w1\/bots\/b-u-bot\/respin\/$/)
    respinStatus = 'running'
    await vi.advanceTimersByTimeAsync(2000)
    // The working entry becomes the outcome where it stood.
    expect(texts().slice(-2)).toEqual([
      'Sandbox respun! I have a fresh workspace now. Ask me to build something!',
      'The sandbox is still restarting — please wait a moment and try again.',
    ])
    expect(a.entries.filter((e) => e.isWorking)).toHaveLength(0)
    expect(a.respinning).toBe(false)
  })

  it('gives up waiting for the respin after 90 s', async () => {
    const a = useHuddleAssistantStore()
    await a.open(CTX)
    await a.respin()
    await vi.advanceTimersByTimeAsync(88000)
    expect(a.respinning).toBe(true)
    await vi.advanceTimersByTimeAsync(4000)
    expect(texts().at(-1)).toMatch(/^Sandbox is taking longer than expected to restart\./)
  })

  it('reports a refused respin, and sets up again without an assistant', async () => {
    host.handlers['main.App.RespinAgent'] = () => Promise.reject(new Error('sandbox busy'))
    const a = useHuddleAssistantStore()
    await a.open(CTX)
    await a.respin()
    expect(last()).toMatch(/^Failed to respin sandbox: sandbox busy\. Please try again\.$/i)
    host.handlers['main.App.GetWorkspaceMembers'] = () => Promise.reject(new Error('down'))
    a.reset()
    await a.open(CTX)
    host.handlers['main.App.GetWorkspaceMembers'] = () => members
    const retry = a.respin()
    expect(texts()).toEqual(['Retrying assistant setup...'])
    await retry
    expect(a.phase).toBe('ready')
  })

  it('clearing the panel leaves one entry', async () => {
    const a = useHuddleAssistantStore()
    await a.open(CTX)
    a.clearPanel()
    expect(texts()).toEqual(["Chat cleared. I'm still here — just type a message to continue our conversation."])
  })
})

describe('the panel', () => {
  it('opens for the huddle’s channel, shows bold as bold, sends on Enter only, closes on Escape', async () => {
    localStorage.setItem('dalvo:last-workspace', 'w1')
    const pinia = createPinia()
    setActivePinia(pinia)
    useSessionStore().user = { id: 'u-me' } as never
    useHuddleRoomStore().join = { roomName: 'r', displayName: 'Me', withVideo: false, channelId: 'c1', label: '' }
    useHuddleAssistantStore().useDeps({
      socket: () => ({ connect: async () => {}, subscribe: () => {}, on: () => () => {} }),
      fetch: (async () => new Response('[]')) as typeof fetch,
    })
    const closed: number[] = []
    const el = document.createElement('div')
    document.body.appendChild(el)
    const app = createApp(AssistantPanel, { onClose: () => closed.push(1) })
    app.use(pinia)
    app.mount(el)
    try {
      await vi.waitFor(() => expect(el.querySelector('[data-phase="ready"]')).not.toBeNull())
      expect(host.calls.find((c) => c.name === 'main.App.CreateAgent')?.args.slice(1, 2)).toEqual(['w1'])
      const strong = el.querySelector('[data-testid="assistant-entry"] strong')
      expect(strong?.textContent).toMatch(/^Huddle · /)
      const input = el.querySelector('textarea') as HTMLTextAreaElement
      const key = (k: string, shiftKey = false) =>
        input.dispatchEvent(new KeyboardEvent('keydown', { key: k, shiftKey, bubbles: true, cancelable: true }))
      input.value = 'line one'
      input.dispatchEvent(new Event('input'))
      key('Enter', true)
      await nextTick()
      expect(sent).toHaveLength(0)
      key('Enter')
      await vi.waitFor(() => expect(sent.map((x) => x.text)).toEqual(['line one']))
      expect(input.value).toBe('')
      key('Escape')
      expect(closed).toEqual([1])
    } finally {
      app.unmount()
      el.remove()
    }
  })
})
