import type { KeyValueStore } from '../src/lib/storage'
import { Bridge, gtkTransport, useBridge, type NativeHost } from '../src/host/bridge'
import type { Message } from '../src/lib/chat/shapes'

export function memoryStore(init: Record<string, string> = {}): KeyValueStore & { data: Map<string, string> } {
  const data = new Map(Object.entries(init))
  return {
    data,
    getItem: (k) => data.get(k) ?? null,
    setItem: (k, v) => void data.set(k, v),
    removeItem: (k) => void data.delete(k),
  }
}

export const SHELL = { protocol: 'zavik:', host: 'app' }
export const HTTP = { protocol: 'http:', host: '127.0.0.1:41234' }

type Handler = (...args: any[]) => unknown

/**
 * A stand-in for the GTK shell's injected object: answers calls from a table of handlers
 * (unknown names are rejected as the shell does) and can emit events to the page.
 */
export class FakeNativeHost implements NativeHost {
  calls: { name: string; args: unknown[] }[] = []
  private listeners: ((name: string, data: unknown) => void)[] = []
  constructor(public handlers: Record<string, Handler> = {}) {}

  async call(name: string, args: unknown[]): Promise<unknown> {
    this.calls.push({ name, args })
    const h = this.handlers[name]
    if (!h) throw new Error(`unknown binding: ${name}`)
    return await h(...args)
  }

  onEvent(fn: (name: string, data: unknown) => void): void {
    this.listeners.push(fn)
  }

  emit(name: string, data?: unknown): void {
    for (const l of this.listeners) l(name, data)
  }

  names(): string[] {
    return this.calls.map((c) => c.name)
  }
}

/** Routes the page's bridge to a fake native host. */
export function installFakeHost(handlers: Record<string, Handler> = {}): FakeNativeHost {
  const host = new FakeNativeHost(handlers)
  useBridge(new Bridge(() => gtkTransport(host)))
  return host
}

/** A plain text message from `user_id`; tests override what they look at. */
export function chatMessage(over: Partial<Message> = {}): Message {
  return {
    id: 'm1',
    channel_id: 'c1',
    user_id: 'u-bob',
    content: 'hello',
    type: 'text',
    created: new Date(Date.UTC(2025, 0, 1, 10)).toISOString(),
    modified: '',
    edited_at: null,
    edited_by: null,
    parent_id: null,
    is_deleted: false,
    encrypted: false,
    key_version: 0,
    reply_count: 0,
    latest_reply_at: null,
    bot_app_id: null,
    reactions: [],
    files: null,
    link_previews: null,
    ...over,
  }
}
