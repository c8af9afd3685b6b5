// The one way this page talks to the host: call a binding or window operation by name, and
// listen to the host's events. Two transports sit behind it: the GTK shell injects
// `window.__zavik` before the page runs; the browser shell answers on the page's own origin
// (POST /__zavik/call, server-sent events on /__zavik/events).

export type HostEventHandler = (data: unknown) => void

/** What the GTK shell's user script defines. */
export interface NativeHost {
  call(name: string, args: unknown[]): Promise<unknown>
  onEvent(fn: (name: string, data: unknown) => void): void
}

declare global {
  interface Window {
    __zavik?: NativeHost
  }
}

export interface Transport {
  readonly kind: 'gtk' | 'browser'
  call(name: string, args: unknown[]): Promise<unknown>
  /** Starts delivering host events to `dispatch`; called once per transport. */
  listen(dispatch: (name: string, data: unknown) => void): void
}

function asError(e: unknown): Error {
  if (e instanceof Error) return e
  if (typeof e === 'string') return new Error(e)
  if (e && typeof e === 'object' && typeof (e as { message?: unknown }).message === 'string') {
    return new Error((e as { message: string }).message)
  }
  return new Error(String(e))
}

export function gtkTransport(native: NativeHost): Transport {
  return {
    kind: 'gtk',
    async call(name, args) {
      try {
        const r = await native.call(name, args)
        return r === undefined ? null : r
      } catch (e) {
        throw asError(e)
      }
    },
    listen(dispatch) {
      native.onEvent((name, data) => dispatch(name, data === undefined ? null : data))
    },
  }
}

export interface BrowserTransportOptions {
  /** Prefix for the two routes; empty means the page's own origin. */
  base?: string
  fetch?: typeof fetch
  EventSource?: typeof EventSource
}

export function browserTransport(opts: BrowserTransportOptions = {}): Transport {
  const base = opts.base ?? ''
  const doFetch = opts.fetch ?? ((...a: Parameters<typeof fetch>) => fetch(...a))
  const ES = opts.EventSource ?? (typeof EventSource === 'undefined' ? undefined : EventSource)
  return {
    kind: 'browser',
    async call(name, args) {
      let res: Response
      try {
        res = await doFetch(`${base}/__zavik/call`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          credentials: 'same-origin',
          body: JSON.stringify({ name, args }),
        })
      } catch (e) {
        throw new Error(`host unreachable: ${asError(e).message}`)
      }
      const text = await res.text()
      let body: unknown
      try {
        body = text === '' ? undefined : JSON.parse(text)
      } catch {
        body = undefined
      }
      if (body && typeof body === 'object' && 'error' in body) {
        throw new Error(String((body as { error: unknown }).error))
      }
      if (!res.ok) throw new Error(`host answered HTTP ${res.status} to ${name}`)
      if (!body || typeof body !== 'object') throw new Error(`host sent an unreadable reply to ${name}`)
      const result = (body as { result?: unknown }).result
      return result === undefined ? null : result
    },
    listen(dispatch) {
      if (!ES) return
      const es = new ES(`${base}/__zavik/events`)
      es.onmessage = (ev: MessageEvent) => {
        let msg: unknown
        try {
          msg = JSON.parse(String(ev.data))
        } catch {
          console.warn('[bridge] unreadable event', ev.data)
          return
        }
        if (!msg || typeof msg !== 'object' || typeof (msg as { name?: unknown }).name !== 'string') return
        const { name, data } = msg as { name: string; data?: unknown }
        dispatch(name, data === undefined ? null : data)
      }
    },
  }
}

export class Bridge {
  private transport: Transport | null = null
  private listening = false
  private readonly handlers = new Map<string, Set<HostEventHandler>>()

  constructor(private readonly select: () => Transport) {}

  get kind(): Transport['kind'] {
    return this.current().kind
  }

  private current(): Transport {
    if (!this.transport) this.transport = this.select()
    return this.transport
  }

  call(name: string, ...args: unknown[]): Promise<unknown> {
    let t: Transport
    try {
      t = this.current()
    } catch (e) {
      return Promise.reject(asError(e))
    }
    return t.call(name, args)
  }

  /** Subscribes to one host event; returns the unsubscribe function. */
  on(event: string, fn: HostEventHandler): () => void {
    let set = this.handlers.get(event)
    if (!set) this.handlers.set(event, (set = new Set()))
    set.add(fn)
    if (!this.listening) {
      this.listening = true
      this.current().listen((name, data) => this.dispatch(name, data))
    }
    return () => {
      set.delete(fn)
    }
  }

  /** Delivers one event to its subscribers; one failing handler does not stop the others. */
  dispatch(name: string, data: unknown): void {
    const set = this.handlers.get(name)
    if (!set) return
    for (const fn of [...set]) {
      try {
        fn(data)
      } catch (e) {
        console.error(`[bridge] handler for "${name}" failed`, e)
      }
    }
  }
}

export function selectTransport(win: Window = window): Transport {
  return win.__zavik ? gtkTransport(win.__zavik) : browserTransport()
}

let bridge = new Bridge(() => selectTransport())

export function call(name: string, ...args: unknown[]): Promise<unknown> {
  return bridge.call(name, ...args)
}

export function on(event: string, fn: HostEventHandler): () => void {
  return bridge.on(event, fn)
}

export function bridgeKind(): Transport['kind'] {
  return bridge.kind
}

/** Replaces the page's bridge (tests and tooling only). */
export function useBridge(b: Bridge): void {
  bridge = b
}
