import { describe, expect, it } from 'vitest'
import {
  ADJECTIVES,
  AGENT_COLORS,
  ANIMALS,
  agentColor,
  assistantName,
  botsOf,
  findBot,
  loadRecord,
  localId,
  olderKey,
  pageMessages,
  parseClear,
  pickAnswer,
  recordOfCreated,
  routeMention,
  saveRecord,
  storageKey,
  upsertEntry,
  type BotMember,
  type DMMessage,
  type PanelEntry,
} from '../src/lib/huddle/assistant'
import { memoryStore } from './helpers'

const rec = (id: string) => ({ user_id: id, bot_app_id: `app-${id}`, display_name: `Huddle · ${id}`, avatar_url: '' })

describe('remembered record', () => {
  it('is kept per workspace, user and channel: two users or two channels get their own', () => {
    const s = memoryStore()
    saveRecord(s, 'w1', 'alice', 'c1', rec('a1'))
    saveRecord(s, 'w1', 'bob', 'c1', rec('b1'))
    saveRecord(s, 'w1', 'alice', 'c2', rec('a2'))
    expect(storageKey('w1', 'alice', 'c1')).toBe('huddle_agent_w1_alice_c1')
    expect(loadRecord(s, 'w1', 'alice', 'c1')?.user_id).toBe('a1')
    expect(loadRecord(s, 'w1', 'bob', 'c1')?.user_id).toBe('b1')
    expect(loadRecord(s, 'w1', 'alice', 'c2')?.user_id).toBe('a2')
    expect(loadRecord(s, 'w1', 'carol', 'c1')).toBeNull()
  })

  it('moves a record under the older key once, to the first channel that asks', () => {
    const s = memoryStore({ [olderKey('w1', 'alice')]: JSON.stringify(rec('old')) })
    expect(loadRecord(s, 'w1', 'alice', 'c1')?.user_id).toBe('old')
    expect(s.data.has('huddle_agent_w1_alice')).toBe(false)
    expect(JSON.parse(s.data.get('huddle_agent_w1_alice_c1')!).user_id).toBe('old')
    expect(loadRecord(s, 'w1', 'alice', 'c2')).toBeNull()
  })

  it.each([['not json'], ['{"bot_app_id":"x"}'], ['[1]'], ['{"user_id":""}']])('ignores a broken record %s', (text) => {
    const s = memoryStore({ huddle_agent_w_u_c: text })
    expect(loadRecord(s, 'w', 'u', 'c')).toBeNull()
  })

  it('reads the CreateAgent reply', () => {
    expect(recordOfCreated({ id: 'b1', bot_user_id: 'u1', name: 'Huddle · Keen Owl', avatar_url: '/a.png' })).toEqual({
      user_id: 'u1',
      bot_app_id: 'b1',
      display_name: 'Huddle · Keen Owl',
      avatar_url: '/a.png',
    })
    expect(recordOfCreated({ id: 'b1' })).toBeNull()
    expect(recordOfCreated(null)).toBeNull()
  })
})

describe('name, colour and ids', () => {
  it('draws the name from the two lists, ends included', () => {
    expect(assistantName(() => 0)).toBe('Huddle · Swift Falcon')
    expect(assistantName(() => 0.9999)).toBe('Huddle · Cool Robin')
    let i = 0
    const seq = [0.35, 0.55]
    expect(assistantName(() => seq[i++])).toBe(`Huddle · ${ADJECTIVES[3]} ${ANIMALS[5]}`)
  })

  it('gives one of the ten colours, the same for the same name', () => {
    const names = ADJECTIVES.flatMap((a) => ANIMALS.map((b) => `Huddle · ${a} ${b}`))
    const used = new Set(names.map(agentColor))
    for (const c of used) expect(AGENT_COLORS).toContain(c)
    expect(used.size).toBeGreaterThan(5)
    expect(agentColor('Helper')).toBe(agentColor('Helper'))
  })

  it('makes local ids of time and six base-36 characters', () => {
    expect(localId(1700000000000, () => 0.5)).toBe('msg-1700000000000-iiiiii')
    expect(localId()).toMatch(/^msg-\d+-[0-9a-z]{6}$/)
  })
})

describe('routing by "@"', () => {
  const bots: BotMember[] = [
    { userId: 'u-nova', displayName: 'Nova', botAppId: 'a1' },
    { userId: 'u-prime', displayName: 'Nova Prime', botAppId: 'a2' },
    { userId: 'u-helper', displayName: 'Helper', botAppId: 'a3' },
    { userId: 'u-me-bot', displayName: 'Huddle · Keen Owl', botAppId: 'a4' },
  ]
  it.each([
    ['@Nova Prime what now', 'u-prime', 'what now'],
    ['@nova prime what now', 'u-prime', 'what now'],
    ['@NOVA PRIME', 'u-prime', '@NOVA PRIME'],
    ['ask @Nova about it', 'u-nova', 'ask about it'],
    ['@nova, hi', 'u-nova', ', hi'],
    ['@Helper what is 6*7', 'u-helper', 'what is 6*7'],
    ['  @helper  ', 'u-helper', '@helper'],
  ])('%s goes to %s as "%s"', (line, to, text) => {
    const r = routeMention(line, bots, ['u-me', 'u-me-bot'])
    expect(r?.bot.userId).toBe(to)
    expect(r?.text).toBe(text)
  })

  it.each([['no mention here'], ['@Novak hello'], ['@Huddle · Keen Owl hi'], ['mail me at x@nova']])(
    '%s stays with the assistant',
    (line) => {
      expect(routeMention(line, bots, ['u-me', 'u-me-bot'])?.bot.userId).not.toBe('u-me-bot')
      if (!line.includes('x@nova')) expect(routeMention(line, bots, ['u-me', 'u-me-bot'])).toBeNull()
    },
  )

  it('reads the bots among the members', () => {
    expect(
      botsOf([
        { user_id: 'u1', display_name: 'Ann' },
        { user_id: 'u2', display_name: 'Helper', is_bot: true, bot_app_id: 'b2' },
        { is_bot: true },
        'x',
      ]),
    ).toEqual([{ userId: 'u2', displayName: 'Helper', botAppId: 'b2' }])
    expect(botsOf(null)).toEqual([])
  })
})

describe('"/clear"', () => {
  it.each([
    ['/clear', ''],
    ['  /clear  ', ''],
    ['/clear @Helper', 'Helper'],
    ['/clear Helper', 'Helper'],
    ['/clear @Nova Prime', 'Nova Prime'],
  ])('%s clears "%s"', (line, target) => {
    expect(parseClear(line)).toEqual({ target })
  })
  it.each([['clear'], ['please /clear'], ['hello']])('%s is no command', (line) => {
    expect(parseClear(line)).toBeNull()
  })
  it('finds the agent to clear by name in any case, never the user', () => {
    const bots = [
      { userId: 'u-h', displayName: 'Helper', botAppId: '' },
      { userId: 'u-me', displayName: 'Me', botAppId: '' },
    ]
    expect(findBot('helper', bots)?.userId).toBe('u-h')
    expect(findBot('Me', bots, ['u-me'])).toBeNull()
    expect(findBot('Help', bots)).toBeNull()
  })
})

describe('the poll’s pick', () => {
  const m = (id: string, user: string, sec: number, content = 'x', working = false): DMMessage => ({
    id,
    user_id: user,
    content,
    agent_working: working,
    created: new Date(Date.UTC(2026, 0, 1, 0, 0, sec)).toISOString(),
  })
  const sent = m('s', 'me', 10)
  it.each<[string, DMMessage[], string | null]>([
    ['the answer after the sent one', [m('a', 'bot', 12, 'hi'), sent], 'a'],
    ['not an older answer', [sent, m('old', 'bot', 5)], null],
    ['not a working one', [m('w', 'bot', 11, 'busy', true), sent], null],
    ['not an empty one', [m('e', 'bot', 11, '   '), sent], null],
    ['not another user’s', [m('o', 'carol', 11), sent], null],
    ['the first of two answers', [m('b', 'bot', 14), m('a', 'bot', 12), sent], 'a'],
  ])('%s', (_, page, want) => {
    expect(pickAnswer(page, 's', sent.created, 'bot')?.id ?? null).toBe(want)
  })

  it('uses the sent time when the sent message left the page', () => {
    expect(pickAnswer([m('a', 'bot', 12), m('old', 'bot', 3)], 's', sent.created, 'bot')?.id).toBe('a')
    expect(pickAnswer([m('a', 'bot', 12)], 's', '', 'bot')).toBeNull()
  })

  it('reads the page in its envelopes', () => {
    const list = [{ id: 'a', user_id: 'u', content: 'c', created: '' }, { nope: 1 }]
    expect(pageMessages(list).map((x) => x.id)).toEqual(['a'])
    expect(pageMessages({ data: { messages: list } }).map((x) => x.id)).toEqual(['a'])
    expect(pageMessages({ success: true, data: list }).map((x) => x.id)).toEqual(['a'])
    expect(pageMessages('junk')).toEqual([])
  })
})

describe('panel entries', () => {
  const e = (id: string, content: string, isWorking = false): PanelEntry => ({
    id,
    role: 'assistant',
    content,
    timestamp: 0,
    agentName: 'A',
    agentColor: '',
    isWorking,
    metadata: null,
  })
  it('replaces the working entry with the answer of the same id, and shows an answer seen twice once', () => {
    let list = upsertEntry([], e('m1', 'Working…', true))
    list = upsertEntry(list, e('m1', 'Done'))
    list = upsertEntry(list, e('m1', 'Done'))
    expect(list).toEqual([e('m1', 'Done')])
  })
})
