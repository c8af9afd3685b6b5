import { describe, expect, it } from 'vitest'
import { describeCron, nextRuns, parseCron, presetCron, presetOf } from '../src/lib/agents/schedule'

// Local times, so the expectations hold in any time zone the tests run in.
const at = (y: number, mo: number, d: number, h = 0, mi = 0) => new Date(y, mo - 1, d, h, mi)
const fmt = (d: Date) =>
  `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')} ` +
  `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`

function runs(expr: string, from: Date, n = 3): string[] {
  const p = parseCron(expr)
  if (!p.ok) throw new Error(p.error)
  return nextRuns(p.cron, from, n).map(fmt)
}

describe('schedule presets', () => {
  it.each([
    ['hourly', '0 * * * *'],
    ['daily', '0 9 * * *'],
    ['weekdays', '0 9 * * 1-5'],
    ['weekly', '0 9 * * 1'],
    ['*/5 * * * *', '*/5 * * * *'],
  ])('%s is %s', (name, cron) => {
    expect(presetCron(name)).toBe(cron)
  })

  it('recognises a preset from its expression, spacing aside', () => {
    expect(presetOf('0  9 * *   1-5')).toBe('weekdays')
    expect(presetOf('0 10 * * *')).toBeNull()
  })
})

describe('next runs', () => {
  // Monday 2026-03-02 10:30.
  const monday = at(2026, 3, 2, 10, 30)
  it.each([
    ['hourly', ['2026-03-02 11:00', '2026-03-02 12:00', '2026-03-02 13:00']],
    ['daily', ['2026-03-03 09:00', '2026-03-04 09:00', '2026-03-05 09:00']],
    ['weekly', ['2026-03-09 09:00', '2026-03-16 09:00', '2026-03-23 09:00']],
    ['*/20 * * * *', ['2026-03-02 10:40', '2026-03-02 11:00', '2026-03-02 11:20']],
    ['15,45 8-9 * * *', ['2026-03-03 08:15', '2026-03-03 08:45', '2026-03-03 09:15']],
    // Sunday spelled 7 and by name.
    ['0 12 * * 7', ['2026-03-08 12:00', '2026-03-15 12:00', '2026-03-22 12:00']],
    ['0 12 * * SUN', ['2026-03-08 12:00', '2026-03-15 12:00', '2026-03-22 12:00']],
    // Day of month and day of week both restricted: either one fires.
    ['0 0 15 * 3', ['2026-03-04 00:00', '2026-03-11 00:00', '2026-03-15 00:00']],
    // Month names, and a year's turn.
    ['30 6 1 jan *', ['2027-01-01 06:30', '2028-01-01 06:30', '2029-01-01 06:30']],
    // 29 February: only leap years.
    ['0 0 29 2 *', ['2028-02-29 00:00', '2032-02-29 00:00']],
  ])('%s', (expr, want) => {
    expect(runs(expr, monday, want.length)).toEqual(want)
  })

  it('skips the weekend for weekdays, from a Friday evening', () => {
    expect(runs('weekdays', at(2026, 3, 6, 18, 0), 2)).toEqual(['2026-03-09 09:00', '2026-03-10 09:00'])
  })

  it('starts strictly after the given minute', () => {
    expect(runs('0 * * * *', at(2026, 3, 2, 11, 0), 1)).toEqual(['2026-03-02 12:00'])
  })

  it('gives nothing for a date that never comes', () => {
    expect(runs('0 0 31 2 *', monday)).toEqual([])
  })
})

describe('invalid schedules', () => {
  it.each([
    ['', 'not 0'],
    ['0 9 * *', 'not 4'],
    ['0 9 * * * *', 'not 6'],
    ['60 * * * *', 'minute: 60 is outside 0–59'],
    ['0 24 * * *', 'hour: 24 is outside 0–23'],
    ['0 0 0 * *', 'day of month: 0 is outside 1–31'],
    ['0 0 * 13 *', 'month: 13 is outside 1–12'],
    ['0 0 * * 8', 'day of week: 8 is outside 0–7'],
    ['*/0 * * * *', 'minute: the step must be at least 1'],
    ['0 5-2 * * *', 'hour: the range 5-2 runs backwards'],
    ['x * * * *', 'minute: "x" is not understood'],
    ['0 9 * * mon-fri-sat', 'day of week: "mon-fri-sat" is not understood'],
    ['1.5 * * * *', 'minute: "1.5" is not understood'],
  ])('%j: %s', (expr, error) => {
    const p = parseCron(expr)
    expect(p.ok).toBe(false)
    expect(p.ok ? '' : p.error).toContain(error)
  })
})

describe('schedule in words', () => {
  it.each([
    ['hourly', 'Every hour'],
    ['30 * * * *', 'Every hour at :30'],
    ['*/15 * * * *', 'Every 15 minutes'],
    ['daily', 'Every day at 09:00'],
    ['weekdays', 'Weekdays at 09:00'],
    ['weekly', 'Every Monday at 09:00'],
    ['0 18 * * 0', 'Every Sunday at 18:00'],
    ['0 0 1 * *', 'cron 0 0 1 * *'],
    ['not a schedule', ''],
  ])('%s → %s', (expr, words) => {
    expect(describeCron(expr)).toBe(words)
  })
})
