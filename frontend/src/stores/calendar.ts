// The calendar section: the link to the outside calendar and its status, events per month (kept two
// minutes per range), and creating, changing and deleting events.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import {
  CreateCalendarEvent,
  DeleteCalendarEvent,
  DisconnectCalendar,
  GetCalendarConnectURL,
  GetCalendarEvents,
  GetCalendarStatus,
  OpenExternalURL,
  UpdateCalendarEvent,
} from '../host/bindings'
import { errorText } from '../lib/errors'
import { monthRange, readEvent, readEvents, type CalEvent } from '../lib/calendar/layout'
import { useSessionStore } from './session'

export const CACHE_MS = 120_000
export const POLL_MS = 5_000
export const POLL_TIMES = 24

interface Cached {
  at: number
  events: CalEvent[]
}

export const useCalendarStore = defineStore('calendar', () => {
  const session = useSessionStore()
  const token = () => session.accessToken() ?? ''

  const connected = ref(false)
  const checked = ref(false)
  const waiting = ref(false)
  const error = ref('')
  const events = ref<CalEvent[]>([])
  const cache = new Map<string, Cached>()
  let pollStop: (() => void) | null = null
  let now = () => Date.now()
  let sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms))

  /** Tests drive time. */
  function useClock(clock: () => number, wait: (ms: number) => Promise<void>): void {
    now = clock
    sleep = wait
  }

  async function status(): Promise<boolean> {
    try {
      const s = (await GetCalendarStatus(token())) as { connected?: unknown } | null
      connected.value = s?.connected === true
    } catch {
      connected.value = false
    }
    checked.value = true
    return connected.value
  }

  /** Opens the provider's consent page in the browser and waits until the server reports the link. */
  async function connect(): Promise<boolean> {
    error.value = ''
    let url: string
    try {
      const r = (await GetCalendarConnectURL(token())) as { url?: unknown } | null
      url = typeof r?.url === 'string' ? r.url : ''
      if (!url) throw new Error('No link to the calendar provider')
      await OpenExternalURL(url)
    } catch (e) {
      error.value = errorText(e, 'Could not connect the calendar')
      return false
    }
    waiting.value = true
    let stopped = false
    pollStop = () => (stopped = true)
    for (let i = 0; i < POLL_TIMES && !stopped; i++) {
      await sleep(POLL_MS)
      if (stopped) break
      if (await status()) break
    }
    waiting.value = false
    pollStop = null
    if (!connected.value && !stopped) error.value = 'The calendar was not connected in time. Try again.'
    return connected.value
  }

  function cancelConnect(): void {
    pollStop?.()
  }

  async function disconnect(): Promise<boolean> {
    error.value = ''
    try {
      await DisconnectCalendar(token())
      connected.value = false
      events.value = []
      cache.clear()
      return true
    } catch (e) {
      error.value = errorText(e, 'Could not disconnect the calendar')
      return false
    }
  }

  /** Events of the months given (first days); cached answers younger than two minutes are reused. */
  async function load(months: Date[]): Promise<void> {
    error.value = ''
    const all: CalEvent[] = []
    try {
      for (const m of months) {
        const r = monthRange(m)
        const key = `${r.timeMin}|${r.timeMax}`
        let hit = cache.get(key)
        if (!hit || now() - hit.at > CACHE_MS) {
          hit = {
            at: now(),
            events: readEvents(await GetCalendarEvents(token(), r.timeMin, r.timeMax)),
          }
          cache.set(key, hit)
        }
        all.push(...hit.events)
      }
    } catch (e) {
      const text = errorText(e, 'Could not load events')
      if (/expired|reconnect/i.test(text)) await status()
      error.value = text
      return
    }
    const seen = new Set<string>()
    events.value = all.filter((e) => !seen.has(e.id) && seen.add(e.id))
  }

  async function create(data: Record<string, unknown>): Promise<CalEvent | null> {
    error.value = ''
    try {
      const r = await CreateCalendarEvent(token(), JSON.stringify(data))
      cache.clear()
      const made = readEvent(r)
      if (made) events.value = [...events.value.filter((e) => e.id !== made.id), made]
      return made
    } catch (e) {
      error.value = errorText(e, 'Could not create the event')
      return null
    }
  }

  async function update(id: string, data: Record<string, unknown>): Promise<boolean> {
    error.value = ''
    try {
      const r = await UpdateCalendarEvent(token(), id, JSON.stringify(data))
      cache.clear()
      const changed = readEvent(r)
      if (changed) events.value = events.value.map((e) => (e.id === id ? changed : e))
      return true
    } catch (e) {
      error.value = errorText(e, 'Could not save the event')
      return false
    }
  }

  async function remove(id: string): Promise<boolean> {
    error.value = ''
    try {
      await DeleteCalendarEvent(token(), id)
      cache.clear()
      events.value = events.value.filter((e) => e.id !== id)
      return true
    } catch (e) {
      error.value = errorText(e, 'Could not delete the event')
      return false
    }
  }

  return {
    connected,
    checked,
    waiting,
    error,
    events,
    useClock,
    status,
    connect,
    cancelConnect,
    disconnect,
    load,
    create,
    update,
    remove,
  }
})
