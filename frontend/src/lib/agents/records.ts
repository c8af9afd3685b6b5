// The platform's agent and routine replies, which the host passes through unchanged, read into
// the shapes the views use; and the argument lists and update fields the views send back.
import { PRESETS, isPreset, parseCron } from './schedule'

type Obj = Record<string, unknown>

function obj(v: unknown): Obj | null {
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as Obj) : null
}
function text(v: unknown): string {
  return typeof v === 'string' ? v : typeof v === 'number' ? String(v) : ''
}
function first(o: Obj, ...keys: string[]): string {
  for (const k of keys) {
    const t = text(o[k])
    if (t) return t
  }
  return ''
}
/** The list in a reply: the reply itself, or its member under one of `keys`. */
function listIn(reply: unknown, ...keys: string[]): Obj[] {
  const o = obj(reply)
  const arr = Array.isArray(reply) ? reply : o ? keys.map((k) => o[k]).find(Array.isArray) : undefined
  return Array.isArray(arr) ? (arr.map(obj).filter(Boolean) as Obj[]) : []
}

// ---- agents ---------------------------------------------------------------------------------

export type AgentState = 'creating' | 'running' | 'suspended' | 'stopped' | 'error' | 'unknown'

export interface Agent {
  /** The bot application's identifier (the path's bot). */
  id: string
  botUserId: string
  name: string
  description: string
  avatarUrl: string
  sandboxId: string
  state: AgentState
  loopProfile: string
  llmModel: string
  isHuddleAgent: boolean
  /** The creator's direct message with the agent, and the channel it was made from. */
  dmChannelId: string
  sourceChannelId: string
}

const STATE_WORDS: Record<string, AgentState> = {
  creating: 'creating',
  provisioning: 'creating',
  pending: 'creating',
  starting: 'creating',
  restarting: 'creating',
  respinning: 'creating',
  running: 'running',
  active: 'running',
  ready: 'running',
  suspended: 'suspended',
  hibernated: 'suspended',
  paused: 'suspended',
  stopped: 'stopped',
  deleted: 'stopped',
  terminated: 'stopped',
  error: 'error',
  failed: 'error',
}

export function agentState(word: unknown): AgentState {
  return STATE_WORDS[text(word).toLowerCase()] ?? 'unknown'
}

/** One agent from the platform's record of a bot (its sandbox nested or flat). */
export function readAgent(raw: unknown): Agent | null {
  const o = obj(raw)
  if (!o) return null
  const sandbox = obj(o.sandbox) ?? {}
  const id = first(o, 'bot_app_id', 'id')
  if (!id) return null
  return {
    id,
    botUserId: first(o, 'bot_user_id', 'user_id'),
    name: first(o, 'name', 'display_name') || 'Agent',
    description: first(o, 'description'),
    avatarUrl: first(o, 'avatar_url'),
    sandboxId: first(o, 'sandbox_id') || first(sandbox, 'id', 'sandbox_id'),
    state: agentState(
      first(sandbox, 'status', 'state') || first(o, 'sandbox_status', 'sandbox_state', 'state', 'status'),
    ),
    loopProfile: first(o, 'loop_profile'),
    llmModel: first(o, 'llm_model'),
    isHuddleAgent: o.is_huddle_agent === true,
    dmChannelId: first(o, 'dm_channel_id'),
    sourceChannelId: first(o, 'source_channel_id'),
  }
}

export function readAgents(reply: unknown): Agent[] {
  return listIn(reply, 'bots', 'agents', 'items')
    .map(readAgent)
    .filter((a): a is Agent => !!a)
}

export interface LoopProfile {
  name: string
  label: string
  description: string
}

/** The loop profiles of `GetAgentProfiles`: the object "profiles", keyed by profile name. */
export function readProfiles(reply: unknown): LoopProfile[] {
  const profiles = obj(obj(reply)?.profiles)
  if (!profiles) return []
  return Object.entries(profiles).map(([name, v]) => {
    const o = obj(v) ?? {}
    return {
      name,
      label: first(o, 'label', 'name', 'display_name') || name,
      description: first(o, 'description') || (typeof v === 'string' ? v : ''),
    }
  })
}

export type AgentAction = 'suspend' | 'resume' | 'restart' | 'respin' | 'delete'

/** What the user may do to an agent in its state, in the order the buttons stand. */
export function agentActions(state: AgentState, hasSandbox: boolean): AgentAction[] {
  if (!hasSandbox) return ['respin', 'delete']
  switch (state) {
    case 'running':
      return ['suspend', 'restart', 'respin', 'delete']
    case 'suspended':
      return ['resume', 'respin', 'delete']
    case 'creating':
      return ['delete']
    default:
      return ['restart', 'respin', 'delete']
  }
}

/** Actions that lose work: asked again before they run. */
export const CONFIRM: Partial<Record<AgentAction, string>> = {
  respin: 'Respin re-creates the sandbox with a clean workspace: files and installed packages in it are lost.',
  delete: 'Deleting the agent also destroys its sandbox. This cannot be undone.',
}

export interface AgentForm {
  name: string
  description: string
  webhookURL: string
  sandboxSizeMB: number
  llmModel: string
  llmConnectorID: string
  isHuddleAgent: boolean
  sourceChannelID: string
  loopProfile: string
}

export function emptyAgentForm(): AgentForm {
  return {
    name: '',
    description: '',
    webhookURL: '',
    sandboxSizeMB: 0,
    llmModel: '',
    llmConnectorID: '',
    isHuddleAgent: false,
    sourceChannelID: '',
    loopProfile: '',
  }
}

/** What is wrong with the form, or '' when it can be sent. */
export function agentFormError(f: AgentForm): string {
  if (!f.name.trim()) return 'Give the agent a name.'
  if (!Number.isInteger(f.sandboxSizeMB) || f.sandboxSizeMB < 0) return 'The sandbox size is a whole number of MB.'
  const hook = f.webhookURL.trim()
  if (hook && !/^https?:\/\/[^\s]+$/i.test(hook)) return 'The webhook address must start with http:// or https://.'
  return ''
}

/** The arguments of `CreateAgent` after the access token and workspace, in their order. */
export function createAgentArgs(
  f: AgentForm,
): [string, string, string, number, string, string, boolean, string, string] {
  return [
    f.name.trim(),
    f.description.trim(),
    f.webhookURL.trim(),
    Math.max(0, Math.floor(f.sandboxSizeMB || 0)),
    f.llmModel.trim(),
    f.llmConnectorID.trim(),
    f.isHuddleAgent,
    f.sourceChannelID,
    f.loopProfile,
  ]
}

// ---- routines -------------------------------------------------------------------------------

export type TriggerType = 'schedule' | 'channel_event' | 'api'
export const TRIGGERS: { id: TriggerType; label: string }[] = [
  { id: 'schedule', label: 'On a schedule' },
  { id: 'channel_event', label: 'When a keyword is posted' },
  { id: 'api', label: 'On demand (API)' },
]

export interface RoutineRun {
  id: string
  status: string
  startedAt: string
  finishedAt: string
  messageId: string
  channelId: string
  output: string
}

export interface Routine {
  id: string
  name: string
  prompt: string
  botAppId: string
  botName: string
  triggerType: string
  scheduleCron: string
  outputChannelId: string
  listenChannelId: string
  listenKeyword: string
  isActive: boolean
  apiToken: string
  lastRunAt: string
  runs: RoutineRun[]
}

/** An identifier that the platform gives as a bare id or as a nested record. */
function ref(o: Obj, key: string, idKey: string): { id: string; name: string } {
  const v = o[key]
  const nested = obj(v)
  if (nested) return { id: first(nested, 'id'), name: first(nested, 'name', 'display_name') }
  return { id: text(v) || first(o, idKey), name: '' }
}

function readRun(raw: Obj): RoutineRun {
  return {
    id: first(raw, 'id'),
    status: first(raw, 'status') || 'done',
    startedAt: first(raw, 'started_at', 'fired_at', 'created_at', 'created'),
    finishedAt: first(raw, 'finished_at', 'completed_at'),
    messageId: first(raw, 'message_id'),
    channelId: first(raw, 'channel_id', 'output_channel_id'),
    output: first(raw, 'output', 'summary', 'error'),
  }
}

export function readRoutine(raw: unknown): Routine | null {
  const outer = obj(raw)
  const o = obj(outer?.routine) ?? outer
  if (!o || !first(o, 'id')) return null
  const bot = ref(o, 'bot_app', 'bot_app_id')
  const runs = listIn(o.runs ?? o.history ?? outer?.runs ?? outer?.history ?? [], 'runs', 'items').map(readRun)
  return {
    id: first(o, 'id'),
    name: first(o, 'name'),
    prompt: first(o, 'prompt'),
    botAppId: bot.id || first(o, 'bot_user_id'),
    botName: bot.name,
    triggerType: first(o, 'trigger_type') || 'schedule',
    scheduleCron:
      first(o, 'schedule_cron') ||
      (isPreset(first(o, 'schedule_preset')) ? PRESETS[first(o, 'schedule_preset') as keyof typeof PRESETS] : ''),
    outputChannelId: ref(o, 'output_channel', 'output_channel_id').id,
    listenChannelId: ref(o, 'listen_channel', 'listen_channel_id').id,
    listenKeyword: first(o, 'listen_keyword'),
    isActive: o.is_active !== false,
    apiToken: first(o, 'api_token'),
    lastRunAt: first(o, 'last_run_at', 'last_fired_at'),
    runs,
  }
}

export function readRoutines(reply: unknown): Routine[] {
  return listIn(reply, 'routines', 'items')
    .map(readRoutine)
    .filter((r): r is Routine => !!r)
}

export interface RoutineForm {
  name: string
  prompt: string
  botAppId: string
  triggerType: TriggerType
  /** A preset's name, "custom", or '' for none. */
  schedule: string
  cron: string
  outputChannelId: string
  listenChannelId: string
  listenKeyword: string
  isActive: boolean
}

export function emptyRoutineForm(): RoutineForm {
  return {
    name: '',
    prompt: '',
    botAppId: '',
    triggerType: 'schedule',
    schedule: 'daily',
    cron: '',
    outputChannelId: '',
    listenChannelId: '',
    listenKeyword: '',
    isActive: true,
  }
}

export function routineForm(r: Routine): RoutineForm {
  const preset = (Object.keys(PRESETS) as (keyof typeof PRESETS)[]).find((p) => PRESETS[p] === r.scheduleCron)
  return {
    name: r.name,
    prompt: r.prompt,
    botAppId: r.botAppId,
    triggerType: (['schedule', 'channel_event', 'api'].includes(r.triggerType)
      ? r.triggerType
      : 'schedule') as TriggerType,
    schedule: preset ?? (r.scheduleCron ? 'custom' : ''),
    cron: r.scheduleCron,
    outputChannelId: r.outputChannelId,
    listenChannelId: r.listenChannelId,
    listenKeyword: r.listenKeyword,
    isActive: r.isActive,
  }
}

/** The cron expression the form stands for ('' when no schedule is chosen). */
export function formCron(f: RoutineForm): string {
  if (f.schedule === 'custom') return f.cron.trim().split(/\s+/).filter(Boolean).join(' ')
  return isPreset(f.schedule) ? PRESETS[f.schedule] : ''
}

/** What is wrong with the form, or '' when it can be sent. */
export function routineFormError(f: RoutineForm): string {
  if (!f.name.trim()) return 'Give the routine a name.'
  if (!f.prompt.trim()) return 'Write the prompt the agent runs.'
  if (!f.botAppId) return 'Choose the agent that runs it.'
  if (f.triggerType === 'schedule') {
    if (!f.schedule) return 'Choose a schedule.'
    if (f.schedule === 'custom') {
      const p = parseCron(f.cron)
      if (!p.ok) return `Schedule: ${p.error}.`
    }
  }
  if (f.triggerType === 'channel_event') {
    if (!f.listenChannelId) return 'Choose the channel to watch.'
    if (!f.listenKeyword.trim()) return 'Give the keyword to watch for.'
  }
  return ''
}

/** The arguments of `CreateRoutine` after the access token and workspace: a preset goes by name. */
export function createRoutineArgs(
  f: RoutineForm,
): [string, string, string, string, string, string, string, string, string] {
  const scheduled = f.triggerType === 'schedule'
  const watching = f.triggerType === 'channel_event'
  return [
    f.name.trim(),
    f.prompt.trim(),
    f.botAppId,
    f.triggerType,
    scheduled && f.schedule === 'custom' ? formCron(f) : '',
    scheduled && isPreset(f.schedule) ? f.schedule : '',
    f.outputChannelId,
    watching ? f.listenChannelId : '',
    watching ? f.listenKeyword.trim() : '',
  ]
}

/** The fields of `UpdateRoutine`: presets turned into their expressions, the agent as "bot_app_id". */
export function updateRoutineFields(f: RoutineForm): Record<string, unknown> {
  const fields: Record<string, unknown> = {
    name: f.name.trim(),
    prompt: f.prompt.trim(),
    bot_app_id: f.botAppId,
    trigger_type: f.triggerType,
    is_active: f.isActive,
    listen_keyword: f.triggerType === 'channel_event' ? f.listenKeyword.trim() : '',
  }
  const cron = f.triggerType === 'schedule' ? formCron(f) : ''
  if (cron) fields.schedule_cron = cron
  if (f.outputChannelId) fields.output_channel_id = f.outputChannelId
  if (f.listenChannelId && f.triggerType === 'channel_event') fields.listen_channel_id = f.listenChannelId
  return fields
}
