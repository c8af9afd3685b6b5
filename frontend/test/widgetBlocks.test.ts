import { describe, expect, it } from 'vitest'
import {
  checkWidget,
  findBlocks,
  isKnownWidget,
  messageWidgets,
  sharePadReply,
  sharePadWidgetId,
  MESSAGE_WIDGET_TYPES,
} from '../src/lib/widgets'
import { dashboardEntries, typeCounts } from '../src/lib/widgets/dashboard'

const block = (w: unknown, word = 'present') => '```' + word + '\n' + JSON.stringify(w, null, 2) + '\n```'

// One valid widget per type, and for each type the ways it fails the table.
const VALID: Record<string, Record<string, unknown>> = {
  list: { type: 'list', items: ['a', 'b'] },
  checklist: { type: 'checklist', items: [{ label: 'a', checked: true }] },
  table: { type: 'table', columns: ['A'], rows: [['1']] },
  kpi: { type: 'kpi', metrics: [{ label: 'Users', value: '1,204' }] },
  cards: { type: 'cards', cards: [{ title: 'One' }] },
  poll: { type: 'poll', question: 'When?', options: [{ label: 'Now', votes: 1 }] },
  timeline: { type: 'timeline', events: [{ label: 'Start', status: 'done' }] },
  quote: { type: 'quote', text: 'Ship it.' },
  progress: { type: 'progress', bars: [{ label: 'Tests', value: 70 }] },
  webpage: { type: 'webpage', url: 'https://example.com/' },
  image: { type: 'image', url: 'https://example.com/a.png' },
  email: { type: 'email', subject: 'Hi', messages: [{ from: 'a', body: 'b' }] },
  contact: { type: 'contact', name: 'Sam', fields: [] },
}
const INVALID: [string, Record<string, unknown>][] = [
  ['list without items', { type: 'list' }],
  ['list with a non-text item', { type: 'list', items: ['a', 2] }],
  ['list with items as a text', { type: 'list', items: 'a, b' }],
  ['checklist without items', { type: 'checklist', title: 'x' }],
  ['table without rows', { type: 'table', columns: ['A'] }],
  ['table with columns as an object', { type: 'table', columns: { a: 1 }, rows: [] }],
  ['kpi without metrics', { type: 'kpi', metrics: null }],
  ['cards with cards as an object', { type: 'cards', cards: {} }],
  ['poll without question', { type: 'poll', options: [] }],
  ['choice poll without options', { type: 'poll', question: 'Q' }],
  ['poll with options as a text', { type: 'poll', question: 'Q', options: 'yes/no' }],
  ['timeline without events', { type: 'timeline' }],
  ['quote without text', { type: 'quote', attribution: 'Someone' }],
  ['quote with a numeric text', { type: 'quote', text: 42 }],
  ['progress without bars', { type: 'progress', bars: 50 }],
  ['webpage without url', { type: 'webpage', title: 'x' }],
  ['image with a non-text url', { type: 'image', url: { href: 'x' } }],
  ['email without messages', { type: 'email', subject: 'Hi' }],
  ['email without subject', { type: 'email', messages: [] }],
  ['contact without fields', { type: 'contact', name: 'Sam' }],
  ['contact without name', { type: 'contact', fields: [] }],
  ['map', { type: 'map', markers: [{ label: 'A', latitude: 1, longitude: 2 }] }],
  ['unknown type', { type: 'chart', data: [] }],
  ['inherited member name as type', { type: 'constructor' }],
  ['no type', { items: ['a'] }],
]

describe('widget type table', () => {
  it('covers the thirteen message widget types', () => {
    expect([...MESSAGE_WIDGET_TYPES].sort()).toEqual(Object.keys(VALID).sort())
  })

  it.each(Object.entries(VALID))('accepts a valid %s', (_type, w) => {
    expect(checkWidget(w)).toMatchObject(w)
    expect(messageWidgets('x\n' + block(w)).widgets.map((f) => f.widget.type)).toEqual([w.type])
  })

  it.each(INVALID)('drops %s, and the block leaves the text', (_name, w) => {
    expect(checkWidget(w)).toBeNull()
    expect(messageWidgets('Before\n\n' + block(w) + '\n\nAfter')).toEqual({ text: 'Before\n\n\n\nAfter', widgets: [] })
  })

  it.each([null, [], 'quote', 3, true])('drops a block whose JSON is %j, not an object', (v) => {
    expect(messageWidgets('```present\n' + JSON.stringify(v) + '\n```').widgets).toEqual([])
  })

  it('completes a poll: empty lists and the choice mode when missing; open-text needs no options', () => {
    expect(checkWidget({ type: 'poll', question: 'Q', options: [] })).toEqual({
      type: 'poll',
      question: 'Q',
      options: [],
      textResponses: [],
      mode: 'choice',
    })
    const open = checkWidget({ type: 'poll', question: 'Ideas?', mode: 'open-text' })
    expect(open).toMatchObject({ mode: 'open-text', options: [], textResponses: [] })
  })

  it('knows the map among widgets that arrive another way', () => {
    expect(isKnownWidget({ type: 'map', markers: [] })).toBe(true)
    expect(isKnownWidget(VALID.quote)).toBe(true)
    expect(isKnownWidget({ type: 'quote' })).toBe(false)
  })
})

describe('blocks in a message', () => {
  const quote = { type: 'quote', text: 'Hello' }
  const list = { type: 'list', items: ['x'] }
  const cases: { name: string; text: string; shown: string; types: string[] }[] = [
    {
      name: 'two blocks in their order, "present" and "sharepad"',
      text: `Intro\n${block(quote)}\nmiddle\n${block(list, 'sharepad')}\nend`,
      shown: 'Intro\n\nmiddle\n\nend',
      types: ['quote', 'list'],
    },
    {
      name: 'invalid JSON dropped and removed from the text',
      text: 'Look:\n```present\n{"type": "quote", text: oops}\n```\nDone.',
      shown: 'Look:\n\nDone.',
      types: [],
    },
    {
      name: 'a valid block after an invalid one',
      text: '```present\n{nope\n```\n' + block(quote),
      shown: '',
      types: ['quote'],
    },
    {
      name: 'a map block is not shown, and its block leaves the text',
      text: 'Map:\n' + block({ type: 'map', markers: [] }),
      shown: 'Map:',
      types: [],
    },
    {
      name: 'white space after the word, Windows line ends',
      text: '```present  \r\n{"type":"quote","text":"Hi"}\r\n```',
      shown: '',
      types: ['quote'],
    },
    {
      name: 'the closing fence on the JSON line',
      text: 'a ```present\n{"type":"quote","text":"Hi"}``` b',
      shown: 'a  b',
      types: ['quote'],
    },
    {
      name: 'a nested fence inside a JSON text keeps the block whole',
      text: 'See\n' + block({ type: 'quote', text: 'Run:\n```sh\nmake\n```\nthen ship' }) + '\nok',
      shown: 'See\n\nok',
      types: ['quote'],
    },
    {
      name: 'a block written as an example inside a code span stays text',
      text: 'Write `' + '```present\n{"type":"quote","text":"x"}\n```' + '` to show a quote',
      shown: 'Write `' + '```present\n{"type":"quote","text":"x"}\n```' + '` to show a quote',
      types: [],
    },
    {
      name: 'a block inside a four-backtick fence stays text',
      text: '````\n```present\n{"type":"quote","text":"x"}\n```\n````',
      shown: '````\n```present\n{"type":"quote","text":"x"}\n```\n````',
      types: [],
    },
    {
      name: 'an ordinary code fence is left alone',
      text: '```js\nconst a = 1\n```\n' + block(quote),
      shown: '```js\nconst a = 1\n```',
      types: ['quote'],
    },
    {
      name: 'a longer word is not the block word',
      text: '```presentation\n{"type":"quote","text":"x"}\n```',
      shown: '```presentation\n{"type":"quote","text":"x"}\n```',
      types: [],
    },
    {
      name: 'no line break after the word',
      text: '```present {"type":"quote","text":"x"}```',
      shown: '```present {"type":"quote","text":"x"}```',
      types: [],
    },
    {
      name: 'an unclosed block stays text',
      text: 'Hi\n```present\n{"type":"quote","text":"x"}',
      shown: 'Hi\n```present\n{"type":"quote","text":"x"}',
      types: [],
    },
    {
      name: 'link and clearing blocks are not widgets and stay in a message',
      text: '```url\nhttps://example.com\n```\n```clear_sharepad\n```',
      shown: '```url\nhttps://example.com\n```\n```clear_sharepad\n```',
      types: [],
    },
  ]

  it.each(cases)('$name', ({ text, shown, types }) => {
    const r = messageWidgets(text)
    expect(r.text).toBe(shown)
    expect(r.widgets.map((w) => w.widget.type)).toEqual(types)
  })

  it('records each widget with its JSON text and its place in the message', () => {
    const text = `Hi\n${block(quote)}\nBye`
    const [w] = messageWidgets(text).widgets
    expect(text.slice(w.start, w.end)).toBe(block(quote))
    expect(JSON.parse(w.json)).toEqual(quote)
  })

  it('finds nothing in plain text and trims it', () => {
    expect(messageWidgets('  just words \n')).toEqual({ text: 'just words', widgets: [] })
  })

  it('gives up on a JSON text that never closes, within a bounded number of later fences', () => {
    const text = '```present\n{"type":"quote","text":"' + '```x'.repeat(40) + '\n'
    const [b] = findBlocks(text)
    expect(b.end).toBe('```present\n{"type":"quote","text":"'.length + 3)
    expect(messageWidgets(text).widgets).toEqual([])
  })
})

describe('huddle agent replies', () => {
  it('splits widgets, links and clearing from the chat line', () => {
    const text =
      'Here you go.\n' +
      block({ type: 'quote', text: 'Hi', id: 'q1' }, 'sharepad') +
      '\n```url\n{"url":"https://example.com/doc","title":"Doc"}\n```\n```url\nHTTPS://example.com/b\n```\n```clear_sharepad```'
    const r = sharePadReply(text)
    expect(r.widgets.map((w) => w.widget.type)).toEqual(['quote'])
    expect(r.links).toEqual([{ url: 'https://example.com/doc', title: 'Doc' }, { url: 'HTTPS://example.com/b' }])
    expect(r.clear).toBe(true)
    expect(r.text).toBe('Here you go.')
  })

  it.each([
    ['an address with more after it', 'https://example.com and more'],
    ['another scheme', 'ftp://example.com'],
    ['an object without url', '{"title":"x"}'],
  ])('ignores a link block with %s', (_n, content) => {
    expect(sharePadReply('```url\n' + content + '\n```').links).toEqual([])
  })

  it('shows the whole reply when nothing but blocks is left', () => {
    const text = block({ type: 'list', items: ['a'] }, 'sharepad')
    const r = sharePadReply(text)
    expect(r.widgets).toHaveLength(1)
    expect(r.text).toBe(text)
  })

  it('names share pad widgets by the agent and the widget id, else by type, time and four base-36 characters', () => {
    expect(sharePadWidgetId('agent1', { type: 'quote', text: 'x', id: 'w7' } as never)).toBe('agent1-w7')
    expect(sharePadWidgetId('agent1', { type: 'quote', text: 'x' }, 1700000000000, () => 0.5)).toBe(
      'agent1-quote-1700000000000-iiii',
    )
  })
})

describe('widget dashboard entries', () => {
  const msg = (id: string, content: string, more: Record<string, unknown> = {}) => ({
    id,
    user_id: 'u1',
    created: '2026-01-01T00:00:00Z',
    content,
    ...more,
  })
  it('lists every widget of the messages, newest message first, blocks in order, deleted ones left out', () => {
    const q = (t: string) => '```present\n' + JSON.stringify({ type: 'quote', text: t }) + '\n```'
    const entries = dashboardEntries([
      msg('m1', q('first') + '\n' + '```present\n{"type":"list","items":["x"]}\n```'),
      msg('m2', 'no widgets'),
      msg('m3', q('gone'), { is_deleted: true }),
      msg('m4', q('last') + '\n```present\n{"type":"map"}\n```'),
    ])
    expect(entries.map((e) => [e.messageId, e.widget.type])).toEqual([
      ['m4', 'quote'],
      ['m1', 'quote'],
      ['m1', 'list'],
    ])
    expect(new Set(entries.map((e) => e.key)).size).toBe(3)
    expect(typeCounts(entries)).toEqual([
      { type: 'quote', count: 2 },
      { type: 'list', count: 1 },
    ])
  })
})
