import { describe, expect, it } from 'vitest'
import { isOpenShortcut, keepActive, navKey, type KeyLike, type NavAction } from '../src/lib/search/keyboard'
import { LatestSearch } from '../src/lib/search/runner'
import { addRecent, fullRows, highlightHtml, parseRecent, quickRows } from '../src/lib/search/items'

describe('keyboard of the result list', () => {
  const cases: [string, KeyLike, number, number, NavAction][] = [
    ['Down from none takes the first', { key: 'ArrowDown' }, -1, 3, { kind: 'move', active: 0 }],
    ['Down moves on', { key: 'ArrowDown' }, 0, 3, { kind: 'move', active: 1 }],
    ['Down wraps from the last', { key: 'ArrowDown' }, 2, 3, { kind: 'move', active: 0 }],
    ['Up from none takes the last', { key: 'ArrowUp' }, -1, 3, { kind: 'move', active: 2 }],
    ['Up wraps from the first', { key: 'ArrowUp' }, 0, 3, { kind: 'move', active: 2 }],
    ['Up from a row past the end (rows shrank)', { key: 'ArrowUp' }, 7, 3, { kind: 'move', active: 2 }],
    ['arrows on an empty list stay with the field', { key: 'ArrowDown' }, -1, 0, { kind: 'none' }],
    ['PageDown stops at the end', { key: 'PageDown' }, 1, 3, { kind: 'move', active: 2 }],
    ['PageUp stops at the start', { key: 'PageUp' }, 4, 10, { kind: 'move', active: 0 }],
    ['Home alone moves the caret, not the list', { key: 'Home' }, 2, 3, { kind: 'none' }],
    ['Ctrl+End takes the last', { key: 'End', ctrlKey: true }, 0, 3, { kind: 'move', active: 2 }],
    ['Enter opens the active row', { key: 'Enter' }, 1, 3, { kind: 'open', index: 1 }],
    ['Enter without a row runs the full search', { key: 'Enter' }, -1, 0, { kind: 'submit' }],
    ['Enter on a stale index runs the full search', { key: 'Enter' }, 5, 3, { kind: 'submit' }],
    ['Escape closes', { key: 'Escape' }, 1, 3, { kind: 'close' }],
    ['Escape closes an empty list too', { key: 'Escape' }, -1, 0, { kind: 'close' }],
    ['a composing input method keeps Enter', { key: 'Enter', isComposing: true }, 1, 3, { kind: 'none' }],
    ['letters go to the field', { key: 'a' }, 1, 3, { kind: 'none' }],
  ]
  for (const [label, key, active, count, want] of cases)
    it(label, () => expect(navKey(key, active, count)).toEqual(want))

  it('keeps the active row on the same result when the rows change, else the first', () => {
    expect(keepActive('u:2', ['full', 'c:1', 'u:2'])).toBe(2)
    expect(keepActive('u:9', ['full', 'c:1'])).toBe(0)
    expect(keepActive(null, ['full'])).toBe(0)
    expect(keepActive('full', [])).toBe(-1)
  })

  it('opens on Ctrl+K or Cmd+K only', () => {
    expect(isOpenShortcut({ key: 'k', ctrlKey: true })).toBe(true)
    expect(isOpenShortcut({ key: 'K', metaKey: true })).toBe(true)
    expect(isOpenShortcut({ key: 'k' })).toBe(false)
    expect(isOpenShortcut({ key: 'k', ctrlKey: true, shiftKey: true })).toBe(false)
    expect(isOpenShortcut({ key: 'j', ctrlKey: true })).toBe(false)
  })
})

describe('search as you type', () => {
  // Timers run by hand and answers released in any order.
  function setup() {
    const timers: { fn: () => void; ms: number; live: boolean }[] = []
    const pending = new Map<string, (v: string) => void>()
    const asked: string[] = []
    const results: string[] = []
    const busy: boolean[] = []
    const s = new LatestSearch<string>({
      delayMs: 150,
      run: (q) => {
        asked.push(q)
        return new Promise((r) => pending.set(q, r))
      },
      onResult: (v) => results.push(v),
      onError: (e) => results.push(`error: ${String(e)}`),
      onBusy: (b) => busy.push(b),
      timers: {
        set: (fn, ms) => {
          const t = { fn, ms, live: true }
          timers.push(t)
          return t
        },
        clear: (h) => ((h as { live: boolean }).live = false),
      },
    })
    const tick = () => timers.filter((t) => t.live).forEach((t) => ((t.live = false), t.fn()))
    const flush = () => new Promise((r) => setTimeout(r, 0))
    return { s, asked, results, pending, tick, flush, busy, timers }
  }

  it('asks once for a burst of typing, after the delay, with the last text', () => {
    const t = setup()
    for (const q of ['d', 'de', 'des']) t.s.input(q)
    expect(t.asked).toEqual([])
    expect(t.timers.filter((x) => x.live).map((x) => x.ms)).toEqual([150])
    t.tick()
    expect(t.asked).toEqual(['des'])
  })

  it('drops an older answer that arrives after a newer one', async () => {
    const t = setup()
    t.s.input('de')
    t.tick()
    t.s.input('design')
    t.tick()
    t.pending.get('design')!('new')
    await t.flush()
    t.pending.get('de')!('old')
    await t.flush()
    expect(t.results).toEqual(['new'])
    expect(t.busy.at(-1)).toBe(false)
  })

  it('drops an answer still out when the text changes again, and everything after cancel', async () => {
    const t = setup()
    t.s.input('a', 0)
    t.s.input('ab') // waiting for its delay
    t.pending.get('a')!('for a')
    await t.flush()
    expect(t.results).toEqual([])
    t.s.cancel()
    t.tick() // the cancelled timer does not fire
    expect(t.asked).toEqual(['a'])
  })

  it('reports the failure of the newest request only', async () => {
    const t = setup()
    const failing = new LatestSearch<string>({
      delayMs: 0,
      run: (q) => (q === 'bad' ? Promise.reject(new Error('API error 500')) : Promise.resolve(q)),
      onResult: (v) => t.results.push(v),
      onError: (e) => t.results.push(`error: ${(e as Error).message}`),
    })
    failing.input('bad')
    await t.flush()
    failing.input('bad')
    failing.input('good')
    await t.flush()
    expect(t.results).toEqual(['error: API error 500', 'good'])
  })
})

describe('rows of the dialog', () => {
  it('quick hits follow a "search for" row when there is text', () => {
    const rows = quickRows('des', [
      {
        type: 'channel',
        id: 'c1',
        name: 'design',
        icon: '#',
        avatar_url: null,
        status: null,
        subtitle: null,
        members: null,
      },
      {
        type: 'user',
        id: 'u1',
        name: 'Desi',
        icon: null,
        avatar_url: 'a.png',
        status: 'away',
        subtitle: 'd@x',
        members: null,
      },
      {
        type: 'dm',
        id: 'd1',
        name: 'Desi',
        icon: null,
        avatar_url: null,
        status: null,
        subtitle: 'Direct message',
        members: [],
      },
      {
        type: 'later-kind',
        id: 'x',
        name: 'x',
        icon: null,
        avatar_url: null,
        status: null,
        subtitle: null,
        members: null,
      },
    ])
    expect(rows.map((r) => r.key)).toEqual(['full', 'c:c1', 'u:u1', 'd:d1'])
    expect(quickRows('  ', null).map((r) => r.key)).toEqual([])
  })

  it('full results: channels, people, messages, then "more" while the total is not reached', () => {
    const message = { id: 'm1', channel_id: 'c1', parent_id: 'r1', created: '', user: { display_name: 'Ann' } }
    const rows = fullRows({
      channels: [{ channel: { id: 'c1', name: 'design', description: '', type: 'public' }, rank: 1 }],
      people: [
        {
          user: { id: 'u1', display_name: '', full_name: 'Ann Lee', email: 'a@x', avatar_url: '', status: '' },
          rank: 1,
        },
      ],
      messages: [{ message, highlight: '<mark>de</mark>sign', rank: 1 }],
      messageTotal: 2,
    } as never)
    expect(rows.map((r) => r.key)).toEqual(['c:c1', 'u:u1', 'm:m1', 'more'])
    expect(rows[1]).toMatchObject({ name: 'Ann Lee' })
    expect(rows[2]).toMatchObject({ channelId: 'c1', parentId: 'r1', author: 'Ann' })
  })

  it('a highlight keeps only its marks; everything else is text', () => {
    expect(highlightHtml('<mark>fish</mark> &#38; <b>x</b>&lt;img src=x onerror=1&gt;')).toBe(
      '<mark>fish</mark> &amp; x&lt;img src=x onerror=1&gt;',
    )
    expect(highlightHtml('"<script>"')).toBe('&quot;&quot;')
  })

  it('recent searches: newest first, once each, at most eight; bad storage reads as none', () => {
    let r: string[] = []
    for (const q of ['a', 'b', 'A ', ' ', ...'cdefghij']) r = addRecent(r, q)
    expect(r).toEqual(['j', 'i', 'h', 'g', 'f', 'e', 'd', 'c'])
    expect(addRecent(['x', 'y'], 'Y')).toEqual(['Y', 'x'])
    expect(parseRecent('{"no":1}')).toEqual([])
    expect(parseRecent('not json')).toEqual([])
    expect(parseRecent('["a",2,"b"]')).toEqual(['a', 'b'])
  })
})
