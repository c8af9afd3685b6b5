import { beforeEach, describe, expect, it } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import * as L from '../src/lib/calendar/layout'
import { useCalendarStore } from '../src/stores/calendar'
import { installFakeHost } from './helpers'

const ev = (id: string, start: Date, end: Date, allDay = false): L.CalEvent => ({
  id,
  title: id,
  start,
  end,
  allDay,
  description: '',
  location: '',
  attendees: [],
  link: '',
})
const at = (d: number, h: number, m = 0) => new Date(2026, 2, d, h, m)

describe('calendar layout', () => {
  it('month grid: six Monday-first weeks covering the month', () => {
    const g = L.monthGrid(new Date(2026, 1, 14)) // February 2026 starts on a Sunday
    expect(g).toHaveLength(6)
    expect(g.every((w) => w.length === 7 && w[0].getDay() === 1)).toBe(true)
    expect(g[0][0]).toEqual(new Date(2026, 0, 26))
    expect(g[0][6]).toEqual(new Date(2026, 1, 1))
  })

  it("the month range runs from local midnight of the 1st to that of the next month's 7th", () => {
    const r = L.monthRange(new Date(2026, 11, 20))
    expect(r.timeMin).toBe(new Date(2026, 11, 1).toISOString())
    expect(r.timeMax).toBe(new Date(2027, 0, 7).toISOString())
    expect(L.monthsFor(L.weekDays(new Date(2026, 2, 31))).map((m) => m.getMonth())).toEqual([2, 3])
  })

  it.each([
    ['inside', at(3, 9), at(3, 10), true],
    ['ends at midnight', at(2, 22), at(3, 0), false],
    ['crosses into it', at(2, 22), at(3, 1), true],
    ['zero length at its start', at(3, 0), at(3, 0), true],
  ])('on day: %s', (_, s, e, want) => {
    expect(L.onDay(ev('x', s, e), new Date(2026, 2, 3))).toBe(want)
  })

  it('overlapping events share columns; separate groups take the full width', () => {
    const day = new Date(2026, 2, 3)
    const placed = L.dayLayout(
      [
        ev('a', at(3, 9), at(3, 11)),
        ev('b', at(3, 10), at(3, 12)),
        ev('c', at(3, 11), at(3, 11, 30)),
        ev('d', at(3, 14), at(3, 14, 5)),
        ev('all', at(3, 0), at(4, 0), true),
      ],
      day,
    )
    const by = Object.fromEntries(placed.map((p) => [p.event.id, p]))
    expect(Object.keys(by).sort()).toEqual(['a', 'b', 'c', 'd'])
    expect([by.a.column, by.b.column, by.c.column]).toEqual([0, 1, 0])
    expect([by.a.columns, by.b.columns, by.c.columns]).toEqual([2, 2, 2])
    expect(by.d).toMatchObject({ top: 14 * 60, height: 15, column: 0, columns: 1 })
    expect(by.a).toMatchObject({ top: 540, height: 120 })
  })

  it('reads server events in either time form, skipping ones without id or start', () => {
    const list = L.readEvents({
      events: [
        { id: '1', title: 'T', start: '2026-03-03T09:00:00Z', end: '2026-03-03T10:00:00Z', attendee_emails: ['a@b'] },
        { id: '2', summary: 'S', start: { date: '2026-03-04' }, end: { date: '2026-03-05' } },
        { id: '3' },
        { start: '2026-03-03T09:00:00Z' },
      ],
    })
    expect(list.map((e) => [e.id, e.title, e.allDay])).toEqual([
      ['1', 'T', false],
      ['2', 'S', true],
    ])
    expect(list[0].attendees).toEqual(['a@b'])
    expect(list[1].start).toEqual(new Date(2026, 2, 4))
  })

  const forms: [string, Partial<L.EventForm>, boolean, Record<string, unknown> | string][] = [
    [
      'a timed event in UTC, without empty optional members',
      { title: '  Standup ', start: '2026-03-03T09:00', end: '2026-03-03T09:15' },
      false,
      { title: 'Standup', all_day: false, start_time: at(3, 9).toISOString(), end_time: at(3, 9, 15).toISOString() },
    ],
    [
      'whole days end after the last day',
      { title: 'Trip', allDay: true, start: '2026-03-03', end: '2026-03-05', attendees: 'a@x.test, b@x.test' },
      false,
      {
        title: 'Trip',
        all_day: true,
        start_time: '2026-03-03',
        end_time: '2026-03-06',
        attendee_emails: ['a@x.test', 'b@x.test'],
      },
    ],
    [
      'an update sends cleared members and appends the meeting link',
      {
        title: 'T',
        start: '2026-03-03T09:00',
        end: '2026-03-03T10:00',
        description: 'Agenda',
        link: 'https://meet.test/x',
      },
      true,
      {
        title: 'T',
        all_day: false,
        start_time: at(3, 9).toISOString(),
        end_time: at(3, 10).toISOString(),
        description: 'Agenda\n\nJoin meeting: https://meet.test/x',
        location: '',
      },
    ],
    ['no title', { title: ' ' }, false, 'Give the event a title'],
    [
      'end before start',
      { title: 'x', start: '2026-03-03T10:00', end: '2026-03-03T09:00' },
      false,
      'The event ends before it starts',
    ],
    ['a bad attendee', { title: 'x', attendees: 'bob' }, false, 'Invalid address: bob'],
  ]
  it.each(forms)('event data: %s', (_, over, update, want) => {
    const f = { ...L.formFor(null, new Date(2026, 2, 3)), ...over }
    if (typeof want === 'string') expect(() => L.eventData(f, update)).toThrow(want)
    else expect(L.eventData(f, update)).toEqual(want)
  })

  it('a whole-day event round-trips through the form', () => {
    const e = L.readEvent({ id: '1', title: 'T', all_day: true, start: '2026-03-03', end: '2026-03-06' })!
    const f = L.formFor(e)
    expect([f.start, f.end]).toEqual(['2026-03-03', '2026-03-05'])
    expect(L.eventData(f, false)).toMatchObject({ start_time: '2026-03-03', end_time: '2026-03-06' })
  })
})

describe('calendar store', () => {
  beforeEach(() => setActivePinia(createPinia()))

  it('keeps a month for two minutes, and changes empty the cache', async () => {
    let n = 0
    const host = installFakeHost({
      'main.App.GetCalendarEvents': () => ({
        events: [{ id: `e${++n}`, start: '2026-03-03T09:00:00Z', end: '2026-03-03T10:00:00Z' }],
      }),
      'main.App.CreateCalendarEvent': (_t: string, body: string) => ({
        id: 'new',
        ...JSON.parse(body),
        start: '2026-03-04T09:00:00Z',
        end: '2026-03-04T10:00:00Z',
      }),
      'main.App.DeleteCalendarEvent': () => null,
    })
    const store = useCalendarStore()
    let now = 0
    store.useClock(
      () => now,
      async () => {},
    )
    const march = [new Date(2026, 2, 1)]
    await store.load(march)
    await store.load(march)
    now = 119_000
    await store.load(march)
    expect(n).toBe(1)
    now = 121_000
    await store.load(march)
    expect(n).toBe(2)
    const made = await store.create({ title: 'x' })
    expect(made?.id).toBe('new')
    expect(store.events.map((e) => e.id)).toEqual(['e2', 'new'])
    await store.load(march)
    expect(n).toBe(3)
    expect(await store.remove('e3')).toBe(true)
    expect(host.calls.find((c) => c.name.endsWith('GetCalendarEvents'))!.args.slice(1)).toEqual([
      new Date(2026, 2, 1).toISOString(),
      new Date(2026, 3, 7).toISOString(),
    ])
  })

  it('connecting opens the page and asks the status every 5 s, at most 24 times', async () => {
    let asked = 0
    const host = installFakeHost({
      'main.App.GetCalendarConnectURL': () => ({ url: 'http://127.0.0.1:1/consent' }),
      'main.App.OpenExternalURL': () => null,
      'main.App.GetCalendarStatus': () => ({ connected: ++asked >= 3 }),
    })
    const store = useCalendarStore()
    const waits: number[] = []
    store.useClock(
      () => 0,
      async (ms) => void waits.push(ms),
    )
    expect(await store.connect()).toBe(true)
    expect(waits).toEqual([5000, 5000, 5000])
    expect(host.calls.find((c) => c.name.endsWith('OpenExternalURL'))!.args).toEqual(['http://127.0.0.1:1/consent'])

    asked = -100
    setActivePinia(createPinia())
    const again = useCalendarStore()
    const w2: number[] = []
    again.useClock(
      () => 0,
      async (ms) => void w2.push(ms),
    )
    expect(await again.connect()).toBe(false)
    expect(w2).toHaveLength(24)
    expect(again.error).toMatch(/not connected in time/)
  })

  it('an expired link makes it ask for the status again; a failed status means not connected', async () => {
    let statusAsked = 0
    installFakeHost({
      'main.App.GetCalendarEvents': () => {
        throw new Error('calendar token expired, please reconnect')
      },
      'main.App.GetCalendarStatus': () => {
        statusAsked++
        throw new Error('500')
      },
    })
    const store = useCalendarStore()
    await store.load([new Date(2026, 2, 1)])
    expect(statusAsked).toBe(1)
    expect(store.connected).toBe(false)
    expect(store.error).toMatch(/expired/)
  })
})
