// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import WebSocket from 'ws'
import { socketUrl } from '../src/realtime/address'
import { TerminalSocket, type TerminalState } from '../src/realtime/terminal'
import { PhoenixTestServer, until } from './phoenixServer'

const TOPIC = 'terminal:sb-1'

describe('terminal socket against a Phoenix server', () => {
  let server: PhoenixTestServer
  let url: string
  let term: TerminalSocket | null = null
  let written: string
  let states: [TerminalState, string][]
  let size = { rows: 24, cols: 80 }

  function make(): TerminalSocket {
    term = new TerminalSocket(
      {
        token: () => 'tok',
        transport: WebSocket as unknown as new (e: string) => object,
        console: { warn() {}, error() {} },
      },
      {
        write: (d) => void (written += d),
        size: () => size,
        changed: (s, e) => void states.push([s, e]),
      },
    )
    return term
  }

  async function running(t: TerminalSocket): Promise<void> {
    t.connect(url, 'sb-1')
    await until(() => t.connected, 5000, 'join')
    t.start('/bin/bash')
    await until(() => server.pushes('terminal.start').length === 1, 5000, 'start')
    server.send(TOPIC, 'terminal.started', { terminal_id: 't-9', shell: '/bin/bash' })
    await until(() => t.state === 'running', 5000, 'running')
  }

  beforeEach(async () => {
    server = new PhoenixTestServer()
    url = socketUrl(await server.start(), '/ws/terminal')!
    written = ''
    states = []
    size = { rows: 24, cols: 80 }
  })

  afterEach(async () => {
    term?.disconnect()
    term = null
    await server.close()
  })

  it('joins the sandbox topic with the token, and sends nothing for a terminal before one runs', async () => {
    const t = make()
    t.connect(url, 'sb-1')
    await until(() => t.connected, 5000, 'join')
    expect(server.pushes('phx_join')).toMatchObject([{ topic: TOPIC, path: '/ws/terminal/websocket', token: 'tok' }])
    expect(t.state).toBe('connected')
    // This test server names no shells in its join reply.
    expect(t.offered).toEqual([])
    t.input('ls\r')
    t.resize(10, 10)
    t.close()
    await new Promise((r) => setTimeout(r, 50))
    expect(server.received.filter((r) => r.event.startsWith('terminal.'))).toEqual([])
  })

  it('starts the chosen shell, sends the size at once, then input, resize and close with the terminal id', async () => {
    const t = make()
    await running(t)
    expect(server.pushes('terminal.start')[0]!.payload).toEqual({ shell: '/bin/bash' })
    await until(() => server.pushes('terminal.resize').length === 1, 5000, 'first resize')
    expect(server.pushes('terminal.resize')[0]!.payload).toEqual({ rows: 24, cols: 80, terminal_id: 't-9' })
    // A second start while one runs is refused on this side.
    expect(t.start('/bin/sh')).toBe(false)

    t.input('echo hi\r')
    t.resize(30, 100)
    t.resize(0, 100)
    t.close()
    await until(() => server.pushes('terminal.close').length === 1, 5000, 'close')
    expect(server.pushes('terminal.input').map((r) => r.payload)).toEqual([{ data: 'echo hi\r', terminal_id: 't-9' }])
    expect(server.pushes('terminal.resize').map((r) => r.payload)).toEqual([
      { rows: 24, cols: 80, terminal_id: 't-9' },
      { rows: 30, cols: 100, terminal_id: 't-9' },
    ])
    expect(server.pushes('terminal.close')[0]!.payload).toEqual({ terminal_id: 't-9' })
    expect(states.map((s) => s[0])).toEqual(['connected', 'running'])
  })

  it('writes output unchanged, and the exit and error lines', async () => {
    const t = make()
    await running(t)
    server.send(TOPIC, 'terminal.output', { data: 'hi\r\n\x1b[1mbold\x1b[0m' })
    await until(() => written.includes('bold'), 5000, 'output')
    expect(written).toBe('hi\r\n\x1b[1mbold\x1b[0m')

    server.send(TOPIC, 'terminal.error', { message: 'shell not found' })
    await until(() => t.error === 'shell not found', 5000, 'error')
    expect(written).toContain('[Error: shell not found]')

    server.send(TOPIC, 'terminal.exited', { exit_code: 3 })
    await until(() => t.state === 'connected', 5000, 'exit')
    expect(written).toContain('[Process exited with code 3]')
    expect(t.terminalId).toBeNull()
    // No code given: -1.
    t.start()
    await until(() => server.pushes('terminal.start').length === 2, 5000, 'second start')
    expect(server.pushes('terminal.start')[1]!.payload).toEqual({ shell: '/bin/zsh' })
    server.send(TOPIC, 'terminal.started', { terminal_id: 't-10' })
    await until(() => t.state === 'running', 5000, 'running again')
    server.send(TOPIC, 'terminal.exited', {})
    await until(() => written.includes('code -1]'), 5000, 'exit without code')
  })

  it('shows the reason of a refused join, else a fixed text', async () => {
    server.refuse.add(TOPIC)
    const t = make()
    t.connect(url, 'sb-1')
    await until(() => t.error !== '', 5000, 'refusal')
    expect(t.error).toBe('unauthorized')
    expect(t.state).toBe('disconnected')
    expect(t.start()).toBe(false)
  })

  it('leaving closes the running terminal, leaves the topic and shuts the socket', async () => {
    const t = make()
    await running(t)
    t.disconnect()
    await until(() => server.pushes('phx_leave').length === 1, 5000, 'leave')
    expect(server.pushes('terminal.close')).toHaveLength(1)
    expect(t.state).toBe('disconnected')
    term = null
  })
})
