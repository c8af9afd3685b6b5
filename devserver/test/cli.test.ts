import assert from 'node:assert/strict'
import { spawn, type ChildProcess } from 'node:child_process'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { after, test } from 'node:test'
import { fileURLToPath } from 'node:url'
import { DEFAULT_JWT_SECRET } from '../src/app.ts'
import { UsageError, parseArgs } from '../src/options.ts'
import { startServer } from '../src/server.ts'
import { startTestServer } from './helpers.ts'

const DIR = fileURLToPath(new URL('..', import.meta.url))

/** Starts the server as scripts do and resolves with the lines it prints before it is ready. */
function launch(cmd: string, args: string[]): Promise<{ child: ChildProcess; lines: string[]; ms: number }> {
  const started = Date.now()
  const child = spawn(cmd, args, { cwd: DIR, stdio: ['ignore', 'pipe', 'pipe'] })
  after(() => {
    if (child.exitCode === null) child.kill('SIGKILL')
  })
  return new Promise((resolve, reject) => {
    let out = ''
    let err = ''
    child.stderr!.on('data', (d) => (err += d))
    child.stdout!.on('data', (d) => {
      out += d
      const lines = out.split('\n')
      if (lines.filter((l) => l.startsWith('account: ')).length >= 6)
        resolve({ child, lines: lines.filter(Boolean), ms: Date.now() - started })
    })
    child.on('exit', (code) => reject(new Error(`exited ${code}: ${err}`)))
  })
}

function exitOf(child: ChildProcess): Promise<number | null> {
  return child.exitCode !== null
    ? Promise.resolve(child.exitCode)
    : new Promise((r) => child.once('exit', (code) => r(code)))
}

test('npm start prints the API base first, then the accounts, and keeps state in the data file', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'devserver-'))
  after(() => rmSync(dir, { recursive: true, force: true }))
  const dataFile = join(dir, 'state.json')

  const first = await launch('npm', [
    'start',
    '--',
    '--port=0',
    '--seed=3',
    `--data-file=${dataFile}`,
    '--token-ttl=60',
  ])
  const base = first.lines[0]
  assert.match(base, /^http:\/\/127\.0\.0\.1:\d+\/api\/v1$/)
  const accounts = first.lines.slice(1).map((l) => /^account: (\S+@zavik\.test) (\S+)$/.exec(l)!)
  assert.ok(accounts.every(Boolean), first.lines.join('\n'))
  assert.equal(accounts[0][1], 'alice@zavik.test')

  const login: any = await (
    await fetch(`${base}/auth/login`, {
      method: 'POST',
      body: JSON.stringify({ email: accounts[1][1], password: accounts[1][2] }),
    })
  ).json()
  assert.equal(login.data.tokens.expires_in, 60)
  const token = login.data.tokens.access_token
  const wsId = (
    (await (await fetch(`${base}/workspaces/`, { headers: { Authorization: `Bearer ${token}` } })).json()) as any
  ).data.workspaces[0].id
  const created = await fetch(`${base}/workspaces/${wsId}/channels/`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}` },
    body: JSON.stringify({ name: 'kept', description: '', type: 'public' }),
  })
  assert.equal(created.status, 200)

  first.child.kill('SIGTERM')
  assert.equal(await exitOf(first.child), 0)

  const second = await launch('npm', ['start', '--', '--port=0', `--data-file=${dataFile}`])
  assert.deepEqual(second.lines.slice(1), first.lines.slice(1), 'same accounts and passwords after a restart')
  const base2 = second.lines[0]
  const channels = (
    (await (
      await fetch(`${base2}/workspaces/${wsId}/channels/`, { headers: { Authorization: `Bearer ${token}` } })
    ).json()) as any
  ).data.channels
  assert.ok(
    channels.some((c: any) => c.name === 'kept'),
    'state and sessions survive a restart',
  )
  second.child.kill('SIGTERM')
  assert.equal(await exitOf(second.child), 0)
})

test('the same seed gives the same data; another seed differs', async () => {
  const opts = { port: 0, dataFile: null, tokenTtl: 900, jwtSecret: DEFAULT_JWT_SECRET, agentDelayMs: 10 }
  const [a, b, c] = await Promise.all([
    startServer({ ...opts, seed: 5 }),
    startServer({ ...opts, seed: 5 }),
    startServer({ ...opts, seed: 6 }),
  ])
  after(() => Promise.all([a.close(), b.close(), c.close()]))
  assert.deepEqual(a.app.store.data, b.app.store.data)
  assert.deepEqual(a.accounts, b.accounts)
  assert.notDeepEqual(a.app.store.data.messages, c.app.store.data.messages)
  assert.notDeepEqual(a.accounts, c.accounts)
  assert.ok(a.app.store.data.messages.length >= 200)
})

test('options: values, defaults and refusals', () => {
  const env = { DEVSERVER_JWT_SECRET: 'from-the-environment' }
  assert.deepEqual(
    parseArgs(['--port=0', '--seed', '9', '--data-file=/tmp/x.json', '--token-ttl=5', '--agent-delay-ms=0'], {}),
    {
      port: 0,
      seed: 9,
      dataFile: '/tmp/x.json',
      tokenTtl: 5,
      jwtSecret: DEFAULT_JWT_SECRET,
      agentDelayMs: 0,
      mail: false,
    },
  )
  assert.equal((parseArgs(['--mail'], {}) as any).mail, true)
  assert.equal((parseArgs([], { ZAVIK_DEV_MAIL: '1' }) as any).mail, true)
  assert.equal((parseArgs([], env) as any).jwtSecret, 'from-the-environment')
  assert.equal((parseArgs(['--jwt-secret=on-the-command-line'], env) as any).jwtSecret, 'on-the-command-line')
  assert.equal((parseArgs([], {}) as any).port, 8787)
  assert.equal(parseArgs(['--help'], {}), 'help')
  for (const bad of [
    ['--port=70000'],
    ['--port=abc'],
    ['--token-ttl=0'],
    ['--colour=red'],
    ['stray'],
    ['--seed'],
    ['--jwt-secret=short'],
  ]) {
    assert.throws(() => parseArgs(bad, {}), UsageError, bad.join(' '))
  }
})

test('a port in use and a bad option end the process with a message', async () => {
  const t = await startTestServer()
  const cases = [
    [[`--port=${t.srv.port}`], 1, `port ${t.srv.port} is in use`],
    [['--bogus=1'], 2, 'unknown option --bogus'],
  ] as const
  await Promise.all(
    cases.map(async ([args, code, text]) => {
      const child = spawn(process.execPath, ['--import', 'tsx', 'src/main.ts', ...args], {
        cwd: DIR,
        stdio: ['ignore', 'pipe', 'pipe'],
      })
      let err = ''
      child.stderr.on('data', (d) => (err += d))
      assert.equal(await exitOf(child), code)
      assert.match(err, new RegExp(text))
    }),
  )
})
