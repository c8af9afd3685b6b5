// The demo agent: every agent answers a top-level message in a direct message it belongs to, and a
// mention in a channel of its workspace. It posts one message marked as working and updates it as its
// steps (and, for a build, its two parallel workers) go; the run really stops when interrupted.
import { writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { agentsOf, type AgentRunner, type Agents, type RunExtra } from './agents.ts'
import type { App } from './app.ts'
import type { AgentRec, AgentStep, AgentWorker, ChannelRec, MessageRec, UserRec } from './store.ts'
import { widgetFor } from './widgetSamples.ts'

export { widgetFor }

interface PlanStep {
  tool: string
  description: string
  /** Runs when the step finishes; its text becomes the step's output. */
  finish?: () => string | void
}

/** A sequence of steps that advances one step per tick: the run's own, or one worker's. */
class Lane {
  steps: AgentStep[] = []
  next = 0
  timer: NodeJS.Timeout | null = null
  constructor(
    readonly plan: PlanStep[],
    readonly worker: AgentWorker | null,
  ) {}
}

const now = () => Date.now() / 1000
const BUILD = /\b(build|make|create)\b[\s\S]*\b(page|site|website|app|landing)\b/i
const STOP = /^\s*(?:@\S+\s+)?(stop|cancel|abort)\b[\s.!]*$/i
const CLEAR = /^\s*\/clear\b/i
// What a huddle assistant answers with a widget or a link for the share pad; anything else gets text.
const PAD_WIDGET = /\b(show|checklist|table|poll|timeline|chart|cards|quote|progress|widget)\b/i
const PAD_LINK = /\b(link|url)\b/i

class Run {
  main: Lane
  workers: Lane[] = []
  msg: MessageRec | null = null
  preview: MessageRec['preview'] = null
  stopped = false
  finished = false
  extra: RunExtra | null = null

  constructor(
    readonly agent: AgentRec | null,
    readonly user: UserRec,
    readonly channel: ChannelRec,
    plan: PlanStep[],
    readonly onMainDone: (run: Run) => void,
  ) {
    this.main = new Lane(plan, null)
  }

  workerRecs(): AgentWorker[] | null {
    return this.workers.length
      ? this.workers.map((l) => ({ ...l.worker!, steps: l.steps.map((s) => ({ ...s })) }))
      : null
  }
}

export class DemoAgent implements AgentRunner {
  private runs = new Set<Run>()
  private agents: Agents

  constructor(private app: App) {
    this.agents = agentsOf(app)
    this.agents.runner = this
    app.onMessagePosted = (msg, channel) => {
      try {
        this.onMessage(msg, channel)
      } catch (e) {
        console.error('devserver: demo agent failed:', e)
      }
    }
  }

  // --- who answers -------------------------------------------------------------------

  private onMessage(msg: MessageRec, channel: ChannelRec): void {
    if (msg.parent_id || msg.encrypted) return
    const store = this.app.store
    const author = store.user(msg.user_id)
    if (!author || author.is_bot) return
    const agents = this.answeringAgents(msg, channel)
    if (STOP.test(msg.content)) {
      // "stop" stops the work going on here: every agent's, or the named one's.
      const named = /@\S/.test(msg.content)
      for (const r of [...this.runs]) {
        if (r.channel.id !== channel.id || !r.agent || (named && !agents.some((a) => a.id === r.user.id))) continue
        this.interrupt(r.agent, channel.id, '', author)
      }
      return
    }
    if (CLEAR.test(msg.content) && channel.type === 'dm') {
      // The conversation's context starts again; the demo keeps none, so it only says so.
      for (const a of agents)
        this.later(() => this.app.postMessage(a, channel, { content: 'Context cleared.' }), channel)
      return
    }
    for (const a of agents) this.answer(a, channel, msg.content)
  }

  private later(post: () => void, channel: ChannelRec): void {
    const t = setTimeout(() => {
      this.timers.delete(t)
      if (this.app.store.channel(channel.id)) post()
    }, this.delay())
    this.timers.add(t)
  }

  /** The agent of a DM, or the agents a channel message mentions. */
  private answeringAgents(msg: MessageRec, channel: ChannelRec): UserRec[] {
    const store = this.app.store
    if (channel.type === 'dm') {
      const bots = store
        .channelMembers(channel.id)
        .map((m) => store.user(m.user_id))
        .filter((u): u is UserRec => !!u?.is_bot && !!this.agents.byUser(u.id))
      return bots.slice(0, 1)
    }
    return this.agents
      .list()
      .filter((a) => a.workspace_id === channel.workspace_id)
      .map((a) => store.user(a.bot_user_id))
      .filter((u): u is UserRec => !!u && this.app.mentions(msg.content, u) && this.app.canRead(channel, u.id))
  }

  // --- the runs --------------------------------------------------------------------------

  private delay(): number {
    return this.app.opts.agentDelayMs
  }

  private answer(agentUser: UserRec, channel: ChannelRec, question: string): void {
    const app = this.app
    const rec = this.agents.byUser(agentUser.id) ?? null
    if (rec && rec.state !== 'running') {
      const text =
        rec.state === 'suspended'
          ? 'My sandbox is suspended. Resume me to continue.'
          : rec.state === 'stopped'
            ? 'My sandbox is stopped right now. Ask me again once it is running.'
            : 'My sandbox is still starting. Ask me again in a moment.'
      const t = setTimeout(() => {
        this.timers.delete(t)
        if (app.store.channel(channel.id)) app.postMessage(agentUser, channel, { content: text })
      }, this.delay())
      this.timers.add(t)
      return
    }
    const topic = question.replace(/@\S+/g, ' ').trim().replace(/\s+/g, ' ').slice(0, 80) || 'your request'
    const run = BUILD.test(question) && rec ? this.buildRun(rec, agentUser, channel, topic) : null
    this.start(run ?? this.askRun(rec, agentUser, channel, question, topic))
  }

  private timers = new Set<NodeJS.Timeout>()

  respond(agent: AgentRec, channel: ChannelRec, prompt: string, extra: RunExtra): void {
    const user = this.app.store.user(agent.bot_user_id)
    if (!user) return extra.done(null, true)
    const topic = prompt.trim().replace(/\s+/g, ' ').slice(0, 80) || 'the routine'
    const run = this.askRun(agent, user, channel, prompt, topic)
    run.extra = extra
    this.start(run)
  }

  /** Reads, searches and answers with text and one widget. */
  private askRun(rec: AgentRec | null, user: UserRec, channel: ChannelRec, question: string, topic: string): Run {
    const app = this.app
    const words = topic
      .toLowerCase()
      .split(/\W+/)
      .filter((w) => w.length >= 4)
    const related = words.length
      ? app.store.data.messages.filter(
          (m) => m.channel_id !== channel.id && words.some((w) => m.content.toLowerCase().includes(w)),
        ).length
      : 0
    const plan: PlanStep[] = [
      { tool: '_thinking', description: 'Thinking' },
      {
        tool: 'read_messages',
        description: 'Reading the conversation',
        finish: () => `Read ${app.store.channelMessages(channel.id).length} messages`,
      },
      {
        tool: 'search_workspace',
        description: `Searching the workspace for “${topic}”`,
        finish: () => `Found ${related} related messages`,
      },
      { tool: 'compose_answer', description: 'Writing the answer' },
    ]
    return new Run(rec, user, channel, plan, (run) => {
      if (rec?.is_huddle_agent && !run.extra) return this.finish(run, this.huddleAnswer(question, topic))
      const widget = widgetFor(question, related)
      const content =
        `Here is what I found about “${topic}”: ${related} related messages across the workspace. ` +
        `I summarised them below.\n\n` +
        '```present\n' +
        JSON.stringify(widget, null, 2) +
        '\n```'
      this.finish(run, content)
    })
  }

  /** A huddle assistant's answer: plain text, with a widget or a link for the share pad when asked. */
  private huddleAnswer(question: string, topic: string): string {
    const sum = /(-?\d+(?:\.\d+)?)\s*([*x×])\s*(-?\d+(?:\.\d+)?)/.exec(question)
    if (sum) return `${sum[1]} × ${sum[3]} = ${Number(sum[1]) * Number(sum[3])}.`
    if (PAD_LINK.test(question)) {
      const link = { url: `${this.app.store.origin}/`, title: `Notes on ${topic}` }
      return `I shared a link on the share pad.\n\n\`\`\`url\n${JSON.stringify(link)}\n\`\`\``
    }
    if (PAD_WIDGET.test(question)) {
      const widget = widgetFor(question, 0)
      return `I put it on the share pad for everyone.\n\n\`\`\`sharepad\n${JSON.stringify(widget, null, 2)}\n\`\`\``
    }
    return `About “${topic}”: start from what the huddle already agreed, then pick one next step and an owner.`
  }

  /** Plans, then builds a page in its sandbox with two workers at once; the preview follows along. */
  private buildRun(rec: AgentRec, user: UserRec, channel: ChannelRec, topic: string): Run {
    const agents = this.agents
    const page = (change: (p: ReturnType<Agents['page']>) => void) => {
      agents.changePage(rec, change)
      this.writePage(rec)
    }
    const plan: PlanStep[] = [
      { tool: '_thinking', description: 'Thinking' },
      {
        tool: 'plan',
        description: 'Planning the page',
        finish: () => {
          page((p) => {
            p.title = topic.replace(/^(build|make|create)\s+(me\s+)?(a|an|the)?\s*/i, '') || 'A new page'
            p.sections = []
            p.building = true
          })
          return 'Two parts at once: the layout and the content'
        },
      },
    ]
    const run = new Run(rec, user, channel, plan, (r) => this.startWorkers(r))
    const layout: PlanStep[] = [
      { tool: 'write_file', description: 'Scaffolding index.html', finish: () => 'Wrote index.html (1 file)' },
      {
        tool: 'write_file',
        description: 'Adding the header and navigation',
        finish: () => (page((p) => p.sections.unshift('Home · Features · Contact')), 'Header with three links'),
      },
      { tool: 'run_command', description: 'Installing the page tools', finish: () => 'npm install: 12 packages' },
      {
        tool: 'run_command',
        description: 'Styling the layout',
        finish: () => (
          page((p) => p.sections.push('Layout: one column on phones, two on wide screens')),
          'npm run build: ok'
        ),
      },
    ]
    const content: PlanStep[] = [
      {
        tool: 'write_file',
        description: 'Writing the introduction',
        finish: () => (page((p) => p.sections.push(`Welcome to ${p.title}.`)), 'Intro paragraph'),
      },
      {
        tool: 'write_file',
        description: 'Listing the features',
        finish: () => (page((p) => p.sections.push('Fast · Friendly · Free to try')), 'Three features'),
      },
      {
        tool: 'write_file',
        description: 'Adding a contact form',
        finish: () => (page((p) => p.sections.push('Contact us: name, e-mail, message')), 'Form with three fields'),
      },
      { tool: 'read_file', description: 'Proofreading the text', finish: () => 'No typos found' },
    ]
    ;(run as Run & { workerPlans: PlanStep[][] }).workerPlans = [layout, content]
    return run
  }

  private writePage(rec: AgentRec): void {
    if (!this.agents.byId(rec.id)) return
    const p = this.agents.page(rec)
    const esc = (s: string) => s.replace(/[&<>]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;' })[c]!)
    const html = `<!doctype html>\n<title>${esc(p.title)}</title>\n${p.sections.map((s) => `<section>${esc(s)}</section>`).join('\n')}\n`
    try {
      writeFileSync(join(this.agents.workdir(rec), 'index.html'), html)
    } catch (e) {
      console.error('devserver: sandbox file write failed:', e)
    }
  }

  private start(run: Run): void {
    this.runs.add(run)
    this.tick(run, run.main)
  }

  private schedule(run: Run, lane: Lane, ms = this.delay()): void {
    lane.timer = setTimeout(() => {
      lane.timer = null
      try {
        this.tick(run, lane)
      } catch (e) {
        console.error('devserver: demo agent failed:', e)
      }
    }, ms)
  }

  /** Finishes the lane's current step and begins its next; a lane without a next step is done. */
  private tick(run: Run, lane: Lane): void {
    if (run.stopped || run.finished) return
    if (run.msg && !this.app.store.message(run.msg.id)) return this.drop(run)
    const cur = lane.steps[lane.steps.length - 1]
    if (cur && cur.status === 'in_progress') {
      cur.status = 'done'
      cur.finished_at = now()
      const out = lane.plan[lane.next - 1]?.finish?.()
      if (out) cur.output = out
    }
    const step = lane.plan[lane.next]
    if (step) {
      lane.next++
      lane.steps.push({
        step: String(lane.steps.length + 1),
        tool: step.tool,
        status: 'in_progress',
        description: step.description,
        started_at: now(),
      })
    }
    if (!run.msg) {
      run.msg = this.app.postMessage(run.user, run.channel, {
        content: run.extra ? run.extra.header : '',
        metadata: run.extra?.metadata ?? null,
        agent_working: true,
        agent_steps: run.main.steps.map((s) => ({ ...s })),
      })
    } else if (step || lane.worker) this.update(run)
    if (step) return this.schedule(run, lane)
    if (lane.worker) {
      lane.worker.status = 'completed'
      lane.worker.finished_at = now()
      this.update(run)
      return this.afterWorkers(run)
    }
    run.onMainDone(run)
  }

  private startWorkers(run: Run): void {
    const plans = (run as Run & { workerPlans?: PlanStep[][] }).workerPlans ?? []
    const rec = run.agent!
    run.preview = { url: this.agents.previewUrl(rec), active: true, sandbox_id: rec.sandbox_id }
    const t = now()
    run.workers = plans.map((p) => {
      const id = `w-${this.app.store.rng.code(8)}`
      return new Lane(p, { worker_id: id, status: 'running', steps: [], started_at: t })
    })
    run.workers.forEach((w, i) => {
      w.steps = []
      this.tick(run, w)
      if (i > 0 && w.timer) {
        // Staggered, so the two workers visibly move on their own.
        clearTimeout(w.timer)
        this.schedule(run, w, Math.round(this.delay() * 1.5))
      }
    })
  }

  /** Once no worker runs any more, the run ends: a summary, or a stop when a worker was cancelled. */
  private afterWorkers(run: Run): void {
    if (run.workers.some((w) => w.worker!.status === 'running')) return
    const rec = run.agent!
    this.agents.changePage(rec, (p) => (p.building = false))
    const cancelled = run.workers.filter((w) => w.worker!.status === 'cancelled').length
    const total = run.workers.length
    const content = cancelled
      ? `Stopped ${cancelled} of ${total} tasks; the preview shows what was built before that.`
      : `I built the page in my sandbox with ${total} tasks at once. It is live in the preview.`
    this.finish(run, content)
  }

  private update(run: Run, change: Partial<MessageRec> = {}): void {
    if (!run.msg || !this.app.store.message(run.msg.id)) return
    this.app.updateMessage(run.msg, {
      agent_steps: run.main.steps.map((s) => ({ ...s })),
      agent_workers: run.workerRecs(),
      preview: run.preview ? { ...run.preview } : null,
      ...change,
    })
  }

  private finish(run: Run, content: string): void {
    if (run.finished) return
    run.finished = true
    const text = run.extra ? `${run.extra.header}\n\n${content}` : content
    this.update(run, { content: text, agent_working: false })
    this.drop(run)
  }

  private drop(run: Run): void {
    for (const l of [run.main, ...run.workers]) if (l.timer) clearTimeout(l.timer)
    this.runs.delete(run)
    const extra = run.extra
    run.extra = null
    extra?.done(run.msg, run.stopped || !run.finished)
  }

  private cancelLane(lane: Lane): void {
    if (lane.timer) clearTimeout(lane.timer)
    lane.timer = null
    const t = now()
    for (const s of lane.steps) {
      if (s.status !== 'in_progress') continue
      s.status = 'cancelled'
      s.finished_at = t
    }
    if (lane.worker && lane.worker.status === 'running') {
      lane.worker.status = 'cancelled'
      lane.worker.finished_at = t
    }
  }

  private stopRun(run: Run, text: string): void {
    run.stopped = true
    for (const l of [run.main, ...run.workers]) this.cancelLane(l)
    if (run.agent) this.agents.changePage(run.agent, (p) => (p.building = false))
    if (!run.msg) return this.drop(run)
    const done = [run.main, ...run.workers]
      .flatMap((l) => l.steps)
      .filter((s) => s.status === 'done' && s.tool !== '_thinking')
    this.finish(run, `${text} ${done.length === 1 ? '1 step was' : `${done.length} steps were`} done before that.`)
  }

  // --- stopping (the interrupt binding, a "stop" message, and the life cycle) ---------------

  interrupt(agent: AgentRec, channelId: string, workerId: string, by: UserRec | null): boolean {
    const runs = [...this.runs].filter((r) => r.agent?.id === agent.id && r.channel.id === channelId)
    const who = by ? ` by ${by.display_name}` : ''
    if (!workerId) {
      for (const r of runs) this.stopRun(r, `Stopped${who}.`)
      return runs.length > 0
    }
    for (const r of runs) {
      const lane = r.workers.find((w) => w.worker!.worker_id === workerId)
      if (!lane || lane.worker!.status !== 'running') continue
      this.cancelLane(lane)
      this.update(r)
      this.afterWorkers(r)
      return true
    }
    return false
  }

  stopAll(agent: AgentRec, reason: string): void {
    for (const r of [...this.runs]) if (r.agent?.id === agent.id) this.stopRun(r, reason)
  }

  close(): void {
    for (const r of [...this.runs]) this.drop(r)
    for (const t of this.timers) clearTimeout(t)
    this.timers.clear()
  }
}
