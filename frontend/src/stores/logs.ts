// The host's log as the log panel shows it: live "log-entry" events, at most the last 500.
import { defineStore } from 'pinia'
import { ref, shallowRef, triggerRef } from 'vue'
import { on } from '../host/bridge'
import { ClearLogs, GetLogs, type LogEntry } from '../host/bindings'
import { ClipboardSetText } from '../host/window'
import { errorText } from '../lib/errors'

export const MAX_LOG_ENTRIES = 500

function isEntry(v: unknown): v is LogEntry {
  return !!v && typeof v === 'object' && typeof (v as LogEntry).message === 'string'
}

function norm(v: LogEntry): LogEntry {
  return { timestamp: String(v.timestamp ?? ''), level: String(v.level ?? ''), message: v.message }
}

const same = (a: LogEntry, b: LogEntry) => a.timestamp === b.timestamp && a.level === b.level && a.message === b.message

/** The buffer's lines after `fetched` (the host's copy) and `live` (events seen since asking). */
export function mergeLogs(fetched: LogEntry[], live: LogEntry[]): LogEntry[] {
  // Events that arrived while the copy was on its way may or may not be in it: skip those
  // that match the copy's tail.
  let skip = 0
  for (let n = Math.min(live.length, fetched.length); n > 0; n--) {
    const tail = fetched.slice(fetched.length - n)
    if (tail.every((e, i) => same(e, live[i]!))) {
      skip = n
      break
    }
  }
  const all = fetched.concat(live.slice(skip))
  return all.length > MAX_LOG_ENTRIES ? all.slice(all.length - MAX_LOG_ENTRIES) : all
}

export function formatLogs(entries: readonly LogEntry[]): string {
  return entries.map((e) => `[${e.timestamp}] ${e.level}: ${e.message}\n`).join('')
}

export const useLogsStore = defineStore('logs', () => {
  const entries = shallowRef<LogEntry[]>([])
  const visible = ref(false)
  const notice = ref('')
  let started = false
  let pending: LogEntry[] | null = null

  function push(e: LogEntry): void {
    if (pending) pending.push(e)
    const list = entries.value
    list.push(e)
    if (list.length > MAX_LOG_ENTRIES) list.splice(0, list.length - MAX_LOG_ENTRIES)
    triggerRef(entries)
  }

  function start(): void {
    if (started) return
    started = true
    on('log-entry', (d) => {
      if (isEntry(d)) push(norm(d))
    })
  }

  /** Takes the host's whole buffer (lines written before this page listened included). */
  async function refresh(): Promise<void> {
    pending = []
    try {
      const got = await GetLogs()
      const fetched = Array.isArray(got) ? got.filter(isEntry).map(norm) : []
      entries.value = mergeLogs(fetched, pending)
    } catch (e) {
      console.warn('[logs] GetLogs:', errorText(e))
    } finally {
      pending = null
    }
  }

  function show(v = !visible.value): void {
    visible.value = v
    if (v) void refresh()
  }

  async function copy(): Promise<void> {
    const text = formatLogs(entries.value)
    try {
      await ClipboardSetText(text)
    } catch {
      try {
        await navigator.clipboard.writeText(text)
      } catch (e) {
        notice.value = `Copy failed: ${errorText(e)}`
        return
      }
    }
    notice.value = `Copied ${entries.value.length} line${entries.value.length === 1 ? '' : 's'}`
  }

  async function clear(): Promise<void> {
    // Cleared here first: the host's own "Logs cleared" line arrives as an event and stays.
    entries.value = []
    try {
      await ClearLogs()
    } catch (e) {
      notice.value = `Clear failed: ${errorText(e)}`
    }
  }

  return { entries, visible, notice, start, refresh, show, copy, clear, push }
})
