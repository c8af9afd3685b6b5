import assert from 'node:assert/strict'
import { existsSync, realpathSync } from 'node:fs'
import { homedir } from 'node:os'
import { test } from 'node:test'
import { Socket, type Channel } from 'phoenix'
import WebSocket from 'ws'
import { push, sleep, startTestServer, waitFor, type TestServer } from './helpers.ts'

interface Term {
  socket: Socket
  channel: Channel
  events: { event: string; payload: any }[]
  output: () => string
}

async function sandboxOf(t: TestServer, token: string): Promise<{ ws: any; agent: any }> {
  const ws = (await t.api('GET', '/workspaces/', { token })).body.data.workspaces[0]
  const agents = (await t.api('GET', `/workspaces/${ws.id}/bots/`, { token })).body.data.bots
  return { ws, agent: agents.find((a: any) => a.name === 'Ada') }
}

/** The terminal socket with the official client; the join's answer is returned rather than thrown. */
async function openTerminal(t: TestServer, token: string, topic: string): Promise<Term & { join: any }> {
  const socket = new Socket(t.srv.origin.replace('http', 'ws') + '/ws/terminal', {
    transport: WebSocket as any,
    params: { token },
    reconnectAfterMs: () => 100,
  })
  socket.connect()
  const channel = socket.channel(topic, {})
  const events: { event: string; payload: any }[] = []
  channel.onMessage = (event, payload) => {
    if (!event.startsWith('phx_') && !event.startsWith('chan_reply_')) events.push({ event, payload })
    return payload
  }
  const join = await new Promise<any>((resolve) => {
    channel
      .join()
      .receive('ok', (r: unknown) => resolve({ status: 'ok', response: r }))
      .receive('error', (r: unknown) => resolve({ status: 'error', response: r }))
  })
  if (join.status !== 'ok') {
    channel.leave()
    socket.disconnect()
  }
  const output = () =>
    events
      .filter((e) => e.event === 'terminal.output')
      .map((e) => e.payload.data)
      .join('')
  return { socket, channel, events, output, join }
}

async function startShell(term: Term, shell = '/bin/bash'): Promise<string> {
  const r = await push(term.channel, 'terminal.start', { shell })
  assert.equal(r.status, 'ok', JSON.stringify(r))
  const started = await waitFor(() => term.events.find((e) => e.event === 'terminal.started'), 5000, 'started')
  return started.payload.terminal_id
}

const input = (term: Term, id: string, data: string) => push(term.channel, 'terminal.input', { terminal_id: id, data })
const alive = (pid: number) => existsSync(`/proc/${pid}`)

test('a real shell echoes its input, follows a resize, runs in the sandbox directory and reports its exit', async () => {
  const t = await startTestServer()
  const token = (await t.login('alice@zavik.test')).tokens.access_token
  const { agent } = await sandboxOf(t, token)
  const term = await openTerminal(t, token, `terminal:${agent.sandbox_id}`)
  assert.equal(term.join.status, 'ok')
  assert.ok(term.join.response.shells.includes('/bin/sh'))
  process.env.A2H_SECRET_PROBE = 'leaked'
  const id = await startShell(term)
  delete process.env.A2H_SECRET_PROBE

  await input(term, id, 'echo hello-$((6*7))\n')
  await waitFor(() => term.output().includes('hello-42'), 5000, 'echo output')

  assert.equal((await push(term.channel, 'terminal.resize', { terminal_id: id, rows: 33, cols: 101 })).status, 'ok')
  await input(term, id, 'stty size; pwd; echo "home=$HOME"\n')
  await waitFor(() => term.output().includes('33 101'), 5000, 'new size')
  const pwd = await waitFor(() => /\n(\/[^\r\n]*\/workspace)\r?\n/.exec(term.output())?.[1], 5000, 'pwd')
  assert.ok(pwd.includes(agent.sandbox_id), pwd)
  assert.ok(!realpathSync(pwd).startsWith(realpathSync(homedir()) + '/') || homedir() === '/', 'not in a home')
  assert.ok(term.output().includes(`home=${pwd}`), 'HOME is the sandbox directory')

  // Nothing of the devserver's own environment reaches the shell.
  await input(term, id, 'echo "probe=${A2H_SECRET_PROBE:-none}"; exit 7\n')
  const exited = await waitFor(() => term.events.find((e) => e.event === 'terminal.exited'), 5000, 'exit')
  assert.deepEqual(exited.payload, { exit_code: 7, terminal_id: id })
  assert.ok(term.output().includes('probe=none'))
  assert.equal(t.srv.terminals.running(), 0)
  term.socket.disconnect()
})

test('no process is left when the terminal closes, its socket closes or its sandbox stops', async () => {
  const t = await startTestServer({ agentDelayMs: 20 })
  const token = (await t.login('alice@zavik.test')).tokens.access_token
  const { agent } = await sandboxOf(t, token)
  const ways: [string, (term: Term, id: string) => Promise<unknown>][] = [
    ['terminal.close', (term, id) => push(term.channel, 'terminal.close', { terminal_id: id })],
    ['socket closed', async (term) => term.socket.disconnect()],
    ['topic left', async (term) => term.channel.leave()],
    ['sandbox suspended', () => t.api('POST', `/sandboxes/${agent.sandbox_id}/suspend/`, { token })],
  ]
  for (const [how, close] of ways) {
    const term = await openTerminal(t, token, `terminal:${agent.sandbox_id}`)
    const id = await startShell(term)
    // A background job sits in a process group of its own: it must go too.
    await input(term, id, 'sleep 300 & echo "pids $$ $!"\n')
    const m = await waitFor(() => /pids (\d+) (\d+)/.exec(term.output()) ?? undefined, 5000, `${how}: pids`)
    const pids = [Number(m[1]), Number(m[2])]
    assert.ok(pids.every(alive), `${how}: running before`)
    await close(term, id)
    await waitFor(() => pids.every((p) => !alive(p)), 5000, `${how}: processes gone`)
    await waitFor(() => t.srv.terminals.running() === 0, 3000, `${how}: no terminal left`)
    if (how === 'terminal.close') {
      const exited = await waitFor(() => term.events.find((e) => e.event === 'terminal.exited'), 3000, 'exited')
      assert.equal(exited.payload.terminal_id, id)
    }
    if (how === 'sandbox suspended') {
      const err = term.events.find((e) => e.event === 'terminal.error')
      assert.match(err?.payload.message ?? '', /suspended/)
      // While suspended no shell starts.
      await push(term.channel, 'terminal.start', { shell: '/bin/sh' })
      const refused = await waitFor(() => term.events.filter((e) => e.event === 'terminal.error')[1], 3000, 'refusal')
      assert.equal(refused.payload.message, 'Sandbox is suspended')
    }
    term.socket.disconnect()
  }
})

test('the shell is the pick when the machine has it, the nearest one otherwise', async () => {
  const t = await startTestServer()
  const token = (await t.login('alice@zavik.test')).tokens.access_token
  const { agent } = await sandboxOf(t, token)
  for (const [asked, expected] of [
    ['/bin/sh', '/bin/sh'],
    ['/bin/zsh', existsSync('/bin/zsh') ? '/bin/zsh' : '/bin/bash'],
  ]) {
    const term = await openTerminal(t, token, `terminal:${agent.sandbox_id}`)
    await startShell(term, asked)
    const started = term.events.find((e) => e.event === 'terminal.started')!
    assert.equal(started.payload.shell, expected, asked)
    term.socket.disconnect()
  }
  await waitFor(() => t.srv.terminals.running() === 0, 5000, 'all closed')
})

test('refusals: unknown sandbox, a guest, an unknown shell or terminal, a bad size, a bad token', async () => {
  const t = await startTestServer()
  const token = (await t.login('alice@zavik.test')).tokens.access_token
  const guest = (await t.login('frank@zavik.test')).tokens.access_token
  const { agent } = await sandboxOf(t, token)
  const topic = `terminal:${agent.sandbox_id}`

  for (const [who, tok, top, reason] of [
    ['unknown sandbox', token, 'terminal:nope', 'sandbox not found'],
    ['other topic', token, 'chat:lobby', 'unmatched topic'],
    ['guest', guest, topic, 'unauthorized'],
  ]) {
    const term = await openTerminal(t, tok, top)
    assert.deepEqual(term.join, { status: 'error', response: { reason } }, who)
  }

  const term = await openTerminal(t, token, topic)
  const cases: [string, string, object, string][] = [
    ['a shell not offered', 'terminal.start', { shell: '/usr/bin/python3' }, 'Unsupported shell: /usr/bin/python3'],
    ['input to no terminal', 'terminal.input', { terminal_id: 'term-x', data: 'ls\n' }, 'unknown terminal'],
    ['resize of no terminal', 'terminal.resize', { terminal_id: 'term-x', rows: 1, cols: 1 }, 'unknown terminal'],
  ]
  for (const [what, event, payload, reason] of cases) {
    const r = await push(term.channel, event, payload)
    assert.deepEqual(r, { status: 'error', response: { reason } }, what)
  }
  const id = await startShell(term, '/bin/sh')
  for (const size of [
    { rows: 0, cols: 80 },
    { rows: 24, cols: 1001 },
    { rows: '24', cols: 80 },
  ]) {
    const r = await push(term.channel, 'terminal.resize', { terminal_id: id, ...size })
    assert.equal(r.status, 'error', JSON.stringify(size))
  }
  term.socket.disconnect()

  const refused = await new Promise<number>((resolve) => {
    const ws = new WebSocket(t.srv.origin.replace('http', 'ws') + '/ws/terminal/websocket?token=bad&vsn=2.0.0')
    ws.on('unexpected-response', (_req, res) => resolve(res.statusCode ?? 0))
    ws.on('open', () => resolve(101))
    ws.on('error', () => {})
  })
  assert.equal(refused, 403)
  await sleep(50)
})
