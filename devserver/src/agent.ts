// The demo agent: answers every top-level message in a direct message it belongs to. It posts one
// message marked as working, updates its steps as it goes, and ends with a text and one widget block.
import type { App } from './app.ts'
import type { AgentStep, ChannelRec, MessageRec, UserRec } from './store.ts'

type Widget = Record<string, unknown>

/** Picks the widget by a word of the question, so a demo can show each kind on purpose. */
export function widgetFor(question: string, related: number): Widget {
  const q = question.toLowerCase()
  if (/\b(table|compare|comparison)\b/.test(q)) {
    return {
      type: 'table',
      title: 'Comparison',
      columns: ['Option', 'Effort', 'Impact'],
      rows: [
        ['Ship the beta', 'Medium', 'High'],
        ['Polish onboarding', 'Low', 'Medium'],
        ['Rewrite sync', 'High', 'High'],
      ],
    }
  }
  if (/\b(poll|vote)\b/.test(q)) {
    return {
      type: 'poll',
      title: 'Quick poll',
      question: 'When should we hold the retro?',
      options: [
        { label: 'Thursday', votes: 3 },
        { label: 'Friday', votes: 5 },
        { label: 'Next Monday', votes: 1 },
      ],
    }
  }
  if (/\b(kpi|metrics?|numbers?|stats?)\b/.test(q)) {
    return {
      type: 'kpi',
      title: 'This week',
      metrics: [
        { label: 'Related messages', value: related, trend: 'up' },
        { label: 'Active users', value: '1,204', delta: '+8%', trend: 'up' },
        { label: 'Median reply', value: '4.2', unit: 'min', delta: '-12%', trend: 'down' },
      ],
    }
  }
  if (/\b(plan|timeline|schedule|roadmap)\b/.test(q)) {
    return {
      type: 'timeline',
      title: 'Plan',
      events: [
        { label: 'Scope agreed', time: 'Mon', status: 'done' },
        { label: 'First build', time: 'Wed', status: 'active', description: 'Behind a flag' },
        { label: 'Release', time: 'Fri', status: 'pending' },
      ],
    }
  }
  return {
    type: 'checklist',
    title: 'Next steps',
    items: [
      { label: 'Read the related threads', checked: true },
      { label: 'Summarise the open questions', checked: true },
      { label: 'Agree on an owner', checked: false },
    ],
  }
}

export class DemoAgent {
  private timers = new Set<NodeJS.Timeout>()

  constructor(private app: App) {
    app.onMessagePosted = (msg, channel) => this.onMessage(msg, channel)
  }

  private onMessage(msg: MessageRec, channel: ChannelRec): void {
    if (channel.type !== 'dm' || msg.parent_id || msg.encrypted) return
    const store = this.app.store
    if (store.user(msg.user_id)?.is_bot) return
    const agent = store
      .channelMembers(channel.id)
      .map((m) => store.user(m.user_id))
      .find((u) => u?.is_bot)
    if (agent) this.answer(agent, channel, msg.content)
  }

  private later(fn: () => void): void {
    const t = setTimeout(() => {
      this.timers.delete(t)
      try {
        fn()
      } catch (e) {
        console.error('devserver: demo agent failed:', e)
      }
    }, this.app.opts.agentDelayMs)
    this.timers.add(t)
  }

  private answer(agent: UserRec, channel: ChannelRec, question: string): void {
    const app = this.app
    const topic = question.trim().replace(/\s+/g, ' ').slice(0, 80)
    const now = () => Date.now() / 1000
    const steps: AgentStep[] = []
    let msg: MessageRec | null = null

    const begin = (step: string, tool: string, description: string) =>
      steps.push({ step, tool, status: 'in_progress', description, started_at: now() })
    const finish = (output?: string) => {
      const s = steps[steps.length - 1]
      s.status = 'done'
      s.finished_at = now()
      if (output) s.output = output
    }
    const update = (change: Partial<MessageRec> = {}) => {
      if (!msg || !app.store.message(msg.id)) return false
      app.updateMessage(msg, { agent_steps: steps.map((s) => ({ ...s })), ...change })
      return true
    }

    const words = topic
      .toLowerCase()
      .split(/\W+/)
      .filter((w) => w.length >= 4)
    const related = words.length
      ? app.store.data.messages.filter(
          (m) => m.channel_id !== channel.id && words.some((w) => m.content.toLowerCase().includes(w)),
        ).length
      : 0

    this.later(() => {
      begin('1', '_thinking', 'Thinking')
      msg = app.postMessage(agent, channel, {
        content: '',
        agent_working: true,
        agent_steps: steps.map((s) => ({ ...s })),
      })
      this.later(() => {
        finish()
        begin('2', 'read_messages', 'Reading the conversation')
        if (!update()) return
        this.later(() => {
          finish(`Read ${app.store.channelMessages(channel.id).length} messages`)
          begin('3', 'search_workspace', `Searching the workspace for “${topic}”`)
          if (!update()) return
          this.later(() => {
            finish(`Found ${related} related messages`)
            begin('4', 'compose_answer', 'Writing the answer')
            if (!update()) return
            this.later(() => {
              finish()
              const widget = widgetFor(question, related)
              const content =
                `Here is what I found about “${topic}”: ${related} related messages across the workspace. ` +
                `I summarised them below.\n\n` +
                '```present\n' +
                JSON.stringify(widget, null, 2) +
                '\n```'
              update({ content, agent_working: false })
            })
          })
        })
      })
    })
  }

  close(): void {
    for (const t of this.timers) clearTimeout(t)
    this.timers.clear()
  }
}
