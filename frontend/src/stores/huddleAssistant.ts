// The huddle window's assistant panel: the user's personal agent for this channel (made on first use
// and remembered), conversations with it and with other agents by "@" over direct messages, answers
// by chat socket event with polling as a fallback, and the respin of the agent's sandbox.
import { defineStore } from 'pinia'
import { ref, shallowRef } from 'vue'
import {
  CreateAgent,
  CreateDM,
  GetWorkspaceMembers,
  RespinAgent,
  SendEncryptedDMMessage,
} from '../host/generated/bindings'
import {
  TEXTS,
  agentColor,
  agentNotFound,
  assistantName,
  botsOf,
  clearedFor,
  dmMessageOf,
  findBot,
  greeting,
  loadRecord,
  localId,
  pageMessages,
  parseClear,
  pickAnswer,
  reachFailed,
  recordOfCreated,
  respinFailed,
  routeMention,
  saveRecord,
  upsertEntry,
  type AssistantRecord,
  type BotMember,
  type DMMessage,
  type PanelEntry,
} from '../lib/huddle/assistant'
import { errorText } from '../lib/errors'
import { storage } from '../lib/storage'
import { isObject, sharePadReply, sharePadWidgetId } from '../lib/widgets'
import { Realtime, type RealtimeEvent } from '../realtime'
import { useHuddleRoomStore } from './huddleRoom'
import { useSessionStore } from './session'
import { pageRealtime } from './pageRealtime'

export const POLL_MS = 2000
export const POLL_TIMES = 60
export const RESPIN_POLL_MS = 2000
export const RESPIN_LIMIT_MS = 90000

export interface AssistantContext {
  workspaceId: string
  userId: string
  channelId: string
}

/** The part of the chat socket the panel uses; tests hand in their own. */
export interface AssistantSocket {
  connect(): Promise<void>
  subscribe(channelId: string): void
  on(event: 'message.new' | 'message.update', fn: (e: RealtimeEvent) => void): () => void
}

/** A conversation of the panel: the direct message with one agent. */
interface Conversation {
  dmId: string
  agent: BotMember
}

interface Awaited {
  conv: Conversation
  sentId: string
  sentAt: string
}

function socketOf(rt: Realtime): AssistantSocket {
  return {
    connect: () => rt.connect(),
    subscribe: (id) => rt.chat.subscribe(id),
    on: (event, fn) => rt.chat.listeners.on(event, fn),
  }
}

export const useHuddleAssistantStore = defineStore('huddleAssistant', () => {
  const session = useSessionStore()
  const entries = shallowRef<PanelEntry[]>([])
  const phase = ref<'idle' | 'setting-up' | 'ready' | 'failed'>('idle')
  const record = ref<AssistantRecord | null>(null)
  const awaiting = ref(false)
  const respinning = ref(false)

  let ctx: AssistantContext | null = null
  let doFetch: typeof fetch = (...a) => fetch(...a)
  let socket: AssistantSocket | null = null
  let makeSocket: () => AssistantSocket = () => socketOf(pageRealtime())
  let bots: BotMember[] = []
  /** Direct messages listened to, by the agent's user. */
  const convs = new Map<string, Conversation>()
  const byDM = new Map<string, Conversation>()
  let assistantConv: Conversation | null = null
  let awaited: Awaited | null = null
  /** Our own sent message whose echo comes back once. */
  const echoes = new Set<string>()
  /** Final answers already shown (by event or by poll). */
  const answered = new Set<string>()
  /** Agents sent "/clear" whose acknowledgement the panel already stands for. */
  const quietOnce = new Set<string>()
  let pollTimer: ReturnType<typeof setTimeout> | undefined
  let respinTimer: ReturnType<typeof setTimeout> | undefined
  let setup: Promise<boolean> | null = null
  let generation = 0

  const token = () => session.accessToken()
  const name = () => record.value?.display_name || 'Assistant'

  function entry(role: PanelEntry['role'], content: string, over: Partial<PanelEntry> = {}): PanelEntry {
    const agentName = over.agentName ?? (role === 'assistant' ? name() : '')
    return {
      id: localId(),
      role,
      content,
      timestamp: Date.now(),
      agentName,
      agentColor: agentName ? agentColor(agentName) : '',
      isWorking: false,
      metadata: null,
      ...over,
    }
  }

  const say = (content: string, over: Partial<PanelEntry> = {}) =>
    (entries.value = upsertEntry(entries.value, entry('assistant', content, over)))

  /** Tests replace the page's fetch and the chat socket. */
  function useDeps(d: { fetch?: typeof fetch; socket?: () => AssistantSocket }): void {
    if (d.fetch) doFetch = d.fetch
    if (d.socket) makeSocket = d.socket
  }

  async function getJSON(path: string): Promise<unknown> {
    const res = await doFetch(`${session.apiBase}${path}`, { headers: { Authorization: `Bearer ${token()}` } })
    const body = (await res.json().catch(() => null)) as unknown
    if (!res.ok) {
      const err = isObject(body) && isObject(body.error) ? body.error.message : undefined
      throw new Error(typeof err === 'string' && err ? err : `HTTP ${res.status}`)
    }
    return isObject(body) && 'data' in body ? body.data : body
  }

  // ---- opening ----------------------------------------------------------------------------

  /** Opens the panel for the channel: sets up the assistant unless it is already there. */
  async function open(c: AssistantContext): Promise<void> {
    const same = ctx && ctx.workspaceId === c.workspaceId && ctx.userId === c.userId && ctx.channelId === c.channelId
    if (same && (phase.value === 'ready' || phase.value === 'setting-up')) return
    if (!same) reset()
    ctx = c
    entries.value = [entry('assistant', TEXTS.settingUp, { agentName: 'Assistant', isWorking: true, id: 'setup' })]
    await ensure()
  }

  function reset(): void {
    generation++
    setup = null
    stopPolling()
    clearTimeout(respinTimer)
    respinning.value = false
    awaiting.value = false
    awaited = null
    record.value = null
    assistantConv = null
    convs.clear()
    byDM.clear()
    entries.value = []
    phase.value = 'idle'
  }

  /** Makes sure the assistant exists and is listened to; false (with the failure shown) when not. */
  function ensure(): Promise<boolean> {
    if (setup) return setup
    const p = doSetup().finally(() => {
      if (setup === p) setup = null
    })
    setup = p
    return p
  }

  async function doSetup(): Promise<boolean> {
    const gen = generation
    phase.value = 'setting-up'
    const fail = (reason: string) => {
      if (gen !== generation) return false
      phase.value = 'failed'
      entries.value = [
        entry('assistant', TEXTS.setupFailed + reason + TEXTS.reopen, { id: 'setup', agentName: 'Assistant' }),
      ]
      return false
    }
    const c = ctx
    if (!token()) return fail(TEXTS.notLoggedIn)
    if (!c?.workspaceId) return fail(TEXTS.noWorkspace)
    let members: unknown[]
    try {
      members = (await GetWorkspaceMembers(token(), c.workspaceId)) ?? []
    } catch (e) {
      console.warn('[assistant] GetWorkspaceMembers failed:', errorText(e))
      return fail(TEXTS.unavailable)
    }
    if (gen !== generation) return false
    bots = botsOf(members)
    const me = members.find((m) => isObject(m) && m.user_id === c.userId)
    const guest = isObject(me) && me.role === 'guest'
    let rec = loadRecord(storage, c.workspaceId, c.userId, c.channelId)
    // An assistant deleted from the workspace is made again.
    if (rec && !bots.some((b) => b.userId === rec!.user_id)) rec = null
    if (!rec) {
      if (guest) return fail(TEXTS.guest)
      try {
        rec = recordOfCreated(
          await CreateAgent(
            token(),
            c.workspaceId,
            assistantName(),
            'Personal AI assistant auto-created for huddle calls',
            '',
            512,
            'qwen3.6',
            '',
            true,
            c.channelId,
            '',
          ),
        )
      } catch (e) {
        const t = errorText(e)
        console.warn('[assistant] CreateAgent failed:', t)
        return fail(/guest/i.test(t) ? TEXTS.guest : TEXTS.unavailable)
      }
      if (!rec) return fail(TEXTS.unavailable)
      if (gen !== generation) return false
      saveRecord(storage, c.workspaceId, c.userId, c.channelId, rec)
      bots = [
        ...bots.filter((b) => b.userId !== rec!.user_id),
        { userId: rec.user_id, displayName: rec.display_name, botAppId: rec.bot_app_id },
      ]
    }
    record.value = rec
    const agent: BotMember = { userId: rec.user_id, displayName: rec.display_name, botAppId: rec.bot_app_id }
    const conv = await conversation(agent)
    if (gen !== generation) return false
    if (!conv) return fail(TEXTS.unavailable)
    assistantConv = conv
    phase.value = 'ready'
    entries.value = [entry('assistant', greeting(rec.display_name), { id: 'setup' })]
    return true
  }

  /** The direct message with the agent, opened (or reused), subscribed and listened to. */
  async function conversation(agent: BotMember): Promise<Conversation | null> {
    const known = convs.get(agent.userId)
    if (known) return known
    if (!ctx) return null
    try {
      const dm = await CreateDM(token(), ctx.workspaceId, [agent.userId])
      const dmId = isObject(dm) && typeof dm.id === 'string' ? dm.id : ''
      if (!dmId) throw new Error('no direct message in the reply')
      const conv = { dmId, agent }
      convs.set(agent.userId, conv)
      byDM.set(dmId, conv)
      listen(dmId)
      return conv
    } catch (e) {
      console.warn('[assistant] CreateDM failed:', errorText(e))
      return null
    }
  }

  function listen(dmId: string): void {
    if (!socket) {
      socket = makeSocket()
      socket.on('message.new', onEvent)
      socket.on('message.update', onEvent)
    }
    const s = socket
    void s
      .connect()
      .then(() => s.subscribe(dmId))
      .catch((e) => console.warn('[assistant] chat socket:', errorText(e)))
  }

  function onEvent(e: RealtimeEvent): void {
    const m = dmMessageOf(e.data ?? e)
    const own = isObject(e.data) ? e.data.channel_id : undefined
    const channel = typeof e.channel_id === 'string' && e.channel_id ? e.channel_id : own
    const conv = typeof channel === 'string' ? byDM.get(channel) : undefined
    if (!m || !conv) return
    if (echoes.delete(m.id)) return
    receive(conv, m)
  }

  /** An agent's message of a conversation: working, or its final answer (shown once). */
  function receive(conv: Conversation, m: DMMessage): void {
    if (m.user_id !== conv.agent.userId) return
    const final = !m.agent_working && !!m.content.trim()
    // The first final answer ends the wait, also one shown before the send's reply came back.
    if (final && awaited?.conv === conv) {
      awaited = null
      awaiting.value = false
      stopPolling()
    }
    if (answered.has(m.id)) return
    const quiet = quietOnce.has(conv.agent.userId)
    const agentName = conv.agent.displayName
    if (m.agent_working) {
      if (!quiet) say(m.content.trim() || 'Working…', { id: m.id, agentName, isWorking: true })
      return
    }
    if (!final) return
    answered.add(m.id)
    if (quiet) {
      quietOnce.delete(conv.agent.userId)
      entries.value = entries.value.filter((x) => x.id !== m.id)
      return
    }
    say(toPad(conv.agent, m.content), { id: m.id, agentName })
  }

  /** Hands the answer's widgets, links and clearing to the share pad; the rest is the panel's. */
  function toPad(agent: BotMember, content: string): string {
    const r = sharePadReply(content)
    if (!r.widgets.length && !r.links.length && !r.clear) return content
    const room = useHuddleRoomStore()
    for (const w of r.widgets) room.addWidget(w.widget, sharePadWidgetId(agent.userId, w.widget))
    for (const l of r.links) room.padShare(l.url, l.title ?? '')
    if (r.clear) room.clearWidgets()
    // The whole text comes back when nothing but blocks was in it.
    return r.text.includes('```') ? 'I put it on the share pad.' : r.text
  }

  // ---- sending ----------------------------------------------------------------------------

  async function send(line: string): Promise<void> {
    const text = line.trim()
    if (!text || awaiting.value) return
    if (respinning.value) {
      say(TEXTS.restarting)
      return
    }
    const clear = parseClear(text)
    if (clear) return clearContext(clear.target)
    entries.value = upsertEntry(entries.value, entry('user', text))
    const exclude = [ctx?.userId ?? '', record.value?.user_id ?? '']
    const route = routeMention(text, bots, exclude)
    if (route) {
      const conv = await conversation(route.bot)
      if (!conv) {
        say(reachFailed(route.bot.displayName))
        return
      }
      await deliver(conv, route.text, reachFailed(route.bot.displayName))
      return
    }
    if (!assistantConv && !(await ensure())) {
      say(TEXTS.notReady)
      return
    }
    await deliver(assistantConv!, text, TEXTS.sendFailed)
  }

  async function deliver(conv: Conversation, text: string, failure: string): Promise<void> {
    awaiting.value = true
    try {
      const sent = await SendEncryptedDMMessage(token(), conv.dmId, text, false, 0, '', '')
      echoes.add(sent.id)
      awaited = { conv, sentId: sent.id, sentAt: sent.created }
      poll(awaited, POLL_TIMES)
    } catch (e) {
      console.warn('[assistant] sending failed:', errorText(e))
      awaiting.value = false
      say(failure)
    }
  }

  function stopPolling(): void {
    clearTimeout(pollTimer)
    pollTimer = undefined
  }

  /** The fallback for a lost event: the newest page of the direct message, every 2 s while awaited. */
  function poll(a: Awaited, left: number): void {
    stopPolling()
    if (left <= 0) return
    pollTimer = setTimeout(async () => {
      if (awaited !== a) return
      try {
        const page = pageMessages(
          await getJSON(`/channels/${encodeURIComponent(a.conv.dmId)}/messages/?limit=20&offset=0`),
        )
        if (awaited !== a) return
        const m = pickAnswer(page, a.sentId, a.sentAt, a.conv.agent.userId)
        if (m) return receive(a.conv, m)
      } catch (e) {
        console.warn('[assistant] polling failed:', errorText(e))
      }
      if (awaited !== a) return
      if (left > 1) poll(a, left - 1)
      else {
        awaited = null
        awaiting.value = false
      }
    }, POLL_MS)
  }

  async function clearContext(target: string): Promise<void> {
    if (!target) {
      if (!assistantConv && !(await ensure())) {
        say(TEXTS.notReady)
        return
      }
      const conv = assistantConv!
      entries.value = [entry('assistant', TEXTS.cleared)]
      await sendClear(conv, TEXTS.sendFailed)
      return
    }
    const bot = findBot(target, bots, [ctx?.userId ?? ''])
    if (!bot) {
      const names = bots.filter((b) => b.userId !== ctx?.userId).map((b) => b.displayName)
      say(agentNotFound(target, names))
      return
    }
    const conv = await conversation(bot)
    if (!conv) {
      say(reachFailed(bot.displayName))
      return
    }
    if (await sendClear(conv, reachFailed(bot.displayName))) say(clearedFor(bot.displayName))
  }

  async function sendClear(conv: Conversation, failure: string): Promise<boolean> {
    try {
      const sent = await SendEncryptedDMMessage(token(), conv.dmId, '/clear', false, 0, '', '')
      echoes.add(sent.id)
      quietOnce.add(conv.agent.userId)
      return true
    } catch (e) {
      console.warn('[assistant] sending /clear failed:', errorText(e))
      say(failure)
      return false
    }
  }

  // ---- respin and clearing ----------------------------------------------------------------

  async function respin(): Promise<void> {
    if (respinning.value) return
    const rec = record.value
    if (!rec || !ctx) {
      if (!ctx) return
      entries.value = [entry('assistant', TEXTS.retrying, { id: 'setup', agentName: 'Assistant', isWorking: true })]
      await ensure()
      return
    }
    const id = localId()
    try {
      await RespinAgent(token(), ctx.workspaceId, rec.bot_app_id)
    } catch (e) {
      say(respinFailed(errorText(e)))
      return
    }
    respinning.value = true
    say(TEXTS.respinning, { id, isWorking: true })
    const started = Date.now()
    const path = `/workspaces/${encodeURIComponent(ctx.workspaceId)}/bots/${encodeURIComponent(rec.bot_app_id)}/respin/`
    const gen = generation
    const tick = () => {
      respinTimer = setTimeout(async () => {
        if (gen !== generation) return
        let status = ''
        let message = ''
        try {
          const r = await getJSON(path)
          status = isObject(r) && typeof r.status === 'string' ? r.status : ''
          message = isObject(r) && typeof r.message === 'string' ? r.message : status
        } catch (e) {
          console.warn('[assistant] respin status:', errorText(e))
        }
        if (gen !== generation) return
        if (status === 'running') return done(TEXTS.respun)
        if (status === 'failed' || status === 'error') return done(respinFailed(message))
        if (Date.now() - started >= RESPIN_LIMIT_MS) return done(TEXTS.respinSlow)
        tick()
      }, RESPIN_POLL_MS)
    }
    const done = (text: string) => {
      respinning.value = false
      say(text, { id })
    }
    tick()
  }

  function clearPanel(): void {
    entries.value = [entry('assistant', TEXTS.chatCleared)]
  }

  return {
    entries,
    phase,
    record,
    awaiting,
    respinning,
    useDeps,
    open,
    reset,
    send,
    respin,
    clearPanel,
  }
})
