// Routines: a standing prompt for an agent, fired by a schedule (a cron expression or a preset, read
// in the server's local time), by a keyword in a watched channel, or on demand. A run is the agent's
// answer posted into the output channel (else the agent's direct message with the routine's author),
// with the routine named in the message's metadata.
import { agentsOf } from './agents.ts'
import type { App } from './app.ts'
import { ApiError, badRequest, forbidden, notFound } from './http.ts'
import type { ChannelRec, MessageRec, RoutineRec, RoutineRunRec, UserRec } from './store.ts'
import { randomToken } from './util.ts'

export const PRESETS: Record<string, string> = {
  hourly: '0 * * * *',
  daily: '0 9 * * *',
  weekdays: '0 9 * * 1-5',
  weekly: '0 9 * * 1',
}
export const TRIGGERS = ['schedule', 'channel_event', 'api'] as const
const MAX_RUNS_KEPT = 50

// --- cron ------------------------------------------------------------------------------------

export interface Cron {
  minute: Set<number>
  hour: Set<number>
  dom: Set<number>
  month: Set<number>
  dow: Set<number>
  domAny: boolean
  dowAny: boolean
}

const FIELDS: [string, number, number][] = [
  ['minute', 0, 59],
  ['hour', 0, 23],
  ['day of month', 1, 31],
  ['month', 1, 12],
  ['day of week', 0, 7],
]

/** Five fields (minute hour day-of-month month day-of-week) of "*", numbers, ranges, steps and lists. */
export function parseCron(expr: string): Cron | string {
  const parts = expr.trim().split(/\s+/)
  if (parts.length !== 5) return 'a schedule has five fields: minute hour day-of-month month day-of-week'
  const sets: Set<number>[] = []
  for (let i = 0; i < 5; i++) {
    const [name, lo, hi] = FIELDS[i]
    const set = new Set<number>()
    for (const item of parts[i].split(',')) {
      const m = /^(\*|(\d+)(?:-(\d+))?)(?:\/(\d+))?$/.exec(item)
      if (!m) return `${name}: "${item}" is not a number, range or step`
      const from = m[1] === '*' ? lo : Number(m[2])
      const to = m[1] === '*' ? hi : m[3] !== undefined ? Number(m[3]) : m[4] !== undefined ? hi : from
      const step = m[4] !== undefined ? Number(m[4]) : 1
      if (from < lo || to > hi || from > to) return `${name}: "${item}" is outside ${lo}-${hi}`
      if (step < 1) return `${name}: the step must be at least 1`
      for (let v = from; v <= to; v += step) set.add(i === 4 && v === 7 ? 0 : v)
    }
    sets.push(set)
  }
  return {
    minute: sets[0],
    hour: sets[1],
    dom: sets[2],
    month: sets[3],
    dow: sets[4],
    domAny: parts[2] === '*',
    dowAny: parts[4] === '*',
  }
}

/** Does the minute of `d` match? Day of month and day of week, both restricted, match either (as cron does). */
export function cronMatches(c: Cron, d: Date): boolean {
  if (!c.minute.has(d.getMinutes()) || !c.hour.has(d.getHours()) || !c.month.has(d.getMonth() + 1)) return false
  const dom = c.dom.has(d.getDate())
  const dow = c.dow.has(d.getDay())
  if (c.domAny || c.dowAny) return (c.domAny || dom) && (c.dowAny || dow)
  return dom || dow
}

/** The schedule a routine runs on: its cron expression, else its preset's. */
export function scheduleOf(r: RoutineRec): string {
  return r.schedule_cron || PRESETS[r.schedule_preset] || ''
}

/** The next `n` minutes after `from` that the expression matches (within a year). */
export function nextRuns(expr: string, from: Date, n: number): Date[] {
  const c = parseCron(expr)
  if (typeof c === 'string') return []
  const out: Date[] = []
  const d = new Date(from.getTime())
  d.setSeconds(0, 0)
  for (let i = 0; i < 366 * 24 * 60 && out.length < n; i++) {
    d.setMinutes(d.getMinutes() + 1)
    if (cronMatches(c, d)) out.push(new Date(d.getTime()))
  }
  return out
}

// --- the service -----------------------------------------------------------------------------

const services = new WeakMap<App, Routines>()

export function routinesOf(app: App): Routines {
  let r = services.get(app)
  if (!r) services.set(app, (r = new Routines(app)))
  return r
}

export class Routines {
  private timer: NodeJS.Timeout | null = null
  private lastTick = ''

  constructor(private app: App) {}

  list(): RoutineRec[] {
    return (this.app.store.data.routines ??= [])
  }

  runs(): RoutineRunRec[] {
    return (this.app.store.data.routine_runs ??= [])
  }

  /** Checks the schedules at every minute and listens for keywords; `stop` ends both. */
  start(): void {
    const prev = this.app.onMessagePosted
    this.app.onMessagePosted = (m, c) => {
      prev(m, c)
      try {
        this.onMessage(m, c)
      } catch (e) {
        console.error('devserver: routine keyword failed:', e)
      }
    }
    const arm = () => {
      const ms = 60_000 - (Date.now() % 60_000) + 50
      this.timer = setTimeout(() => {
        try {
          this.tick(new Date())
        } catch (e) {
          console.error('devserver: routine schedule failed:', e)
        }
        arm()
      }, ms)
      this.timer.unref()
    }
    arm()
  }

  stop(): void {
    if (this.timer) clearTimeout(this.timer)
    this.timer = null
  }

  /** Fires every active scheduled routine whose schedule matches this minute, once per minute. */
  tick(now: Date): RoutineRunRec[] {
    const key = `${now.getFullYear()}-${now.getMonth()}-${now.getDate()} ${now.getHours()}:${now.getMinutes()}`
    if (key === this.lastTick) return []
    this.lastTick = key
    const fired: RoutineRunRec[] = []
    for (const r of [...this.list()]) {
      if (!r.is_active || r.trigger_type !== 'schedule') continue
      const c = parseCron(scheduleOf(r))
      if (typeof c === 'string' || !cronMatches(c, now)) continue
      const run = this.tryFire(r, 'schedule')
      if (run) fired.push(run)
    }
    return fired
  }

  private onMessage(msg: MessageRec, channel: ChannelRec): void {
    if (msg.parent_id || msg.encrypted) return
    const author = this.app.store.user(msg.user_id)
    if (!author || author.is_bot) return
    const text = msg.content.toLowerCase()
    for (const r of [...this.list()]) {
      if (!r.is_active || r.trigger_type !== 'channel_event' || r.listen_channel_id !== channel.id) continue
      if (r.listen_keyword && !text.includes(r.listen_keyword.toLowerCase())) continue
      this.tryFire(r, 'keyword')
    }
  }

  private tryFire(r: RoutineRec, trigger: string): RoutineRunRec | null {
    try {
      return this.fire(r, trigger)
    } catch (e) {
      if (e instanceof ApiError) return null
      throw e
    }
  }

  // --- access and records ----------------------------------------------------------------

  require(workspaceId: string, routineId: string, user: UserRec): RoutineRec {
    this.requireMember(workspaceId, user)
    const r = this.list().find((x) => x.id === routineId)
    if (!r || r.workspace_id !== workspaceId) throw notFound('Routine not found')
    return r
  }

  requireMember(workspaceId: string, user: UserRec): void {
    const { member } = this.app.requireWorkspace(workspaceId, user)
    if (member.role === 'guest') throw forbidden('Guests cannot use routines')
  }

  view(r: RoutineRec) {
    const s = this.app.store
    const agent = agentsOf(this.app).byId(r.bot_app_id)
    const botUser = agent && s.user(agent.bot_user_id)
    const channel = (id: string) => {
      const c = id ? s.channel(id) : undefined
      return c ? { id: c.id, name: c.name, type: c.type } : null
    }
    const runs = this.runs()
      .filter((x) => x.routine_id === r.id)
      .reverse()
    return {
      id: r.id,
      workspace_id: r.workspace_id,
      name: r.name,
      prompt: r.prompt,
      bot_app: agent
        ? { id: agent.id, name: agent.name, bot_user_id: agent.bot_user_id, avatar_url: botUser?.avatar_url ?? '' }
        : null,
      bot_app_id: r.bot_app_id,
      trigger_type: r.trigger_type,
      schedule_cron: scheduleOf(r),
      schedule_preset: r.schedule_preset,
      output_channel: channel(r.output_channel_id),
      output_channel_id: r.output_channel_id || null,
      listen_channel: channel(r.listen_channel_id),
      listen_channel_id: r.listen_channel_id || null,
      listen_keyword: r.listen_keyword,
      is_active: r.is_active,
      api_token: r.api_token,
      next_runs:
        r.is_active && r.trigger_type === 'schedule'
          ? nextRuns(scheduleOf(r), new Date(), 3).map((d) => d.toISOString())
          : [],
      last_run_at: r.last_run_at,
      run_count: runs.length,
      created_by: r.created_by,
      created: r.created,
      runs,
    }
  }

  /** Validates and applies fields (on creation every field; on update the given ones). */
  private apply(r: RoutineRec, body: Record<string, unknown>, user: UserRec, creating: boolean): void {
    const has = (k: string) => body[k] !== undefined && body[k] !== null
    const text = (k: string, max = 200) => {
      const v = body[k]
      if (typeof v !== 'string') throw badRequest(`${k} must be a string`, 'VALIDATION_ERROR')
      if (v.length > max) throw badRequest(`${k} is too long`, 'VALIDATION_ERROR')
      return v.trim()
    }
    if (creating || has('name')) {
      r.name = has('name') ? text('name', 100) : ''
      if (!r.name) throw badRequest('name is required', 'VALIDATION_ERROR')
    }
    if (creating || has('prompt')) {
      r.prompt = has('prompt') ? text('prompt', 4000) : ''
      if (!r.prompt) throw badRequest('prompt is required', 'VALIDATION_ERROR')
    }
    // Creation names the agent "bot_user_id" (it holds the bot application); an update "bot_app_id".
    const agentKey = creating ? 'bot_user_id' : 'bot_app_id'
    if (creating || has(agentKey)) {
      const id = has(agentKey) ? text(agentKey, 100) : ''
      const agents = agentsOf(this.app)
      const agent = agents.byId(id) ?? agents.byUser(id)
      if (!agent || agent.workspace_id !== r.workspace_id)
        throw badRequest('The agent is not an agent of this workspace', 'VALIDATION_ERROR')
      r.bot_app_id = agent.id
    }
    if (creating || has('trigger_type')) {
      const t = has('trigger_type') ? text('trigger_type', 40) : ''
      if (!(TRIGGERS as readonly string[]).includes(t))
        throw badRequest('trigger_type must be schedule, channel_event or api', 'VALIDATION_ERROR')
      r.trigger_type = t
    }
    if (has('schedule_preset')) {
      const p = text('schedule_preset', 40)
      if (p && !PRESETS[p]) throw badRequest(`Unknown schedule preset "${p}"`, 'VALIDATION_ERROR')
      r.schedule_preset = p
    }
    if (has('schedule_cron')) {
      const c = text('schedule_cron', 120)
      const parsed = c ? parseCron(c) : null
      if (typeof parsed === 'string') throw badRequest(`Invalid schedule: ${parsed}`, 'VALIDATION_ERROR')
      r.schedule_cron = c
    }
    const channelField = (k: string) => {
      if (!has(k)) return
      const id = text(k, 100)
      if (id) {
        const ch = this.app.requireChannel(id, user)
        if (ch.workspace_id !== r.workspace_id) throw badRequest(`${k} is not a channel of this workspace`)
      }
      ;(r as unknown as Record<string, string>)[k] = id
    }
    channelField('output_channel_id')
    channelField('listen_channel_id')
    if (has('listen_keyword')) r.listen_keyword = text('listen_keyword', 100)
    if (has('is_active')) {
      if (typeof body.is_active !== 'boolean') throw badRequest('is_active must be a boolean', 'VALIDATION_ERROR')
      r.is_active = body.is_active
    }
    if (r.trigger_type === 'schedule' && !scheduleOf(r))
      throw badRequest('A scheduled routine needs schedule_cron or schedule_preset', 'VALIDATION_ERROR')
    if (r.trigger_type === 'channel_event' && !r.listen_channel_id)
      throw badRequest('A channel event routine needs listen_channel_id', 'VALIDATION_ERROR')
  }

  create(workspaceId: string, user: UserRec, body: Record<string, unknown>): RoutineRec {
    this.requireMember(workspaceId, user)
    const r: RoutineRec = {
      id: this.app.store.id(),
      workspace_id: workspaceId,
      name: '',
      prompt: '',
      bot_app_id: '',
      trigger_type: '',
      schedule_cron: '',
      schedule_preset: '',
      output_channel_id: '',
      listen_channel_id: '',
      listen_keyword: '',
      is_active: true,
      api_token: `rt_${randomToken(24)}`,
      created_by: user.id,
      created: this.app.now(),
      last_run_at: null,
    }
    this.apply(r, body, user, true)
    this.list().push(r)
    this.app.store.changed()
    return r
  }

  update(r: RoutineRec, user: UserRec, body: Record<string, unknown>): RoutineRec {
    const copy = { ...r }
    this.apply(copy, body, user, false)
    Object.assign(r, copy)
    this.app.store.changed()
    return r
  }

  remove(r: RoutineRec): void {
    const s = this.app.store.data
    s.routines = this.list().filter((x) => x.id !== r.id)
    s.routine_runs = this.runs().filter((x) => x.routine_id !== r.id)
    this.app.store.changed()
  }

  // --- runs ----------------------------------------------------------------------------------

  /** Where a run is posted: the output channel, else the agent's direct message with the author. */
  private target(r: RoutineRec): ChannelRec | undefined {
    const s = this.app.store
    const agents = agentsOf(this.app)
    const agent = agents.byId(r.bot_app_id)
    if (!agent) return undefined
    const out = r.output_channel_id ? s.channel(r.output_channel_id) : undefined
    if (out) {
      if (!out.is_archived && out.type !== 'dm') this.app.addChannelMember(out, agent.bot_user_id)
      return out
    }
    return agents.dmWith(agent, r.created_by)
  }

  /** Runs the routine now; the run is "running" until the agent's answer is final. */
  fire(r: RoutineRec, trigger: string): RoutineRunRec {
    const agents = agentsOf(this.app)
    const agent = agents.byId(r.bot_app_id)
    if (!agent) throw new ApiError(409, 'CONFLICT', 'The routine has no agent any more')
    if (agent.state !== 'running') throw new ApiError(409, 'CONFLICT', `The agent's sandbox is ${agent.state}`)
    const channel = this.target(r)
    if (!channel) throw new ApiError(409, 'CONFLICT', 'The routine has no channel to post into')
    const runner = agents.runner
    if (!runner) throw new ApiError(503, 'UNAVAILABLE', 'No agent runner')
    const run: RoutineRunRec = {
      id: this.app.store.id(),
      routine_id: r.id,
      trigger,
      status: 'running',
      message_id: null,
      channel_id: channel.id,
      started_at: this.app.now(),
      finished_at: null,
    }
    const runs = this.runs()
    runs.push(run)
    const mine = runs.filter((x) => x.routine_id === r.id)
    if (mine.length > MAX_RUNS_KEPT) this.app.store.data.routine_runs = runs.filter((x) => x !== mine[0])
    r.last_run_at = run.started_at
    this.app.store.changed()
    runner.respond(agent, channel, r.prompt, {
      metadata: { routine_id: r.id, routine_name: r.name, routine_run_id: run.id, trigger, prompt: r.prompt },
      header: `🔄 Routine: ${r.name}`,
      done: (msg, stopped) => {
        run.message_id = msg?.id ?? null
        run.status = stopped ? 'failed' : 'completed'
        run.finished_at = this.app.now()
        this.app.store.changed()
      },
    })
    return run
  }
}
