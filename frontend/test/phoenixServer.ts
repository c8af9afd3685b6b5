// A small Phoenix Channels server (protocol 2.0.0) on the loopback interface for the socket
// tests: it answers joins and heartbeats, records what clients push, and can drop every
// connection or send an event to a topic.
import { createServer, type Server } from 'node:http'
import type { AddressInfo } from 'node:net'
import { WebSocketServer, type WebSocket } from 'ws'

type Frame = [string | null, string | null, string, string, unknown]

export interface Received {
  path: string
  token: string | null
  topic: string
  event: string
  payload: unknown
}

export class PhoenixTestServer {
  readonly received: Received[] = []
  readonly connects: { path: string; token: string | null }[] = []
  /** Topics whose join is refused. */
  refuse = new Set<string>()
  /** Tokens refused at connect (HTTP 403, as the platform does). */
  badTokens = new Set<string>()
  private http: Server
  private wss = new WebSocketServer({ noServer: true })
  private sockets = new Set<{ ws: WebSocket; joins: Map<string, string | null>; path: string }>()

  constructor() {
    this.http = createServer((_q, r) => r.writeHead(404).end())
    this.http.on('upgrade', (req, socket, head) => {
      const url = new URL(req.url ?? '/', 'http://x')
      const token = url.searchParams.get('token')
      this.connects.push({ path: url.pathname, token })
      if (token && this.badTokens.has(token)) {
        socket.end('HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n')
        return
      }
      this.wss.handleUpgrade(req, socket, head, (ws) => this.accept(ws, url.pathname, token))
    })
  }

  async start(): Promise<string> {
    await new Promise<void>((r) => this.http.listen(0, '127.0.0.1', () => r()))
    return `http://127.0.0.1:${(this.http.address() as AddressInfo).port}/api/v1`
  }

  private accept(ws: WebSocket, path: string, token: string | null): void {
    const conn = { ws, joins: new Map<string, string | null>(), path }
    this.sockets.add(conn)
    ws.on('close', () => this.sockets.delete(conn))
    ws.on('message', (data) => {
      const [joinRef, ref, topic, event, payload] = JSON.parse(String(data)) as Frame
      const reply = (status: string, response: unknown = {}) =>
        ws.send(JSON.stringify([joinRef, ref, topic, 'phx_reply', { status, response }]))
      if (topic === 'phoenix' && event === 'heartbeat') return reply('ok')
      this.received.push({ path, token, topic, event, payload })
      if (event === 'phx_join') {
        if (this.refuse.has(topic)) return reply('error', { reason: 'unauthorized' })
        conn.joins.set(topic, joinRef)
        return reply('ok')
      }
      if (event === 'phx_leave') {
        conn.joins.delete(topic)
        return reply('ok')
      }
      reply('ok')
    })
  }

  /** Sends `event` to every connection that joined `topic`. */
  send(topic: string, event: string, payload: unknown): void {
    for (const c of this.sockets) {
      if (c.joins.has(topic)) c.ws.send(JSON.stringify([c.joins.get(topic), null, topic, event, payload]))
    }
  }

  /** Cuts every connection, as a network failure would. */
  dropAll(): void {
    for (const c of this.sockets) c.ws.terminate()
  }

  pushes(event: string): Received[] {
    return this.received.filter((r) => r.event === event)
  }

  async close(): Promise<void> {
    for (const c of this.sockets) c.ws.terminate()
    this.wss.close()
    await new Promise<void>((r) => this.http.close(() => r()))
  }
}

export async function until(cond: () => boolean, ms = 5000, what = 'condition'): Promise<void> {
  const end = Date.now() + ms
  while (!cond()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
    await new Promise((r) => setTimeout(r, 10))
  }
}
