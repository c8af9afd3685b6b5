import { beforeEach, describe, expect, it } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { useAgentsStore } from '../src/stores/agents'
import { useChatStore } from '../src/stores/chat'
import { useMessagesStore } from '../src/stores/messages'
import { useRoutinesStore } from '../src/stores/routines'
import { useSessionStore } from '../src/stores/session'
import { emptyAgentForm, emptyRoutineForm } from '../src/lib/agents/records'
import type { AgentWorker } from '../src/lib/chat/shapes'
import { chatMessage, installFakeHost, type FakeNativeHost } from './helpers'

const BOT = 'u-ada'
const ADA = {
  id: 'b-ada',
  bot_user_id: BOT,
  name: 'Ada',
  sandbox_id: 's-ada',
  status: 'running',
  dm_channel_id: 'd-ada',
}
let host: FakeNativeHost
let listReply: { status: number; body: unknown }
let requested: { url: string; auth: string }[]

beforeEach(async () => {
  host = installFakeHost({
    'main.App.GetWorkspaces': () => [{ id: 'w1', name: 'W', slug: 'w', description: '', icon_url: '', owner: '' }],
    'main.App.GetWorkspaceUnreadSummary': () => [],
    'main.App.GetChannels': () => [{ id: 'c-gen', workspace_id: 'w1', name: 'general', type: 'public' }],
    'main.App.GetDMs': () => [],
    'main.App.GetWorkspaceMembers': () => [
      { user_id: 'u-bob', display_name: 'Bob' },
      { user_id: BOT, display_name: 'Ada', is_bot: true, bot_app_id: 'b-ada' },
    ],
    'main.App.GetChannelUnreadSummary': () => [],
    'main.App.InterruptAgent': () => null,
    'main.App.SuspendAgent': () => null,
    'main.App.DeleteAgent': () => null,
    'main.App.RespinAgent': () => ({ status: 'respinning' }),
    'main.App.CreateAgent': () => ({ id: 'b-new', bot_user_id: 'u-new', name: 'New', avatar_url: '' }),
    'main.App.ListRoutines': () => ({ routines: [{ id: 'r1', name: 'Daily', bot_app: 'b-ada' }] }),
    'main.App.CreateRoutine': () => ({ id: 'r2' }),
    'main.App.UpdateRoutine': () => ({ id: 'r1' }),
    'main.App.FireRoutine': () => ({ fired: true }),
    'main.App.GetRoutineDetail': () => ({
      routine: { id: 'r1', name: 'Daily', runs: [{ id: 'x', status: 'completed' }] },
    }),
  })
  setActivePinia(createPinia())
  localStorage.setItem('access_token', 'tok')
  useSessionStore().user = { id: 'u-me', email: 'me@x', display_name: 'Me' } as never
  const chat = useChatStore()
  await chat.loadWorkspaces()
  await chat.selectWorkspace('w1')
  listReply = { status: 200, body: { success: true, data: { bots: [ADA] } } }
  requested = []
  useAgentsStore().useFetch((async (url: string, init?: RequestInit) => {
    requested.push({ url, auth: String((init?.headers as Record<string, string>)?.Authorization ?? '') })
    return new Response(JSON.stringify(listReply.body), { status: listReply.status })
  }) as typeof fetch)
})

const calls = (name: string) => host.calls.filter((c) => c.name === `main.App.${name}`).map((c) => c.args)

describe('agents store', () => {
  it("reads the platform's list with the user's token", async () => {
    const s = useAgentsStore()
    await s.load()
    expect(requested).toEqual([{ url: `${useSessionStore().apiBase}/workspaces/w1/bots/`, auth: 'Bearer tok' }])
    expect(s.agents.map((a) => [a.id, a.sandboxId, a.state])).toEqual([['b-ada', 's-ada', 'running']])
    expect(s.forChannel('d-ada')?.id).toBe('b-ada')
  })

  it('falls back to the bot members when the list cannot be read', async () => {
    listReply = { status: 404, body: { success: false, error: { message: 'not found' } } }
    const s = useAgentsStore()
    await s.load()
    expect(s.agents.map((a) => [a.id, a.botUserId, a.name, a.state])).toEqual([['b-ada', BOT, 'Ada', 'unknown']])
  })

  it('runs lifecycle actions on the sandbox or the agent, and shows the state they lead to', async () => {
    const s = useAgentsStore()
    await s.load()
    await s.act(s.agents[0]!, 'suspend')
    expect(calls('SuspendAgent')).toEqual([['tok', 's-ada']])
    expect(s.agents[0]!.state).toBe('suspended')
    await s.act(s.agents[0]!, 'respin')
    expect(calls('RespinAgent')).toEqual([['tok', 'w1', 'b-ada']])
    expect(s.agents[0]!.state).toBe('creating')
    await s.act(s.agents[0]!, 'delete')
    expect(calls('DeleteAgent')).toEqual([['tok', 'w1', 'b-ada']])
    expect(s.agents).toEqual([])
  })

  it('creates with the form in binding order and lists the reply at once', async () => {
    const s = useAgentsStore()
    listReply = { status: 500, body: {} }
    await s.create({ ...emptyAgentForm(), name: 'New', sandboxSizeMB: 512, loopProfile: 'coder' })
    expect(calls('CreateAgent')).toEqual([['tok', 'w1', 'New', '', '', 512, '', '', false, '', 'coder']])
  })

  it('applies a bot update of the current workspace and ignores others', async () => {
    const s = useAgentsStore()
    await s.load()
    s.applyUpdate({ workspace_id: 'w2', bot_app_id: 'b-ada', status: 'stopped' })
    expect(s.agents[0]!.state).toBe('running')
    s.applyUpdate({ workspace_id: 'w1', bot_app_id: 'b-ada', status: 'suspended' })
    expect(s.agents[0]!.state).toBe('suspended')
  })

  it('stops one worker: the newest working message of that agent shows it cancelled and stops working', async () => {
    const s = useAgentsStore()
    await s.load()
    const workers: AgentWorker[] = [
      { worker_id: 'w-1', status: 'running', steps: [] },
      { worker_id: 'w-2', status: 'completed', steps: [] },
    ]
    const m = chatMessage({ id: 'p1', channel_id: 'c-gen', user_id: BOT, agent_working: true, agent_workers: workers })
    const messages = useMessagesStore()
    messages.setHistory('c-gen', { ...messages.history('c-gen'), messages: [m] })
    expect(await s.interrupt(m, 'w-1')).toBe(true)
    expect(calls('InterruptAgent')).toEqual([['tok', 'w1', 'b-ada', 'c-gen', 'w-1']])
    const after = messages.find('c-gen', 'p1')!
    expect(after.agent_working).toBe(false)
    expect(after.agent_workers!.map((w) => w.status)).toEqual(['cancelled', 'completed'])
  })

  it("does not undo the platform's own update that came before the interrupt's answer", async () => {
    const s = useAgentsStore()
    await s.load()
    const running = chatMessage({
      id: 'p3',
      channel_id: 'c-gen',
      user_id: BOT,
      agent_working: true,
      agent_workers: [{ worker_id: 'w-1', status: 'running', steps: [] }],
    })
    const messages = useMessagesStore()
    messages.setHistory('c-gen', { ...messages.history('c-gen'), messages: [running] })
    host.handlers['main.App.InterruptAgent'] = () => {
      messages.applyUpdate('c-gen', {
        ...running,
        content: 'Stopped.',
        agent_working: false,
        agent_workers: [{ worker_id: 'w-1', status: 'cancelled', steps: [] }],
      })
      return null
    }
    expect(await s.interrupt(running)).toBe(true)
    expect(messages.find('c-gen', 'p3')).toMatchObject({ content: 'Stopped.', agent_working: false })
    expect(messages.find('c-gen', 'p3')!.agent_workers![0]!.status).toBe('cancelled')
  })

  it('leaves the message as it was when the interrupt fails', async () => {
    host.handlers['main.App.InterruptAgent'] = () => {
      throw new Error('403 forbidden')
    }
    const s = useAgentsStore()
    await s.load()
    const m = chatMessage({ id: 'p2', channel_id: 'c-gen', user_id: BOT, agent_working: true })
    const messages = useMessagesStore()
    messages.setHistory('c-gen', { ...messages.history('c-gen'), messages: [m] })
    expect(await s.interrupt(m)).toBe(false)
    expect(messages.find('c-gen', 'p2')!.agent_working).toBe(true)
  })
})

describe('routines store', () => {
  it('lists, creates, updates with the fields object, fires and reads the history', async () => {
    const s = useRoutinesStore()
    await s.load()
    expect(s.routines.map((r) => [r.id, r.botAppId])).toEqual([['r1', 'b-ada']])
    const f = { ...emptyRoutineForm(), name: 'N', prompt: 'P', botAppId: 'b-ada', schedule: 'hourly' }
    await s.create(f)
    expect(calls('CreateRoutine')).toEqual([['tok', 'w1', 'N', 'P', 'b-ada', 'schedule', '', 'hourly', '', '', '']])
    await s.update('r1', f)
    expect(calls('UpdateRoutine')[0]!.slice(0, 3)).toEqual(['tok', 'w1', 'r1'])
    expect(calls('UpdateRoutine')[0]![3]).toMatchObject({ schedule_cron: '0 * * * *', bot_app_id: 'b-ada' })
    await s.open('r1')
    await s.fire('r1')
    expect(calls('FireRoutine')).toEqual([['tok', 'w1', 'r1']])
    expect(s.detail?.runs.map((r) => r.status)).toEqual(['completed'])
    expect(s.firing).toEqual({})
  })
})
