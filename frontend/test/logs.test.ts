import { beforeEach, describe, expect, it } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { MAX_LOG_ENTRIES, formatLogs, mergeLogs, useLogsStore } from '../src/stores/logs'
import type { LogEntry } from '../src/host/bindings'
import { installFakeHost } from './helpers'

const e = (n: number, level = 'INFO'): LogEntry => ({
  timestamp: `10:00:00.${String(n).padStart(3, '0')}`,
  level,
  message: `line ${n}`,
})
const range = (a: number, b: number) => Array.from({ length: b - a + 1 }, (_, i) => e(a + i))

beforeEach(() => setActivePinia(createPinia()))

describe('mergeLogs', () => {
  const cases = [
    {
      name: 'live lines already in the copy are not doubled',
      fetched: range(1, 5),
      live: range(4, 7),
      want: range(1, 7),
    },
    { name: 'live lines after the copy are appended', fetched: range(1, 3), live: range(4, 5), want: range(1, 5) },
    { name: 'an empty copy keeps the live lines', fetched: [], live: range(1, 2), want: range(1, 2) },
    { name: 'the result keeps the last 500', fetched: range(1, 499), live: range(499, 510), want: range(11, 510) },
  ]
  for (const c of cases) it(c.name, () => expect(mergeLogs(c.fetched, c.live)).toEqual(c.want))
})

it('formats lines as the host does', () => {
  expect(formatLogs([e(1), { timestamp: '10:00:01.000', level: 'ERROR', message: 'a\nb' }])).toBe(
    '[10:00:00.001] INFO: line 1\n[10:00:01.000] ERROR: a\nb\n',
  )
})

describe('log panel store', () => {
  it('keeps the last 500 "log-entry" events', () => {
    const host = installFakeHost()
    const logs = useLogsStore()
    logs.start()
    for (let i = 1; i <= MAX_LOG_ENTRIES + 1; i++) host.emit('log-entry', e(i))
    host.emit('log-entry', { nonsense: true })
    expect(logs.entries.length).toBe(MAX_LOG_ENTRIES)
    expect(logs.entries[0]).toEqual(e(2))
    expect(logs.entries.at(-1)).toEqual(e(501))
  })

  it('opening the panel takes the host buffer, lines written before the page listened included', async () => {
    const host = installFakeHost({ 'main.App.GetLogs': () => range(1, 3) })
    const logs = useLogsStore()
    logs.start()
    host.emit('log-entry', e(3))
    await logs.refresh()
    expect(logs.entries).toEqual(range(1, 3))
  })

  it('copy puts the text on the clipboard through the window shell', async () => {
    const host = installFakeHost({ 'clipboard.SetText': () => null })
    const logs = useLogsStore()
    logs.start()
    host.emit('log-entry', e(1))
    await logs.copy()
    expect(host.calls.at(-1)).toEqual({ name: 'clipboard.SetText', args: ['[10:00:00.001] INFO: line 1\n'] })
    expect(logs.notice).toBe('Copied 1 line')
  })

  it('clear keeps the host\'s "Logs cleared" line even when it arrives before the reply', async () => {
    let hostRef: ReturnType<typeof installFakeHost>
    const host = (hostRef = installFakeHost({
      'main.App.ClearLogs': () => {
        hostRef.emit('log-entry', { timestamp: '10:00:02.000', level: 'INFO', message: 'Logs cleared' })
        return null
      },
    }))
    const logs = useLogsStore()
    logs.start()
    host.emit('log-entry', e(1))
    await logs.clear()
    expect(logs.entries.map((x) => x.message)).toEqual(['Logs cleared'])
  })
})
