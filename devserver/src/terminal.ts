// The sandbox terminal socket (/ws/terminal, Phoenix Channels v2 frames): a topic per sandbox
// ("terminal:<sandbox>"), and a real shell of this machine in a pseudo-terminal per "terminal.start".
// The pseudo-terminal comes from a small python3 helper (no native module); the shell runs in the
// sandbox's working directory with a minimal environment, and its whole session is killed when the
// terminal or the socket closes, or the sandbox stops.
import { spawn, type ChildProcessWithoutNullStreams } from 'node:child_process'
import { existsSync } from 'node:fs'
import type { IncomingMessage } from 'node:http'
import type { Duplex } from 'node:stream'
import { StringDecoder } from 'node:string_decoder'
import { fileURLToPath } from 'node:url'
import { WebSocketServer, type WebSocket } from 'ws'
import { agentsOf } from './agents.ts'
import type { App } from './app.ts'
import { ApiError } from './http.ts'
import { socketToken } from './realtime.ts'
import type { UserRec } from './store.ts'
import { isPlainObject } from './util.ts'

type Frame = [string | null, string | null, string, string, unknown]

export const SHELLS = ['/bin/sh', '/bin/bash', '/bin/zsh'] as const
const HELPER = fileURLToPath(new URL('../terminal-helper.py', import.meta.url))
const MAX_TERMINALS_PER_SOCKET = 4
const MAX_INPUT = 64 * 1024

/** The offered shells that this machine has. */
export function availableShells(): string[] {
  return SHELLS.filter((s) => existsSync(s))
}

interface Term {
  id: string
  topic: string
  sandboxId: string
  shell: string
  proc: ChildProcessWithoutNullStreams
  exited: boolean
}

class TermConn {
  joins = new Map<string, string | null>() // topic -> join_ref
  terms = new Map<string, Term>()
  lastSeen = Date.now()
  constructor(
    readonly ws: WebSocket,
    readonly user: UserRec,
  ) {}

  push(topic: string, event: string, payload: unknown): void {
    if (!this.joins.has(topic) || this.ws.readyState !== this.ws.OPEN) return
    this.ws.send(JSON.stringify([this.joins.get(topic) ?? null, null, topic, event, payload]))
  }

  reply(joinRef: string | null, ref: string | null, topic: string, status: 'ok' | 'error', response: unknown = {}) {
    if (this.ws.readyState === this.ws.OPEN)
      this.ws.send(JSON.stringify([joinRef, ref, topic, 'phx_reply', { status, response }]))
  }
}

function frame(kind: 'd' | 'r', payload: Buffer): Buffer {
  const head = Buffer.alloc(5)
  head.write(kind, 0, 'latin1')
  head.writeUInt32BE(payload.length, 1)
  return Buffer.concat([head, payload])
}

export class TerminalHub {
  private wss = new WebSocketServer({
    noServer: true,
    maxPayload: 256 * 1024,
    handleProtocols: (protocols) => (protocols.has('phoenix') ? 'phoenix' : false),
  })
  private conns = new Set<TermConn>()
  private sweeper: NodeJS.Timeout
  private unlisten: () => void

  constructor(
    private app: App,
    idleTimeoutMs = 60_000,
  ) {
    this.sweeper = setInterval(
      () => {
        const limit = Date.now() - idleTimeoutMs
        for (const c of this.conns) if (c.lastSeen < limit) c.ws.terminate()
      },
      Math.min(idleTimeoutMs, 10_000),
    )
    this.sweeper.unref()
    // A sandbox that stops running takes its shells with it.
    this.unlisten = agentsOf(app).onSandbox((sandboxId, state, event) => {
      if (state === 'running') return
      for (const c of this.conns)
        for (const t of c.terms.values()) {
          if (t.sandboxId !== sandboxId) continue
          c.push(t.topic, 'terminal.error', { message: `Sandbox ${event}`, terminal_id: t.id })
          this.kill(t)
        }
    })
  }

  /** Number of shells running now (tests check that none is left). */
  running(): number {
    let n = 0
    for (const c of this.conns) for (const t of c.terms.values()) if (!t.exited) n++
    return n
  }

  handleUpgrade(req: IncomingMessage, socket: Duplex, head: Buffer): void {
    let user: UserRec
    try {
      user = this.app.verifyToken(socketToken(req)).user
    } catch (e) {
      if (e instanceof ApiError) {
        socket.end('HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 0\r\n\r\n')
        return
      }
      throw e
    }
    this.wss.handleUpgrade(req, socket, head, (ws) => this.accept(ws, user))
  }

  private accept(ws: WebSocket, user: UserRec): void {
    const conn = new TermConn(ws, user)
    this.conns.add(conn)
    ws.on('message', (data, isBinary) => {
      conn.lastSeen = Date.now()
      if (isBinary) return
      let f: unknown
      try {
        f = JSON.parse(data.toString())
      } catch {
        return
      }
      if (!Array.isArray(f) || f.length !== 5 || typeof f[2] !== 'string' || typeof f[3] !== 'string') return
      const [joinRef, ref, topic, event, payload] = f as Frame
      try {
        this.onFrame(conn, text(joinRef), text(ref), topic, event, isPlainObject(payload) ? payload : {})
      } catch (e) {
        console.error('devserver: terminal frame failed:', e)
      }
    })
    ws.on('close', () => this.drop(conn))
    ws.on('error', () => this.drop(conn))
  }

  private drop(conn: TermConn): void {
    if (!this.conns.delete(conn)) return
    for (const t of conn.terms.values()) this.kill(t)
  }

  private onFrame(
    conn: TermConn,
    joinRef: string | null,
    ref: string | null,
    topic: string,
    event: string,
    body: Record<string, unknown>,
  ): void {
    if (topic === 'phoenix' && event === 'heartbeat') return conn.reply(null, ref, 'phoenix', 'ok')
    if (event === 'phx_join') return this.join(conn, joinRef, ref, topic)
    if (!conn.joins.has(topic)) return conn.reply(joinRef, ref, topic, 'error', { reason: 'unmatched topic' })
    const fail = (reason: string) => conn.reply(joinRef, ref, topic, 'error', { reason })
    if (event === 'phx_leave') {
      for (const t of conn.terms.values()) if (t.topic === topic) this.kill(t)
      conn.reply(joinRef, ref, topic, 'ok')
      conn.joins.delete(topic)
      return
    }
    if (event === 'terminal.start') return this.start(conn, joinRef, ref, topic, body)
    const id = typeof body.terminal_id === 'string' ? body.terminal_id : ''
    const t = conn.terms.get(id)
    if (!t || t.topic !== topic) return fail('unknown terminal')
    switch (event) {
      case 'terminal.input': {
        if (typeof body.data !== 'string') return fail('data must be a string')
        const bytes = Buffer.from(body.data, 'utf8')
        if (bytes.length > MAX_INPUT) return fail('input too large')
        if (!t.exited) t.proc.stdin.write(frame('d', bytes))
        return conn.reply(joinRef, ref, topic, 'ok')
      }
      case 'terminal.resize': {
        const rows = body.rows
        const cols = body.cols
        const ok = (v: unknown): v is number => typeof v === 'number' && Number.isInteger(v) && v >= 1 && v <= 1000
        if (!ok(rows) || !ok(cols)) return fail('rows and cols must be integers from 1 to 1000')
        const size = Buffer.alloc(4)
        size.writeUInt16BE(rows, 0)
        size.writeUInt16BE(cols, 2)
        if (!t.exited) t.proc.stdin.write(frame('r', size))
        return conn.reply(joinRef, ref, topic, 'ok')
      }
      case 'terminal.close':
        this.kill(t)
        return conn.reply(joinRef, ref, topic, 'ok', { terminal_id: t.id })
      default:
        return fail('unknown event')
    }
  }

  private join(conn: TermConn, joinRef: string | null, ref: string | null, topic: string): void {
    const m = /^terminal:(.+)$/.exec(topic)
    const agents = agentsOf(this.app)
    if (!m) return conn.reply(joinRef, ref, topic, 'error', { reason: 'unmatched topic' })
    const a = agents.bySandbox(m[1])
    if (!a || !agents.mayUseSandbox(a.sandbox_id, conn.user))
      return conn.reply(joinRef, ref, topic, 'error', { reason: a ? 'unauthorized' : 'sandbox not found' })
    conn.joins.set(topic, joinRef)
    conn.reply(joinRef, ref, topic, 'ok', { sandbox_id: a.sandbox_id, status: a.state, shells: availableShells() })
  }

  private start(
    conn: TermConn,
    joinRef: string | null,
    ref: string | null,
    topic: string,
    body: Record<string, unknown>,
  ): void {
    const agents = agentsOf(this.app)
    const a = agents.bySandbox(topic.slice('terminal:'.length))
    const error = (message: string) => {
      conn.reply(joinRef, ref, topic, 'error', { reason: message })
      conn.push(topic, 'terminal.error', { message })
    }
    if (!a || !agents.mayUseSandbox(a.sandbox_id, conn.user)) return error('Sandbox not found')
    if (a.state !== 'running') return error(`Sandbox is ${a.state}`)
    const asked = typeof body.shell === 'string' && body.shell ? body.shell : '/bin/zsh'
    if (!(SHELLS as readonly string[]).includes(asked)) return error(`Unsupported shell: ${asked}`)
    // The pick when this machine has it, else the nearest one it has.
    const shell = [asked, '/bin/bash', '/bin/sh'].find((s) => existsSync(s))
    if (!shell) return error('No shell available')
    const live = [...conn.terms.values()].filter((t) => !t.exited).length
    if (live >= MAX_TERMINALS_PER_SOCKET) return error('Too many terminals open')

    const cwd = agents.workdir(a)
    const id = `term-${this.app.store.rng.code(12)}`
    const proc = spawn('python3', [HELPER, shell, '24', '80'], {
      cwd,
      // A minimal environment: nothing of the devserver's own (secrets, tokens) reaches the shell.
      env: {
        PATH: '/usr/local/bin:/usr/bin:/bin',
        HOME: cwd,
        TERM: 'xterm-256color',
        LANG: 'C.UTF-8',
        SHELL: shell,
        USER: 'sandbox',
      },
      stdio: ['pipe', 'pipe', 'pipe'],
    })
    const t: Term = { id, topic, sandboxId: a.sandbox_id, shell, proc, exited: false }
    conn.terms.set(id, t)
    const decoder = new StringDecoder('utf8')
    proc.stdout.on('data', (chunk: Buffer) => {
      const data = decoder.write(chunk)
      if (data) conn.push(topic, 'terminal.output', { data, terminal_id: id })
    })
    proc.stderr.on('data', (chunk: Buffer) => console.error('devserver: terminal helper:', chunk.toString().trim()))
    proc.stdin.on('error', () => {}) // the helper is gone; its exit is reported below
    proc.on('error', (e) => {
      if (t.exited) return
      t.exited = true
      conn.terms.delete(id)
      conn.push(topic, 'terminal.error', { message: `Cannot start the terminal: ${e.message}`, terminal_id: id })
    })
    proc.on('exit', (code, signal) => {
      if (t.exited) return
      t.exited = true
      conn.terms.delete(id)
      const rest = decoder.end()
      if (rest) conn.push(topic, 'terminal.output', { data: rest, terminal_id: id })
      conn.push(topic, 'terminal.exited', {
        exit_code: code ?? (signal ? 128 + (signalNumber[signal] ?? 0) : -1),
        terminal_id: id,
      })
    })
    conn.reply(joinRef, ref, topic, 'ok', { terminal_id: id, shell })
    conn.push(topic, 'terminal.started', { terminal_id: id, shell })
  }

  /** Ends the helper, which kills every process of the shell's session. */
  private kill(t: Term): void {
    if (t.exited || t.proc.exitCode !== null) return
    t.proc.kill('SIGTERM')
    // A helper that does not go within two seconds is killed outright.
    const hard = setTimeout(() => t.proc.exitCode === null && t.proc.kill('SIGKILL'), 2000)
    hard.unref()
    t.proc.once('exit', () => clearTimeout(hard))
  }

  /** Closes every socket and waits until every shell is gone. */
  async close(): Promise<void> {
    clearInterval(this.sweeper)
    this.unlisten()
    const procs: Promise<void>[] = []
    for (const c of this.conns) {
      for (const t of c.terms.values()) {
        if (t.proc.exitCode !== null || t.proc.signalCode !== null) continue
        procs.push(new Promise((resolve) => t.proc.once('exit', () => resolve())))
        this.kill(t)
      }
      c.ws.terminate()
    }
    this.conns.clear()
    this.wss.close()
    await Promise.all(procs)
  }
}

const signalNumber: Record<string, number> = { SIGHUP: 1, SIGINT: 2, SIGKILL: 9, SIGTERM: 15 }

function text(v: unknown): string | null {
  return typeof v === 'string' ? v : typeof v === 'number' ? String(v) : null
}
