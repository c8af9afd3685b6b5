// The workspace's agents with their sandboxes: the list and its live state, the loop profiles,
// creation, the lifecycle actions, and stopping an agent's work in a conversation.
import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import {
  CreateAgent,
  CreateRoutine,
  DeleteAgent,
  DeleteRoutine,
  FireRoutine,
  GetAgentProfiles,
  GetRoutineDetail,
  GetSandboxPreview,
  InterruptAgent,
  ListRoutines,
  RespinAgent,
  RestartSandbox,
  ResumeAgent,
  SuspendAgent,
  UpdateRoutine as updateRoutine,
} from '../host/bindings'
import {
  agentState,
  createAgentArgs,
  readAgent,
  readAgents,
  readProfiles,
  type Agent,
  type AgentAction,
  type AgentForm,
  type LoopProfile,
} from '../lib/agents/records'
import { afterInterrupt, newestWorking } from '../lib/agents/progress'
import type { Message } from '../lib/chat/shapes'
import { errorText } from '../lib/errors'
import { useChatStore } from './chat'
import { useLiveStore } from './live'
import { useMessagesStore } from './messages'
import { useSessionStore } from './session'

type Fetch = typeof fetch

// The agent and routine bindings, for the views that reach them through this store.
export {
  CreateAgent,
  CreateRoutine,
  DeleteAgent,
  DeleteRoutine,
  FireRoutine,
  GetAgentProfiles,
  GetRoutineDetail,
  GetSandboxPreview,
  InterruptAgent,
  ListRoutines,
  RespinAgent,
  RestartSandbox,
  ResumeAgent,
  SuspendAgent,
}
/** Its changed fields travel as one object. */
export const UpdateRoutine: (
  token: string,
  workspaceId: string,
  routineId: string,
  fields: Record<string, unknown> | null,
) => Promise<unknown> = updateRoutine

/** State an action leaves the sandbox in until the platform says otherwise. */
const PENDING: Partial<Record<AgentAction, Agent['state']>> = {
  suspend: 'suspended',
  resume: 'running',
  restart: 'creating',
  respin: 'creating',
}

export const useAgentsStore = defineStore('agents', () => {
  const session = useSessionStore()
  const chat = useChatStore()
  const token = () => session.accessToken()

  const agents = ref<Agent[]>([])
  const profiles = ref<LoopProfile[]>([])
  const loading = ref(false)
  const error = ref('')
  /** Agents with an action under way, by id, with the action. */
  const busy = ref<Record<string, AgentAction>>({})
  let loadedFor = ''
  let doFetch: Fetch = (...a) => fetch(...a)
  let reloadTimer: ReturnType<typeof setTimeout> | undefined

  const byUserId = computed(() => new Map(agents.value.map((a) => [a.botUserId, a])))

  /**
   * The list has no binding of its own: the page asks the platform's bots collection itself (as it
   * does for its API tokens); without it, the workspace's bot members stand in, their state unknown.
   */
  async function fetchList(ws: string): Promise<Agent[]> {
    try {
      const res = await doFetch(`${session.apiBase}/workspaces/${encodeURIComponent(ws)}/bots/`, {
        headers: { Authorization: `Bearer ${token()}` },
      })
      const env = (await res.json().catch(() => null)) as { success?: boolean; data?: unknown } | null
      if (res.ok && env && env.success !== false) return readAgents(env.data ?? env)
    } catch {
      /* fall back to the members below */
    }
    return chat.members
      .filter((m) => m.is_bot)
      .map((m) => readAgent({ ...m, id: m.bot_app_id ?? m.user_id, bot_user_id: m.user_id, name: m.display_name }))
      .filter((a): a is Agent => !!a)
  }

  async function load(): Promise<void> {
    const ws = chat.currentWorkspaceId
    if (!ws) return
    if (loadedFor !== ws) agents.value = []
    loadedFor = ws
    loading.value = true
    error.value = ''
    try {
      const list = await fetchList(ws)
      if (chat.currentWorkspaceId === ws) agents.value = list
    } catch (e) {
      error.value = errorText(e, 'Could not load the agents')
    } finally {
      loading.value = false
    }
  }

  /** Loads the list once per workspace (the channel tabs ask before any view has). */
  function ensureLoaded(): void {
    if (chat.currentWorkspaceId && loadedFor !== chat.currentWorkspaceId && !loading.value) void load()
  }

  async function loadProfiles(): Promise<void> {
    const ws = chat.currentWorkspaceId
    if (!ws) return
    try {
      profiles.value = readProfiles(await GetAgentProfiles(token(), ws))
    } catch (e) {
      console.warn('[agents] GetAgentProfiles failed:', errorText(e))
      profiles.value = []
    }
  }

  /** Creates an agent; its reply joins the list at once, the platform's list follows. */
  async function create(form: AgentForm): Promise<Agent | null> {
    const ws = chat.currentWorkspaceId
    const created = readAgent(await CreateAgent(token(), ws, ...createAgentArgs(form)))
    if (created) {
      if (created.state === 'unknown') created.state = 'creating'
      agents.value = [...agents.value.filter((a) => a.id !== created.id), created]
    }
    void load()
    return created
  }

  async function act(a: Agent, action: AgentAction): Promise<void> {
    const ws = chat.currentWorkspaceId
    busy.value = { ...busy.value, [a.id]: action }
    try {
      switch (action) {
        case 'suspend':
          await SuspendAgent(token(), a.sandboxId)
          break
        case 'resume':
          await ResumeAgent(token(), a.sandboxId)
          break
        case 'restart':
          await RestartSandbox(token(), a.sandboxId)
          break
        case 'respin':
          await RespinAgent(token(), ws, a.id)
          break
        case 'delete':
          await DeleteAgent(token(), ws, a.id)
          agents.value = agents.value.filter((x) => x.id !== a.id)
          return
      }
      const next = PENDING[action]
      if (next) setState(a.id, next)
    } finally {
      const rest = { ...busy.value }
      delete rest[a.id]
      busy.value = rest
    }
  }

  function setState(id: string, state: Agent['state'], sandboxId?: string): void {
    agents.value = agents.value.map((x) => (x.id === id ? { ...x, state, sandboxId: sandboxId || x.sandboxId } : x))
  }

  /** "workspace.bot_updated": a known agent takes its new state at once; the list is read again. */
  function applyUpdate(data: unknown): void {
    const d = data && typeof data === 'object' ? (data as Record<string, unknown>) : {}
    if (d.workspace_id !== chat.currentWorkspaceId || !loadedFor) return
    const id = typeof d.bot_app_id === 'string' ? d.bot_app_id : ''
    if (id && typeof d.status === 'string') {
      setState(id, agentState(d.status), typeof d.sandbox_id === 'string' ? d.sandbox_id : '')
    }
    if (d.event === 'deleted') agents.value = agents.value.filter((x) => x.id !== id)
    clearTimeout(reloadTimer)
    reloadTimer = setTimeout(() => void load(), 300)
  }

  /** The agent a conversation belongs to: its DM, the channel it came from, or a bot member. */
  function forChannel(channelId: string): Agent | null {
    if (!channelId) return null
    const direct = agents.value.find((a) => a.dmChannelId === channelId || a.sourceChannelId === channelId)
    if (direct) return direct
    const dm = chat.dm(channelId)
    for (const m of dm?.members ?? []) {
      const a = byUserId.value.get(m.user_id)
      if (a) return a
    }
    for (const m of chat.channelMembers[channelId] ?? []) {
      const a = byUserId.value.get(m.user_id)
      if (a) return a
    }
    return null
  }

  /** The bot application behind a message's author. */
  function botIdOf(m: Message): string {
    return m.bot_app_id || byUserId.value.get(m.user_id)?.id || ''
  }

  /**
   * Stops one worker (or all work with an empty id) of the agent behind `m`; on success the newest
   * working message of that agent shows it. A failure is only logged.
   */
  async function interrupt(m: Message, workerId = ''): Promise<boolean> {
    const channelId = m.channel_id
    if (!agents.value.length && chat.currentWorkspaceId) await load()
    try {
      await InterruptAgent(token(), chat.currentWorkspaceId, botIdOf(m), channelId, workerId)
    } catch (e) {
      console.error('[agents] InterruptAgent failed:', errorText(e))
      return false
    }
    const messages = useMessagesStore()
    // Read again: the platform's own update may have come first, and a stale copy must not undo it.
    const target = newestWorking(messages.history(channelId).messages, m.user_id)
    if (target) messages.applyUpdate(channelId, afterInterrupt(target, workerId))
    return true
  }

  let off: (() => void) | null = null
  /** While a view shows agents: their changes on the user socket are applied as they come. */
  function follow(): void {
    if (off) return
    off =
      useLiveStore()
        .realtimeClient()
        ?.user.listeners.on('workspace.bot_updated', (e) => applyUpdate(e.data)) ?? null
  }
  function unfollow(): void {
    off?.()
    off = null
  }

  function reset(): void {
    agents.value = []
    profiles.value = []
    busy.value = {}
    loadedFor = ''
    clearTimeout(reloadTimer)
  }

  return {
    agents,
    profiles,
    loading,
    error,
    busy,
    load,
    ensureLoaded,
    loadProfiles,
    create,
    act,
    applyUpdate,
    follow,
    unfollow,
    forChannel,
    botIdOf,
    interrupt,
    reset,
    /** For tests: the page's own requests go through this. */
    useFetch: (f: Fetch) => void (doFetch = f),
  }
})
