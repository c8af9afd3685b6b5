// Starts the devserver and the host's browser shell on loopback, drives Debian's Chromium.
import { spawn } from 'node:child_process'
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve, dirname } from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'

const here = dirname(fileURLToPath(import.meta.url))
export const repo = resolve(here, '../../..')
export const zavikBin = process.env.ZAVIK_BIN || join(repo, 'build/zavik')
export const artifacts = join(repo, 'tests/e2e/artifacts')

// Resolves with the lines a child prints until `want(lines)` is satisfied.
// Starting node with tsx takes 20 s and more on a loaded CI machine.
function readLines(child, want, what, timeoutMs = 60000) {
  return new Promise((resolvePromise, reject) => {
    const lines = []
    let buf = ''
    const timer = setTimeout(
      () => reject(new Error(`${what} did not start in time; output:\n${lines.join('\n')}`)),
      timeoutMs,
    )
    child.stdout.on('data', (d) => {
      buf += d.toString()
      let nl
      while ((nl = buf.indexOf('\n')) >= 0) {
        lines.push(buf.slice(0, nl))
        buf = buf.slice(nl + 1)
      }
      if (want(lines)) {
        clearTimeout(timer)
        resolvePromise(lines)
      }
    })
    child.on('exit', (code) => {
      clearTimeout(timer)
      reject(new Error(`${what} exited with ${code}; output:\n${lines.join('\n')}`))
    })
  })
}

export class Scenario {
  constructor(name) {
    this.name = name
    this.dir = join(artifacts, name)
    rmSync(this.dir, { recursive: true, force: true })
    mkdirSync(this.dir, { recursive: true })
    this.children = []
    this.hosts = []
    this.browser = null
    this.devOutput = []
    this.shot = 0
  }

  async startDevserver(args = []) {
    const child = spawn(process.execPath, ['--import', 'tsx', 'src/main.ts', '--port=0', '--seed=1', ...args], {
      cwd: join(repo, 'devserver'),
      stdio: ['ignore', 'pipe', 'pipe'],
    })
    this.children.push(child)
    child.stderr.on('data', (d) => this.devOutput.push(d.toString()))
    child.stdout.on('data', (d) => this.devOutput.push(d.toString()))
    const lines = await readLines(child, (l) => l.some((x) => x.startsWith('account:')), 'devserver')
    this.apiBase = lines[0].trim()
    this.accounts = lines
      .filter((l) => l.startsWith('account:'))
      .map((l) => {
        const [, email, password] = l.trim().split(/\s+/)
        return { email, password }
      })
    return this.apiBase
  }

  // Starts `zavik --shell=browser --no-open` with a fresh HOME; returns {url, key, home, call()}.
  async startHost(extraEnv = {}) {
    const home = mkdtempSync(join(tmpdir(), 'zavik-e2e-home-'))
    const child = spawn(zavikBin, ['--shell=browser', '--no-open'], {
      env: {
        ...process.env,
        HOME: home,
        DALVO_API_BASE: this.apiBase,
        DISPLAY: '',
        WAYLAND_DISPLAY: '',
        // Tests never reach the release service.
        ZAVIK_NO_UPDATE_CHECK: '1',
        ...extraEnv,
      },
      stdio: ['ignore', 'pipe', 'pipe'],
    })
    this.children.push(child)
    const output = []
    child.stderr.on('data', (d) => output.push(d.toString()))
    const lines = await readLines(child, (l) => l.some((x) => x.startsWith('http://')), 'zavik')
    const url = lines.find((x) => x.startsWith('http://')).trim()
    const key = new URL(url).searchParams.get('key')
    const origin = new URL(url).origin
    const host = {
      url,
      key,
      home,
      origin,
      child,
      output,
      async call(name, ...args) {
        const r = await fetch(`${origin}/__zavik/call`, {
          method: 'POST',
          headers: { 'X-Zavik-Key': key, 'Content-Type': 'application/json' },
          body: JSON.stringify({ name, args }),
        })
        return r.json()
      },
    }
    this.hosts.push(host)
    return host
  }

  /** Chromium for the scenario; `extraArgs` add to the flags every scenario uses. */
  async launch(extraArgs = []) {
    this.browser = await chromium.launch({
      executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
      headless: true,
      args: [
        '--headless',
        '--no-sandbox',
        '--disable-gpu',
        '--disable-background-networking',
        '--disable-component-update',
        '--no-first-run',
        '--disable-sync',
        '--disable-quic',
        ...extraArgs,
      ],
    })
    return this.browser
  }

  async screenshot(page, label) {
    this.shot += 1
    const file = join(this.dir, `${String(this.shot).padStart(2, '0')}-${label}.png`)
    await page.screenshot({ path: file })
    return file
  }

  // Keeps the host logs and the devserver output of a failed run.
  async keepDiagnostics() {
    for (const [i, page] of (this.pages || []).entries()) {
      await page.screenshot({ path: join(this.dir, `failure-page-${i}.png`) }).catch(() => {})
    }
    for (const [i, h] of this.hosts.entries()) {
      try {
        const r = await h.call('main.App.GetLogsText')
        writeFileSync(join(this.dir, `host-${i}.log`), r.result ?? JSON.stringify(r))
      } catch (e) {
        writeFileSync(join(this.dir, `host-${i}.log`), `GetLogsText failed: ${e}\n${h.output.join('')}`)
      }
    }
    writeFileSync(join(this.dir, 'devserver.log'), this.devOutput.join(''))
  }

  async close(failed) {
    if (failed) await this.keepDiagnostics().catch(() => {})
    if (this.browser) await this.browser.close().catch(() => {})
    for (const c of this.children) if (c.exitCode === null) c.kill('SIGTERM')
    for (const h of this.hosts) rmSync(h.home, { recursive: true, force: true })
  }
}

// Runs body(scenario) and always cleans up, keeping diagnostics on failure.
export async function scenario(name, body) {
  const s = new Scenario(name)
  let failed = true
  try {
    await body(s)
    failed = false
  } finally {
    await s.close(failed)
  }
}
