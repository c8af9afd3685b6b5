// The terminal socket of an agent's sandbox: topic "terminal:<sandbox>", a shell started on demand,
// keystrokes in, output out, resizes, and the process's end. Input, resize and close go out only
// while the server has named the running terminal.
import { Socket, type Channel } from 'phoenix'
import { HEARTBEAT_MS, reconnectDelay } from './address'

export const TERMINAL_TOPIC_PREFIX = 'terminal:'
export const SHELLS = ['/bin/zsh', '/bin/bash', '/bin/sh'] as const
export const DEFAULT_SHELL = '/bin/zsh'
export const JOIN_FAILED = 'Failed to join terminal channel'

export type TerminalState = 'disconnected' | 'connected' | 'running'
export const STATE_LABELS: Record<TerminalState, string> = {
  disconnected: 'Disconnected',
  connected: 'Connected',
  running: 'Running',
}

export interface TerminalView {
  /** Text to write to the terminal as it came. */
  write(data: string): void
  /** The terminal's size now, sent as soon as the server names the terminal. */
  size(): { rows: number; cols: number }
  /** State changes and the error shown under the terminal ('' clears it). */
  changed?(state: TerminalState, error: string): void
}

export interface TerminalDeps {
  token(): string
  SocketClass?: typeof Socket
  transport?: new (endpoint: string) => object
  console?: Pick<Console, 'warn' | 'error'>
}

const GREY = '\x1b[90m'
const RED = '\x1b[31m'
const RESET = '\x1b[0m'

function obj(v: unknown): Record<string, unknown> {
  return v && typeof v === 'object' ? (v as Record<string, unknown>) : {}
}

export class TerminalSocket {
  private socket: Socket | null = null
  private channel: Channel | null = null
  private joined = false
  terminalId: string | null = null
  shell = ''
  state: TerminalState = 'disconnected'
  error = ''
  /** The shells the server says it has, when its join reply names them. */
  offered: string[] = []

  constructor(
    private readonly deps: TerminalDeps,
    private readonly view: TerminalView,
  ) {}

  private set(state: TerminalState, error = this.error): void {
    this.state = state
    this.error = error
    this.view.changed?.(state, error)
  }

  /** Opens the socket and joins the sandbox's topic; nothing runs until `start`. */
  connect(url: string, sandboxId: string): void {
    if (this.socket) return
    const S = this.deps.SocketClass ?? Socket
    const opts: Record<string, unknown> = {
      params: () => ({ token: this.deps.token() }),
      reconnectAfterMs: reconnectDelay,
      rejoinAfterMs: reconnectDelay,
      heartbeatIntervalMs: HEARTBEAT_MS,
    }
    if (this.deps.transport) opts.transport = this.deps.transport
    const s = new S(url, opts)
    this.socket = s
    const ch = s.channel(TERMINAL_TOPIC_PREFIX + sandboxId, {})
    this.channel = ch
    ch.on('terminal.started', (p: unknown) => this.onStarted(obj(p)))
    ch.on('terminal.output', (p: unknown) => {
      const d = obj(p).data
      if (typeof d === 'string') this.view.write(d)
    })
    ch.on('terminal.exited', (p: unknown) => this.onExited(obj(p)))
    ch.on('terminal.error', (p: unknown) => this.onError(obj(p)))
    const lost = () => {
      this.joined = false
      this.terminalId = null
      if (this.socket) this.set('disconnected')
    }
    ch.onError(lost)
    ch.onClose(lost)
    s.onClose(lost)
    s.connect()
    ch.join()
      .receive('ok', (r: unknown) => {
        const shells = obj(r).shells
        if (Array.isArray(shells)) this.offered = shells.filter((x): x is string => typeof x === 'string')
        this.joined = true
        this.set('connected', '')
      })
      .receive('error', (r: unknown) => {
        const reason = obj(r).reason
        this.set('disconnected', typeof reason === 'string' && reason ? reason : JOIN_FAILED)
      })
  }

  get connected(): boolean {
    return this.joined
  }

  /** Asks the server for a shell; the terminal runs once it answers "terminal.started". */
  start(shell: string = DEFAULT_SHELL): boolean {
    if (!this.channel || !this.joined || this.terminalId) return false
    this.error = ''
    this.channel.push('terminal.start', { shell })
    return true
  }

  input(data: string): void {
    if (this.channel && this.terminalId && data)
      this.channel.push('terminal.input', { data, terminal_id: this.terminalId })
  }

  resize(rows: number, cols: number): void {
    if (!this.channel || !this.terminalId || !(rows > 0) || !(cols > 0)) return
    this.channel.push('terminal.resize', { rows, cols, terminal_id: this.terminalId })
  }

  /** "Stop": the server ends the shell and answers with its exit. */
  close(): void {
    if (this.channel && this.terminalId) this.channel.push('terminal.close', { terminal_id: this.terminalId })
  }

  /** Leaving the tab: the terminal closed, the topic left and the socket shut. */
  disconnect(): void {
    this.close()
    const ch = this.channel
    const s = this.socket
    this.channel = null
    this.socket = null
    this.joined = false
    this.terminalId = null
    try {
      ch?.leave()
    } catch {
      /* already gone */
    }
    s?.disconnect()
    this.set('disconnected')
  }

  private onStarted(p: Record<string, unknown>): void {
    const id = p.terminal_id
    if (typeof id !== 'string' && typeof id !== 'number') return
    this.terminalId = String(id)
    this.shell = typeof p.shell === 'string' ? p.shell : ''
    const { rows, cols } = this.view.size()
    this.resize(rows, cols)
    this.set('running', '')
  }

  private onExited(p: Record<string, unknown>): void {
    const code = typeof p.exit_code === 'number' ? p.exit_code : -1
    this.terminalId = null
    this.view.write(`\r\n${GREY}[Process exited with code ${code}]${RESET}\r\n`)
    this.set(this.joined ? 'connected' : 'disconnected')
  }

  private onError(p: Record<string, unknown>): void {
    const message = typeof p.message === 'string' && p.message ? p.message : 'unknown error'
    this.view.write(`\r\n${RED}[Error: ${message}]${RESET}\r\n`)
    this.set(this.state, message)
  }
}
