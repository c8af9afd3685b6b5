import { after } from 'node:test'
import { Socket, type Channel } from 'phoenix'
import WebSocket from 'ws'
import { DEFAULT_JWT_SECRET, type Options } from '../src/app.ts'
import { startServer, type DevServer } from '../src/server.ts'

export interface Reply {
  status: number
  body: any
  headers: Headers
}

export interface TestServer {
  srv: DevServer
  api(
    method: string,
    path: string,
    opts?: { token?: string; body?: unknown; raw?: string | Buffer; headers?: Record<string, string> },
  ): Promise<Reply>
  login(email: string): Promise<{ user: any; tokens: any }>
  password(email: string): string
}

/** A fresh in-process server on a system-chosen port, closed when the test file ends. */
export async function startTestServer(over: Partial<Options> = {}): Promise<TestServer> {
  const srv = await startServer({
    port: 0,
    seed: 1,
    dataFile: null,
    tokenTtl: 900,
    jwtSecret: DEFAULT_JWT_SECRET,
    agentDelayMs: 10,
    ...over,
  })
  after(() => srv.close())
  const api: TestServer['api'] = async (method, path, opts = {}) => {
    const headers: Record<string, string> = { ...(opts.headers ?? {}) }
    if (opts.token) headers.Authorization = `Bearer ${opts.token}`
    let body: string | Buffer | undefined = opts.raw
    if (opts.body !== undefined) {
      headers['Content-Type'] = 'application/json'
      body = JSON.stringify(opts.body)
    }
    const url =
      path.startsWith('/__') || path.startsWith('/uploads') || path.startsWith('/avatars')
        ? srv.origin + path
        : srv.apiBase + path
    const res = await fetch(url, { method, headers, body, redirect: 'manual' })
    const text = await res.text()
    let parsed: unknown = text
    try {
      parsed = JSON.parse(text)
    } catch {
      /* not JSON */
    }
    return { status: res.status, body: parsed, headers: res.headers }
  }
  const password = (email: string) => srv.accounts.find((a) => a.email === email)!.password
  const login = async (email: string) => {
    const r = await api('POST', '/auth/login', { body: { email, password: password(email) } })
    if (r.status !== 200) throw new Error(`login ${email}: ${JSON.stringify(r.body)}`)
    return r.body.data
  }
  return { srv, api, login, password }
}

/** Connects the official Phoenix client and joins `topic`; the socket is closed when the file ends. */
export async function joinSocket(
  srv: DevServer,
  path: '/ws' | '/ws/user',
  topic: string,
  token: string,
  opts: Record<string, unknown> = {},
): Promise<{ socket: Socket; channel: Channel; events: { event: string; payload: any }[] }> {
  const socket = new Socket(srv.origin.replace('http', 'ws') + path, {
    transport: WebSocket as any,
    params: { token },
    reconnectAfterMs: () => 100,
    ...opts,
  })
  after(() => socket.disconnect())
  socket.connect()
  const channel = socket.channel(topic, {})
  const events: { event: string; payload: any }[] = []
  channel.onMessage = (event, payload) => {
    if (!event.startsWith('phx_') && !event.startsWith('chan_reply_')) events.push({ event, payload })
    return payload
  }
  await new Promise<void>((resolve, reject) => {
    channel
      .join()
      .receive('ok', () => resolve())
      .receive('error', (e: unknown) => reject(new Error(`join failed: ${JSON.stringify(e)}`)))
  })
  return { socket, channel, events }
}

export function push(channel: Channel, event: string, payload: object): Promise<{ status: string; response: any }> {
  return new Promise((resolve) => {
    channel
      .push(event, payload)
      .receive('ok', (response: unknown) => resolve({ status: 'ok', response }))
      .receive('error', (response: unknown) => resolve({ status: 'error', response }))
      .receive('timeout', () => resolve({ status: 'timeout', response: null }))
  })
}

/** Waits until `pred` holds, polling; fails after `ms`. */
export async function waitFor<T>(pred: () => T | undefined | false, ms = 3000, what = 'condition'): Promise<T> {
  const end = Date.now() + ms
  for (;;) {
    const v = pred()
    if (v) return v
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
    await new Promise((r) => setTimeout(r, 10))
  }
}

export const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))

/** The main workspace and its channels, as alice sees them. */
export async function demoIds(t: TestServer, token: string) {
  const ws = (await t.api('GET', '/workspaces/', { token })).body.data.workspaces[0]
  const channels = (await t.api('GET', `/workspaces/${ws.id}/channels/`, { token })).body.data.channels
  const dms = (await t.api('GET', `/workspaces/${ws.id}/dms/`, { token })).body.data
  const byName = (n: string) => channels.find((c: any) => c.name === n)
  return { ws, channels, dms, byName }
}
