import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { FocusTracker, navigateRequest } from '../src/lib/chat/focus'
import { TYPING_MS, TypingSender, TypingTracker, typingText } from '../src/lib/chat/typing'
import { formatDuration, formatElapsed, progressOf, routineOf } from '../src/lib/chat/agent'
import {
  FREQUENT_KEY,
  SKIN_TONE_KEY,
  frequentEmojis,
  readSkinTone,
  recordEmojiUse,
  withSkinTone,
  writeSkinTone,
  twemojiName,
} from '../src/lib/chat/emoji'
import { channelNameFrom, inviteCodeFrom } from '../src/lib/chat/names'
import { memoryStore } from './helpers'

describe('focus, badge and pending navigation', () => {
  function setup() {
    const calls: string[] = []
    const went: string[] = []
    const f = new FocusTracker(
      {
        SetWindowFocused: async (v) => void calls.push(`focused:${v}`),
        SetBadgeCount: async (n) => void calls.push(`badge:${n}`),
      },
      (to) => went.push(to.channel_id),
    )
    return { f, calls, went }
  }
  const nav = (id: string) => ({ channel_id: id, channel_name: 'general', is_dm: false, sender_name: 'Bob' })

  it('reports the focus at start, on focus and on blur; focus resets the badge', () => {
    const { f, calls } = setup()
    f.start(false)
    f.countMessage()
    f.countMessage()
    f.focus()
    f.blur()
    expect(calls).toEqual(['focused:false', 'badge:1', 'badge:2', 'focused:true', 'badge:0', 'focused:false'])
  })

  it('keeps counting while focused until the next focus event', () => {
    const { f, calls } = setup()
    f.start(true)
    f.countMessage()
    f.countMessage()
    expect(calls.slice(-1)).toEqual(['badge:2'])
  })

  it('goes at once with the focus, else keeps the newest request for the next focus', () => {
    const { f, went } = setup()
    f.start(false)
    f.request(nav('c1'))
    f.request(nav('c2'))
    expect(went).toEqual([])
    f.focus()
    expect(went).toEqual(['c2'])
    f.focus() // nothing pending any more
    expect(went).toEqual(['c2'])
    f.request(nav('c3'))
    expect(went).toEqual(['c2', 'c3'])
  })

  it('ignores a request without a channel and reads is_dm only as a true boolean', () => {
    expect(navigateRequest({ channel_name: 'x' })).toBeNull()
    expect(navigateRequest(null)).toBeNull()
    expect(navigateRequest({ channel_id: 'd', is_dm: 'true' })).toEqual({
      channel_id: 'd',
      channel_name: '',
      is_dm: false,
      sender_name: '',
    })
  })

  it('survives a host that rejects the calls', async () => {
    const warn = vi.fn()
    const f = new FocusTracker(
      { SetWindowFocused: () => Promise.reject(new Error('no')), SetBadgeCount: () => Promise.reject(new Error('no')) },
      () => {},
      warn,
    )
    f.start(true)
    f.countMessage()
    await Promise.resolve()
    await Promise.resolve()
    expect(warn).toHaveBeenCalledTimes(2)
    expect(f.badge).toBe(1)
  })
})

describe('typing indicators', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('shows a user for 4 s after the last "typing"', () => {
    const seen: string[][] = []
    const t = new TypingTracker((l) => seen.push(l.map((x) => x.name)))
    t.typing('u1', 'Bob')
    vi.advanceTimersByTime(3000)
    t.typing('u1', 'Bob') // again within 4 s: the timer starts over
    vi.advanceTimersByTime(3999)
    expect(t.list()).toHaveLength(1)
    vi.advanceTimersByTime(1)
    expect(t.list()).toHaveLength(0)
    expect(seen).toEqual([['Bob'], []])
    expect(TYPING_MS).toBe(4000)
  })

  it('removes a user at once on "stop_typing" and lists several', () => {
    const t = new TypingTracker(() => {})
    t.typing('u1', 'Bob')
    t.typing('u2', 'Carol')
    expect(typingText(t.list())).toBe('Bob and Carol are typing…')
    t.stop('u1')
    expect(typingText(t.list())).toBe('Carol is typing…')
    t.typing('u3', 'Dave')
    t.typing('u4', 'Erin')
    expect(typingText(t.list())).toBe('Several people are typing…')
    t.clear()
    expect(typingText(t.list())).toBe('')
  })

  it('the composer announces typing once, repeats it at most every 3 s, and stops after 5 s idle', () => {
    let now = 0
    const sent: string[] = []
    const s = new TypingSender(
      (e) => sent.push(e),
      () => now,
    )
    s.input('h')
    now = 1000
    s.input('he')
    now = 3500
    s.input('hel')
    expect(sent).toEqual(['typing', 'typing'])
    vi.advanceTimersByTime(5000)
    expect(sent).toEqual(['typing', 'typing', 'stop_typing'])
    s.input('x')
    s.input('') // emptied
    expect(sent.slice(-2)).toEqual(['typing', 'stop_typing'])
  })
})

describe('agent progress', () => {
  it.each([
    [0.4, '<1s'],
    [1, '1s'],
    [42.9, '42s'],
    [75, '1m 15s'],
    [120, '2m'],
  ])('%s s reads %s', (s, want) => expect(formatDuration(s)).toBe(want))

  it('shows no elapsed time under a second', () => {
    expect(formatElapsed(0.5)).toBe('')
    expect(formatElapsed(61)).toBe('1m 1s')
  })

  it('treats a step list of only "_thinking" steps as no steps', () => {
    expect(progressOf({ agent_working: true, agent_steps: [{ tool: '_thinking', status: 'in_progress' }] }).kind).toBe(
      'spinner',
    )
  })

  it('offers the steps after the work only when more than one was shown', () => {
    const one = [{ tool: 'search', status: 'done' }]
    expect(progressOf({ agent_working: false, agent_steps: one }).kind).toBe('none')
    expect(progressOf({ agent_working: false, agent_steps: [...one, { tool: 'write', status: 'done' }] }).kind).toBe(
      'finished',
    )
  })

  it('lists finished steps and the running one while working', () => {
    const p = progressOf({
      agent_working: true,
      agent_steps: [
        { tool: 'a', status: 'done', description: 'one' },
        { tool: '_thinking', status: 'done' },
        { tool: 'b', status: 'in_progress', description: 'two' },
      ],
    })
    expect(p.kind).toBe('steps')
    if (p.kind === 'steps') {
      expect(p.done.map((s) => s.description)).toEqual(['one'])
      expect(p.current?.description).toBe('two')
    }
  })

  it('names a routine, with a fallback name', () => {
    expect(routineOf({ metadata: { routine_id: 'r', routine_name: 'Daily digest' } })).toEqual({ name: 'Daily digest' })
    expect(routineOf({ metadata: { routine_id: 'r' } })).toEqual({ name: 'Routine' })
    expect(routineOf({ metadata: null })).toBeNull()
  })
})

describe('emoji choices', () => {
  it('remembers the skin tone under its key, clamped to the tones that exist', () => {
    const s = memoryStore()
    expect(readSkinTone(s)).toBe(0)
    writeSkinTone(s, 3)
    expect(s.data.get(SKIN_TONE_KEY)).toBe('3')
    writeSkinTone(s, 42)
    expect(readSkinTone(s)).toBe(5)
    s.setItem(SKIN_TONE_KEY, 'junk')
    expect(readSkinTone(s)).toBe(0)
  })

  it('applies a tone after the first character, replacing one that was there', () => {
    expect(withSkinTone('👍', 2)).toBe('👍\u{1F3FC}')
    expect(withSkinTone('👍\u{1F3FF}', 1)).toBe('👍\u{1F3FB}')
    expect(withSkinTone('✌️', 4)).toBe('✌\u{1F3FE}') // the variation selector goes
    expect(withSkinTone('👍\u{1F3FC}', 0)).toBe('👍')
  })

  it('orders frequent emojis by use and survives a broken stored value', () => {
    const s = memoryStore()
    expect(frequentEmojis(s, 3)).toEqual(['👍', '❤️', '😂']) // defaults before any use
    recordEmojiUse(s, '🚀')
    recordEmojiUse(s, '🎉')
    recordEmojiUse(s, '🎉')
    expect(frequentEmojis(s, 2)).toEqual(['🎉', '🚀'])
    expect(JSON.parse(s.data.get(FREQUENT_KEY)!)).toEqual({ '🎉': 2, '🚀': 1 })
    s.setItem(FREQUENT_KEY, '{not json')
    recordEmojiUse(s, '👀')
    expect(frequentEmojis(s, 3)).toEqual(['👀', '👍', '❤️']) // used first, then the defaults
  })

  it('names Twemoji files as the image set does', () => {
    expect(twemojiName('👍')).toBe('1f44d')
    expect(twemojiName('❤️')).toBe('2764')
    expect(twemojiName('👩‍💻')).toBe('1f469-200d-1f4bb')
  })
})

describe('names and invite codes', () => {
  it.each([
    ['AbC123', 'AbC123'],
    ['  AbC123  ', 'AbC123'],
    ['https://app.zavik.test/invite/XYZ789', 'XYZ789'],
    ['http://127.0.0.1:5173/invite/XYZ789?utm=1', 'XYZ789'],
    ['https://app.zavik.test/join?code=Q1', 'Q1'],
    ['', ''],
  ])('%s -> %s', (input, want) => expect(inviteCodeFrom(input)).toBe(want))

  it('makes a channel name out of what the user typed', () => {
    expect(channelNameFrom('  #Plan Budget 2025!  ')).toBe('plan-budget-2025')
  })
})
