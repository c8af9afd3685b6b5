import { describe, expect, it } from 'vitest'
import {
  MAX_FLOATING,
  applyData,
  artifactOf,
  emptyData,
  stateSync,
  widgetsToKeep,
  type DataMessage,
  type HuddleData,
  type PadWidget,
  type Self,
} from '../src/lib/huddle/dataMessages'
import type { PollWidget } from '../src/lib/widgets'

const me: Self = {
  identity: 'u-me:dev-a',
  userId: 'u-me',
  displayName: 'Me',
  deviceId: 'dev-a',
  now: 1_000_000,
  random: () => 0.5,
  reactionSounds: true,
}

const poll = (id = 'p1', extra: Partial<PollWidget> = {}): PadWidget => ({
  id,
  widget: {
    type: 'poll',
    question: 'Lunch?',
    options: [
      { label: 'Pizza', votes: 0 },
      { label: 'Soup', votes: 0 },
    ],
    mode: 'choice',
    textResponses: [],
    ...extra,
  },
  agentId: 'u-bot',
  agentName: 'Bot',
  likes: {},
})

function withPad(pad: Partial<HuddleData['pad']>): HuddleData {
  const d = emptyData()
  return { ...d, pad: { ...d.pad, active: true, ...pad } }
}

function apply(d: HuddleData, m: DataMessage | string, from = 'u-other:dev-x', self: Self = me) {
  return applyData(d, typeof m === 'string' ? m : JSON.stringify(m), from, self)
}

const content = (url: string, contentType = 'link') => ({
  contentType,
  url,
  title: url,
  sender: { id: 'u-other', displayName: 'Other' },
})

// Every kind of message, the state it starts from and what must hold afterwards.
const kinds: {
  name: string
  from?: HuddleData
  msg: DataMessage
  check: (d: HuddleData, effects: unknown[]) => void
}[] = [
  {
    name: 'sharepad activate opens an empty pad in its mode',
    from: withPad({ widgets: [poll()], content: content('https://a.example') }),
    msg: { type: 'sharepad', action: 'activate', mode: 'moderated', adminId: 'u-adm', adminName: 'Ada' },
    check: (d) =>
      expect(d.pad).toMatchObject({ active: true, mode: 'moderated', adminId: 'u-adm', content: null, widgets: [] }),
  },
  {
    name: 'sharepad deactivate drops content and queue',
    from: withPad({ content: content('x'), queue: [{ id: 's', content: content('y') }] }),
    msg: { type: 'sharepad', action: 'deactivate' },
    check: (d) => expect(d.pad).toMatchObject({ active: false, content: null, queue: [], widgets: [] }),
  },
  {
    name: 'sharepad show opens a closed pad; audio starts a stopped shared player controlled by the sender',
    msg: { type: 'sharepad', action: 'show', content: content('https://m.example/a.OGG?x=1') },
    check: (d) => {
      expect(d.pad.active).toBe(true)
      expect(d.pad.playback).toMatchObject({ playing: false, currentTime: 0, volume: 0.8, controllerId: 'u-other' })
    },
  },
  {
    name: 'sharepad show of a page keeps no player',
    msg: { type: 'sharepad', action: 'show', content: content('https://m.example/mp3-notes.html') },
    check: (d) => expect(d.pad.playback).toBeNull(),
  },
  {
    name: 'sharepad clear removes the content',
    from: withPad({ content: content('x') }),
    msg: { type: 'sharepad', action: 'clear' },
    check: (d) => expect(d.pad.content).toBeNull(),
  },
  {
    name: 'sharepad submit is queued on the administrator page',
    from: withPad({ mode: 'moderated', adminId: 'u-me' }),
    msg: { type: 'sharepad', action: 'submit', submission: { id: 's1', content: content('x') } },
    check: (d) => expect(d.pad.queue.map((q) => q.id)).toEqual(['s1']),
  },
  {
    name: 'sharepad submit is not queued elsewhere',
    from: withPad({ mode: 'moderated', adminId: 'u-adm' }),
    msg: { type: 'sharepad', action: 'submit', submission: { id: 's1', content: content('x') } },
    check: (d) => expect(d.pad.queue).toEqual([]),
  },
  {
    name: 'sharepad queue-reject tells the submitter',
    msg: { type: 'sharepad', action: 'queue-reject', submissionId: 's9' },
    check: (d) => expect(d.pad.declined).toEqual(['s9']),
  },
  {
    name: 'sharepad playback takes over the player state',
    msg: { type: 'sharepad', action: 'playback', state: { playing: true, currentTime: 12, controllerId: 'u-o' } },
    check: (d) => expect(d.pad.playback).toMatchObject({ playing: true, currentTime: 12, controllerId: 'u-o' }),
  },
  {
    name: 'sharepad widget-add replaces a widget with the same id',
    from: withPad({ widgets: [poll('w1'), poll('w2')] }),
    msg: {
      type: 'sharepad',
      action: 'widget-add',
      widget: { id: 'w1', widget: { type: 'quote', text: 'Hi' }, agentId: 'a', agentName: 'Agent' },
    },
    check: (d) => {
      expect(d.pad.widgets.map((w) => [w.id, w.widget.type])).toEqual([
        ['w1', 'quote'],
        ['w2', 'poll'],
      ])
    },
  },
  {
    name: 'sharepad widget-remove',
    from: withPad({ widgets: [poll('w1'), poll('w2')] }),
    msg: { type: 'sharepad', action: 'widget-remove', widgetId: 'w1' },
    check: (d) => expect(d.pad.widgets.map((w) => w.id)).toEqual(['w2']),
  },
  {
    name: 'sharepad widget-clear',
    from: withPad({ widgets: [poll('w1')] }),
    msg: { type: 'sharepad', action: 'widget-clear' },
    check: (d) => expect(d.pad.widgets).toEqual([]),
  },
  {
    name: 'sharepad widget-like adds, then a withdrawn like goes',
    from: withPad({ widgets: [{ ...poll('w1'), likes: { 'u-b': 'B' } }] }),
    msg: { type: 'sharepad', action: 'widget-like', widgetId: 'w1', userId: 'u-b', liked: false, displayName: 'B' },
    check: (d) => expect(d.pad.widgets[0].likes).toEqual({}),
  },
  {
    name: 'sharepad poll-vote counts and names the voter',
    from: withPad({ widgets: [poll('p1')] }),
    msg: {
      type: 'sharepad',
      action: 'poll-vote',
      pollId: 'p1',
      optionIndex: 1,
      voter: { id: 'u-b', displayName: 'Bea' },
    },
    check: (d) =>
      expect((d.pad.widgets[0].widget as PollWidget).options[1]).toMatchObject({ votes: 1, voters: ['Bea'] }),
  },
  {
    name: 'sharepad anonymous poll-vote counts without the voter',
    from: withPad({ widgets: [poll('p1')] }),
    msg: {
      type: 'sharepad',
      action: 'poll-vote',
      pollId: 'p1',
      optionIndex: 0,
      voter: { id: 'u-b', displayName: 'Bea' },
      anonymous: true,
    },
    check: (d) => expect((d.pad.widgets[0].widget as PollWidget).options[0]).toMatchObject({ votes: 1, voters: [] }),
  },
  {
    name: 'sharepad poll-text-response is cut to 500 characters',
    from: withPad({ widgets: [poll('p1', { mode: 'open-text', options: [] })] }),
    msg: {
      type: 'sharepad',
      action: 'poll-text-response',
      pollId: 'p1',
      response: { id: 'r1', text: 'x'.repeat(600), voter: { userId: 'u-b', displayName: 'Bea' }, createdAt: 'now' },
    },
    check: (d) => expect((d.pad.widgets[0].widget as PollWidget).textResponses[0].text).toHaveLength(500),
  },
  {
    name: 'sharepad request-sync is answered by the administrator to the asking page alone',
    from: withPad({ adminId: 'u-me', widgets: [poll('p1')] }),
    msg: { type: 'sharepad', action: 'request-sync' },
    check: (_d, effects) =>
      expect(effects).toEqual([
        { kind: 'send', message: expect.objectContaining({ action: 'state-sync' }), to: ['u-other:dev-x'] },
      ]),
  },
  {
    name: 'sharepad state-sync takes over the whole pad',
    msg: stateSync({
      ...withPad({ mode: 'moderated', adminId: 'u-adm', adminName: 'Ada', widgets: [poll('p1')] }).pad,
      content: content('https://a.example'),
    }),
    check: (d) => {
      expect(d.pad).toMatchObject({ active: true, mode: 'moderated', adminId: 'u-adm', adminName: 'Ada' })
      expect(d.pad.content?.url).toBe('https://a.example')
      expect(d.pad.widgets.map((w) => w.id)).toEqual(['p1'])
    },
  },
  {
    name: 'huddle_reaction floats, marks the tile and plays its sound',
    msg: { type: 'huddle_reaction', emoji: '👏', senderId: 'u-other:dev-x', senderName: 'O', timestamp: 1 },
    check: (d, effects) => {
      expect(d.reactions).toHaveLength(1)
      expect(d.reactions[0]).toMatchObject({ emoji: '👏', left: 50, until: me.now + 3000 })
      expect(d.reactions[0].color).toMatch(/^hsl/)
      expect(d.tileMarks['u-other:dev-x']).toEqual({ emoji: '👏', until: me.now + 2500 })
      expect(effects).toEqual([{ kind: 'sound', src: '/sounds/reactions/clap.mp3' }])
    },
  },
  {
    name: 'huddle_reaction with withSound false stays quiet',
    msg: { type: 'huddle_reaction', emoji: '👏', senderId: 'u-o', senderColor: '#f00', withSound: false },
    check: (d, effects) => {
      expect(d.reactions[0].color).toBe('#f00')
      expect(effects).toEqual([])
    },
  },
  {
    name: 'huddle_reaction of a preset without sound plays none',
    msg: { type: 'huddle_reaction', emoji: '🔥', senderId: 'u-o' },
    check: (d, effects) => {
      expect(d.reactions).toHaveLength(1)
      expect(effects).toEqual([])
    },
  },
  {
    name: 'huddle_reaction of our own is ignored',
    msg: { type: 'huddle_reaction', emoji: '👍', senderId: me.identity },
    check: (d, effects) => {
      expect(d.reactions).toEqual([])
      expect(effects).toEqual([])
    },
  },
  {
    name: 'huddle_chat adds the line, "text" by default, and counts it unread while closed',
    msg: { type: 'huddle_chat', senderId: 'u-o', senderName: 'O', content: 'hello', timestamp: 5 },
    check: (d) => {
      expect(d.chat).toMatchObject([{ content: 'hello', messageType: 'text', senderName: 'O', pending: false }])
      expect(d.chatUnread).toBe(1)
    },
  },
  {
    name: 'huddle_chat while the chat is open leaves the count',
    from: { ...emptyData(), chatOpen: true },
    msg: { type: 'huddle_chat', senderId: 'u-o', content: 'hi', timestamp: 5 },
    check: (d) => expect([d.chat.length, d.chatUnread]).toEqual([1, 0]),
  },
  {
    name: 'huddle_chat of our own is ignored',
    msg: { type: 'huddle_chat', senderId: 'u-me', content: 'mine' },
    check: (d) => expect(d.chat).toEqual([]),
  },
  {
    name: 'musak start takes over the state',
    msg: {
      type: 'musak',
      action: 'start',
      state: { playing: true, trackIndex: 2, trackId: 'energy-drive', controllerId: 'c' },
    },
    check: (d) => expect(d.music).toMatchObject({ playing: true, trackIndex: 2, trackId: 'energy-drive' }),
  },
  {
    name: 'musak sync is ignored by the controller',
    from: { ...emptyData(), music: { ...musicState(), controllerId: me.identity, trackIndex: 1 } },
    msg: { type: 'musak', action: 'sync', state: { playing: true, trackIndex: 4, controllerId: 'x' } },
    check: (d) => expect(d.music?.trackIndex).toBe(1),
  },
  {
    name: 'musak next is taken over by a page that is not the controller',
    from: { ...emptyData(), music: { ...musicState(), controllerId: 'c', trackIndex: 1 } },
    msg: { type: 'musak', action: 'next', state: { playing: true, trackIndex: 2, controllerId: 'c' } },
    check: (d) => expect(d.music?.trackIndex).toBe(2),
  },
  {
    name: 'musak next from someone else is followed by the page that controlled until then',
    from: { ...emptyData(), music: { ...musicState(), controllerId: me.identity, trackIndex: 1 } },
    msg: { type: 'musak', action: 'next', state: { playing: true, trackIndex: 2, controllerId: 'u-bob:dev9' } },
    check: (d) => expect(d.music).toMatchObject({ trackIndex: 2, controllerId: 'u-bob:dev9' }),
  },
  {
    name: 'musak volume',
    from: { ...emptyData(), music: musicState() },
    msg: { type: 'musak', action: 'volume', state: { volume: 0.2 } },
    check: (d) => expect(d.music?.volume).toBe(0.2),
  },
  {
    name: 'musak stop',
    from: { ...emptyData(), music: { ...musicState(), playing: true } },
    msg: { type: 'musak', action: 'stop', state: null },
    check: (d) => expect(d.music?.playing).toBe(false),
  },
  {
    name: 'recording started',
    msg: { type: 'recording', action: 'started' },
    check: (d) => expect(d.recording).toBe(true),
  },
  {
    name: 'recording stopped',
    from: { ...emptyData(), recording: true },
    msg: { type: 'recording', action: 'stopped' },
    check: (d) => expect(d.recording).toBe(false),
  },
  {
    name: 'draw start, move and end build one stroke on the target',
    from: apply(emptyData(), {
      type: 'draw:start',
      strokeId: 's1',
      targetPid: 'u-b:d',
      senderPid: 'u-o',
      points: [[0.1, 0.2]],
      color: '#0f0',
    }).data,
    msg: { type: 'draw:move', strokeId: 's1', targetPid: 'u-b:d', points: [{ x: 0.3, y: 0.4 }] },
    check: (d) =>
      expect(d.strokes).toMatchObject([
        {
          strokeId: 's1',
          targetPid: 'u-b:d',
          color: '#0f0',
          points: [
            [0.1, 0.2],
            [0.3, 0.4],
          ],
        },
      ]),
  },
]

function musicState() {
  return {
    playing: false,
    currentTime: 0,
    volume: 0.5,
    duration: 0,
    trackIndex: 0,
    trackId: 'lofi-chill-vibes',
    trackTitle: '',
    trackArtist: '',
    controllerId: '',
    controllerName: '',
    capturedAt: 0,
    playlist: [],
    loop: true,
  }
}

describe('huddle data messages', () => {
  it.each(kinds)('$name', ({ from, msg, check }) => {
    const start = from ?? emptyData()
    const before = JSON.stringify(start)
    const { data, effects } = apply(start, msg)
    check(data, effects)
    // The state is replaced, never changed in place.
    expect(JSON.stringify(start)).toBe(before)
  })

  const malformed: [string, string][] = [
    ['not JSON', '{"type":'],
    ['an array', '[1,2]'],
    ['no type', '{"action":"clear"}'],
    ['an unknown type', '{"type":"teleport"}'],
    ['an unknown share pad action', '{"type":"sharepad","action":"explode"}'],
    [
      'a widget of an unknown type',
      JSON.stringify({ type: 'sharepad', action: 'widget-add', widget: { id: 'w', widget: { type: 'chart' } } }),
    ],
    [
      'a widget without id',
      JSON.stringify({ type: 'sharepad', action: 'widget-add', widget: { widget: { type: 'quote', text: 'x' } } }),
    ],
    [
      'a widget that is no object',
      JSON.stringify({ type: 'sharepad', action: 'widget-add', widget: { id: 'w', widget: 'quote' } }),
    ],
    [
      'a vote for a missing option',
      JSON.stringify({ type: 'sharepad', action: 'poll-vote', pollId: 'p1', optionIndex: 7 }),
    ],
    [
      'a vote with a text index',
      JSON.stringify({ type: 'sharepad', action: 'poll-vote', pollId: 'p1', optionIndex: '0' }),
    ],
    [
      'a text response without id',
      JSON.stringify({ type: 'sharepad', action: 'poll-text-response', pollId: 'p1', response: { text: 'x' } }),
    ],
    ['a reaction without emoji', '{"type":"huddle_reaction","senderId":"u-o"}'],
    ['a chat line without content', '{"type":"huddle_chat","senderId":"u-o"}'],
    ['an unknown recording action', '{"type":"recording","action":"paused"}'],
    ['a drawing without stroke id', '{"type":"draw:start","targetPid":"x"}'],
  ]

  it.each(malformed)('ignores %s and logs it', (_name, payload) => {
    const start = withPad({ widgets: [poll('p1', { mode: 'choice' })] })
    const { data, effects } = apply(start, payload)
    expect(data).toBe(start)
    expect(effects).toHaveLength(1)
    expect(effects[0]).toMatchObject({ kind: 'log' })
  })

  it('ignores a payload that is no UTF-8', () => {
    const start = emptyData()
    const r = applyData(start, new Uint8Array([0x7b, 0xff, 0xfe, 0x7d]), 'x', me)
    expect(r.data).toBe(start)
  })

  it('switch_device makes the user’s other devices leave, never the sender nor other users', () => {
    const msg = { type: 'switch_device', targetUserId: 'u-me', sourceDeviceId: 'dev-b' }
    const leaves = (self: Self) => apply(emptyData(), msg, 'u-me:dev-b', self).effects.some((e) => e.kind === 'leave')
    expect(leaves(me)).toBe(true)
    expect(leaves({ ...me, identity: 'u-me:dev-b', deviceId: 'dev-b' })).toBe(false)
    expect(leaves({ ...me, identity: 'u-x:dev-a', userId: 'u-x' })).toBe(false)
  })

  it('moving a moderated pad with three queued submissions to open shows the third and empties the queue', () => {
    const queue = ['one', 'two', 'three'].map((n) => ({ id: n, content: content(`https://x.example/${n}`) }))
    const admin = { ...me }
    const start = withPad({ mode: 'moderated', adminId: 'u-me', queue })
    const { data, effects } = apply(
      start,
      { type: 'sharepad', action: 'mode-change', mode: 'open' },
      me.identity,
      admin,
    )
    expect(data.pad.mode).toBe('open')
    expect(data.pad.queue).toEqual([])
    expect(data.pad.content?.url).toBe('https://x.example/three')
    expect(effects).toEqual([
      { kind: 'send', message: { type: 'sharepad', action: 'show', content: queue[2].content } },
    ])
  })

  it('keeps at most 30 floating reactions, dropping the oldest, and honours the sound setting', () => {
    let d = emptyData()
    for (let i = 0; i < MAX_FLOATING + 5; i++) {
      d = apply(d, { type: 'huddle_reaction', emoji: '👍', senderId: `u-${i}` }, 'x', {
        ...me,
        reactionSounds: false,
      }).data
    }
    expect(d.reactions).toHaveLength(MAX_FLOATING)
    expect(d.reactions[0].senderId).toBe('u-5')
    const quiet = apply(emptyData(), { type: 'huddle_reaction', emoji: '👍', senderId: 'u-o' }, 'x', {
      ...me,
      reactionSounds: false,
    })
    expect(quiet.effects).toEqual([])
  })

  it('keeps answered polls and every other widget as artifacts, in the saved shape', () => {
    const voted = poll('p2', {
      options: [{ label: 'A', votes: 2, voters: ['Ann', 'Bo'] } as never, { label: 'B', votes: 0 }],
    })
    const pad = withPad({ widgets: [poll('p1'), voted, { ...poll('q'), widget: { type: 'quote', text: 'Hi' } }] }).pad
    const keep = widgetsToKeep(pad)
    expect(keep.map((w) => w.id)).toEqual(['p2', 'q'])
    const a = artifactOf(keep[0], 'Me')
    expect(a.artifact_type).toBe('poll')
    expect(JSON.parse(a.content)).toMatchObject({
      pollId: 'p2',
      question: 'Lunch?',
      totalVotes: 2,
      totalTextResponses: 0,
      closed: false,
      options: [
        { label: 'A', votes: 2, voters: ['Ann', 'Bo'] },
        { label: 'B', votes: 0 },
      ],
    })
    expect(JSON.parse(artifactOf(keep[1], 'Me').content)).toMatchObject({
      widgetType: 'quote',
      sharedBy: 'Me',
      agentName: 'Bot',
    })
  })
})
