// Demo data, the same for the same seed: one main workspace with channels, people, direct messages,
// a few hundred messages with threads and reactions, and the demo agent.
import { agentsOf } from './agents.ts'
import { botsOf } from './bots.ts'
import type { App } from './app.ts'
import { seedBoards } from './boards.ts'
import type { ChannelRec, MessageRec, UserRec, WorkspaceRec } from './store.ts'
import { derivedPassword, hashPassword, iso, type Rng } from './util.ts'

// Seeded history ends here, whatever the clock says, so the same seed gives the same data.
const HISTORY_END = Date.UTC(2025, 5, 2, 16, 0, 0)

const PEOPLE: [string, string, string, string][] = [
  // email local part, display name, full name, time zone
  ['alice', 'Alice', 'Alice Archer', 'Europe/Berlin'],
  ['bob', 'Bob', 'Bob Baker', 'Europe/London'],
  ['carol', 'Carol', 'Carol Chen', 'America/New_York'],
  ['dave', 'Dave', 'Dave Diaz', 'America/Los_Angeles'],
  ['erin', 'Erin', 'Erin Evans', 'Europe/Paris'],
  ['frank', 'Frank', 'Frank Fischer', 'Asia/Tokyo'],
]

const TOPICS = [
  'the beta',
  'onboarding',
  'sync',
  'the release notes',
  'search',
  'the sidebar',
  'notifications',
  'dark mode',
  'the API',
  'huddles',
  'file uploads',
  'the board view',
]
const LINES = [
  'Has anyone looked at {t} yet?',
  'I pushed a fix for {t}, reviews welcome.',
  'Quick update: {t} is on track for Friday.',
  'Can we move the {t} discussion to Thursday?',
  'I think {t} needs another pass before we ship.',
  'Nice work on {t} 🎉',
  'Who owns {t} this sprint?',
  'Left some notes on {t} in the doc.',
  'Numbers for {t} look much better since Monday.',
  "I'm seeing a flaky test around {t}, looking into it.",
  'Heads up: {t} changes land tomorrow morning.',
  'Does {t} still need design input?',
  'Pairing on {t} this afternoon if anyone wants to join.',
  'The customer call went well, they asked about {t}.',
  "Let's keep {t} out of scope for now.",
  'I wrote up the trade-offs for {t}.',
]
const REPLIES = [
  'Agreed.',
  'On it!',
  'Thanks, looking now.',
  '+1',
  'Good call.',
  'I can take that.',
  "Let's sync after lunch.",
  'Done ✅',
  'Makes sense to me.',
  'Can you share the link?',
]
const EMOJI = ['👍', '🎉', '❤️', '😄', '👀', '🚀', '✅']
const LINKS: [string, string, string][] = [
  ['https://example.com/roadmap', 'Roadmap', 'What we are building next quarter'],
  ['https://example.com/design/sidebar', 'Sidebar redesign', 'Mock-ups and notes for the new sidebar'],
  ['https://example.org/blog/release-2-0', 'Release 2.0', 'Everything new in this release'],
]

export interface SeededAccount {
  email: string
  password: string
}

class Seeder {
  rng: Rng
  clock = HISTORY_END - 9 * 86400_000

  constructor(readonly app: App) {
    this.rng = app.store.rng
  }

  user(local: string, display: string, full: string, tz: string, bot = false): UserRec {
    const email = `${local}@zavik.test`
    const u: UserRec = {
      id: this.app.store.id(),
      email,
      display_name: display,
      full_name: full,
      avatar_url: `/avatars/${local}.svg`,
      status: bot ? 'online' : this.rng.pick(['online', 'online', 'away', 'offline']),
      custom_status: '',
      timezone: tz,
      locale: 'en',
      email_verified: true,
      is_bot: bot,
      bot_app_id: bot ? this.app.store.id() : null,
      password_hash: bot ? null : hashPassword(derivedPassword(this.app.store.data.seed, email), this.rng.code(16)),
      created: iso(HISTORY_END - 60 * 86400_000),
    }
    this.app.store.data.users.push(u)
    if (!bot) this.app.store.data.seeded_accounts.push(email)
    return u
  }

  workspace(
    name: string,
    slug: string,
    description: string,
    owner: UserRec,
    members: [UserRec, string][],
  ): WorkspaceRec {
    const ws: WorkspaceRec = {
      id: this.app.store.id(),
      name,
      slug,
      description,
      icon_url: '',
      owner: owner.id,
      created: iso(HISTORY_END - 50 * 86400_000),
    }
    this.app.store.data.workspaces.push(ws)
    for (const [u, role] of members) {
      this.app.store.data.workspace_members.push({ workspace_id: ws.id, user_id: u.id, role, joined_at: ws.created })
    }
    return ws
  }

  channel(
    ws: WorkspaceRec,
    name: string,
    type: string,
    members: UserRec[],
    extra: Partial<ChannelRec> = {},
  ): ChannelRec {
    const ch: ChannelRec = {
      id: this.app.store.id(),
      workspace_id: ws.id,
      name,
      slug: name,
      description: '',
      topic: '',
      type,
      is_default: false,
      is_archived: false,
      resources_enabled: false,
      is_meeting: false,
      created_by: members[0].id,
      created: ws.created,
      ...extra,
    }
    this.app.store.data.channels.push(ch)
    for (const u of members) {
      this.app.store.data.channel_members.push({
        id: this.app.store.id(),
        channel_id: ch.id,
        user_id: u.id,
        joined_at: ch.created,
        last_read_at: ch.created,
        is_muted: false,
        notify_settings: 'all',
        closed: false,
      })
    }
    return ch
  }

  message(ch: ChannelRec, author: UserRec, content: string, at: number, extra: Partial<MessageRec> = {}): MessageRec {
    const created = iso(at)
    const m: MessageRec = {
      ...this.app.newMessage(author, ch, { content }),
      created,
      modified: created,
      ...extra,
    }
    this.app.store.addMessage(m)
    return m
  }

  react(m: MessageRec, people: UserRec[]): void {
    const n = 1 + this.rng.int(3)
    for (let i = 0; i < n; i++) {
      const u = this.rng.pick(people)
      const emoji = this.rng.pick(EMOJI)
      if (m.reactions.some((r) => r.user_id === u.id && r.emoji === emoji)) continue
      m.reactions.push({
        id: this.app.store.id(),
        message_id: m.id,
        user_id: u.id,
        emoji,
        created: iso(Date.parse(m.created) + 60_000),
      })
    }
  }

  /** A channel's history: `count` top-level messages, some with threads, reactions and link previews. */
  history(ch: ChannelRec, people: UserRec[], count: number): void {
    let t = this.clock + this.rng.int(3600_000)
    for (let i = 0; i < count; i++) {
      t += (3 + this.rng.int(120)) * 60_000
      let content = this.rng.pick(LINES).replace('{t}', this.rng.pick(TOPICS))
      const extra: Partial<MessageRec> = {}
      if (this.rng.chance(0.04)) {
        const [url, title, description] = this.rng.pick(LINKS)
        content += ` ${url}`
        extra.link_previews = [
          {
            id: this.app.store.id(),
            url,
            title,
            description,
            image_url: '',
            site_name: new URL(url).hostname,
            fetch_status: 'success',
          },
        ]
      }
      const m = this.message(ch, this.rng.pick(people), content, t, extra)
      if (this.rng.chance(0.25)) this.react(m, people)
      if (this.rng.chance(0.15)) {
        const replies = 1 + this.rng.int(4)
        let rt = t
        for (let j = 0; j < replies; j++) {
          rt += (1 + this.rng.int(30)) * 60_000
          this.message(ch, this.rng.pick(people), this.rng.pick(REPLIES), rt, { parent_id: m.id })
          m.reply_count++
          m.latest_reply_at = iso(rt)
        }
      }
    }
    // Keep each channel's list in time order, replies included.
    const list = this.app.store.channelMessages(ch.id)
    list.sort((a, b) => (a.created < b.created ? -1 : a.created > b.created ? 1 : 0))
    // Everyone has read all but the last few messages of the channel.
    const top = list.filter((m) => !m.parent_id)
    for (const member of this.app.store.channelMembers(ch.id)) {
      const lastRead = top[top.length - 1 - this.rng.int(4)]
      if (lastRead) member.last_read_at = lastRead.created
    }
  }
}

export function seed(app: App): SeededAccount[] {
  const s = new Seeder(app)
  const people = PEOPLE.map(([local, display, full, tz]) => s.user(local, display, full, tz))
  const [alice, bob, carol, dave, erin, frank] = people
  const agent = s.user('agent', 'Ada', 'Ada (demo agent)', 'UTC', true)

  const demo = s.workspace('Zavik Demo', 'zavik-demo', 'The demo workspace of the development server', alice, [
    [alice, 'owner'],
    [bob, 'admin'],
    [carol, 'member'],
    [dave, 'member'],
    [erin, 'member'],
    [frank, 'guest'],
    [agent, 'member'],
  ])
  const everyone = [alice, bob, carol, dave, erin, frank]
  agentsOf(app).adopt(agent, demo.id, alice.id, 'The demo agent: answers questions and builds pages in its sandbox')
  const general = s.channel(demo, 'general', 'public', everyone, {
    is_default: true,
    description: 'Company-wide chatter',
    topic: 'Say hello 👋',
  })
  const random = s.channel(demo, 'random', 'public', everyone, { is_default: true, description: 'Anything goes' })
  const engineering = s.channel(demo, 'engineering', 'public', [bob, alice, carol, dave], {
    description: 'Builds, bugs and releases',
  })
  const design = s.channel(demo, 'design', 'private', [carol, alice, erin], { description: 'Design reviews' })
  const announcements = s.channel(demo, 'announcements', 'public', everyone, {
    description: 'News for everyone',
    topic: 'Read-only by convention',
  })
  s.history(general, everyone, 90)
  s.history(random, everyone, 55)
  s.history(engineering, [bob, alice, carol, dave], 70)
  s.history(design, [carol, alice, erin], 28)
  s.history(announcements, [alice, bob], 8)

  for (const pair of [
    [alice, bob],
    [alice, carol],
    [bob, carol],
    [alice, bob, dave],
  ]) {
    const dm = s.channel(demo, `dm-${app.store.rng.code(8)}`, 'dm', pair)
    s.history(dm, pair, 8 + app.store.rng.int(8))
  }
  for (const person of everyone) {
    const dm = s.channel(demo, `dm-${app.store.rng.code(8)}`, 'dm', [person, agent])
    if (person === alice) {
      const at = HISTORY_END - 3600_000
      s.message(dm, alice, 'Can you give me the numbers for this week?', at)
      const t0 = (at + 2000) / 1000
      s.message(
        dm,
        agent,
        'Here is what I found about “the numbers for this week”.\n\n```present\n' +
          JSON.stringify(
            {
              type: 'kpi',
              title: 'This week',
              metrics: [
                { label: 'Messages', value: 251, trend: 'up' },
                { label: 'Active users', value: '1,204', delta: '+8%', trend: 'up' },
              ],
            },
            null,
            2,
          ) +
          '\n```',
        at + 9000,
        {
          agent_steps: [
            {
              step: '1',
              tool: '_thinking',
              status: 'done',
              description: 'Thinking',
              started_at: t0,
              finished_at: t0 + 1,
            },
            {
              step: '2',
              tool: 'search_workspace',
              status: 'done',
              description: 'Searching the workspace',
              output: 'Found 251 messages',
              started_at: t0 + 1,
              finished_at: t0 + 4,
            },
            {
              step: '3',
              tool: 'compose_answer',
              status: 'done',
              description: 'Writing the answer',
              started_at: t0 + 4,
              finished_at: t0 + 6.5,
            },
          ],
        },
      )
      for (const m of app.store.channelMembers(dm.id)) m.last_read_at = iso(at + 9000)
    }
  }

  seedBoards(app, demo, [alice, bob, carol, dave, erin], agent, HISTORY_END)

  const side = s.workspace('Side Project', 'side-project', 'A second workspace to switch to', bob, [
    [bob, 'owner'],
    [alice, 'member'],
    [carol, 'member'],
  ])
  s.history(s.channel(side, 'general', 'public', [bob, alice, carol], { is_default: true }), [bob, alice, carol], 14)
  s.history(s.channel(side, 'ideas', 'public', [bob, alice]), [bob, alice], 10)

  // A workspace bot in #random, made last so that the rest of the seeded data stays as it was.
  // Its stamps come from the seeded history's end, not the clock, so the same seed stays the same data.
  const bots = botsOf(app)
  const clock = app.now
  app.now = () => iso(HISTORY_END)
  try {
    const helper = bots.create(demo.id, alice, {
      name: 'Helper',
      system_prompt: 'Be cheerful and friendly.',
      description: 'Answers questions when mentioned',
    })
    bots.addToChannel(helper, alice, random.id)
  } finally {
    app.now = clock
  }

  return app.store.data.seeded_accounts.map((email) => ({
    email,
    password: derivedPassword(app.store.data.seed, email),
  }))
}
