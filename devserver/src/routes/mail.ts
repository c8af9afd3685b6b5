// Mail: every user's mailbox lives on a real JMAP server, a throwaway Cyrus started through scripts/cyrus when
// the devserver runs with --mail (or ZAVIK_DEV_MAIL=1). /mail/provision creates the user's mailbox there through
// Cyrus's IMAP admin commands and gives it a password; /mail/jmap-token hands out the JMAP address and
// credentials. The JMAP address is a small gateway of ours in front of Cyrus: it passes every request through
// unchanged, except that the session resource is also answered at "/jmap/session" (Cyrus serves it at "/jmap/").
import { spawn, spawnSync } from 'node:child_process'
import { existsSync, mkdtempSync, readFileSync, rmdirSync, rmSync, writeFileSync } from 'node:fs'
import { createServer, request as httpRequest, type Server } from 'node:http'
import { connect, type AddressInfo } from 'node:net'
import { tmpdir } from 'node:os'
import { basename, dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import type { App } from '../app.ts'
import type { ApiRouter } from '../context.ts'
import { ApiError, notFound } from '../http.ts'
import type { Store } from '../store.ts'
import { randomToken } from '../util.ts'

export interface MailboxRec {
  user_id: string
  address: string
  password: string
  /** The Cyrus instance the mailbox was made on; a mailbox of an earlier instance is gone. */
  server: string
  created: string
}

type MailData = { mailboxes?: Record<string, MailboxRec> }

export function mailboxes(store: Store): Record<string, MailboxRec> {
  return ((store.data as MailData).mailboxes ??= {})
}

/** The folders every new mailbox gets, with their special use (JMAP roles). */
const FOLDERS: [string, string][] = [
  ['Drafts', '\\Drafts'],
  ['Sent', '\\Sent'],
  ['Trash', '\\Trash'],
  ['Junk', '\\Junk'],
]

export interface CyrusInfo {
  dir: string
  jmapUrl: string
  adminUser: string
  adminPassword: string
  imapPort: number
  domain: string
}

/** scripts/cyrus of this repository: ZAVIK_CYRUS_SCRIPT, else found above this file (sources or bundle). */
export function cyrusScript(): string | null {
  if (process.env.ZAVIK_CYRUS_SCRIPT) return process.env.ZAVIK_CYRUS_SCRIPT
  let dir = dirname(fileURLToPath(import.meta.url))
  for (let i = 0; i < 6; i++) {
    const candidate = join(dir, 'scripts', 'cyrus')
    if (existsSync(candidate)) return candidate
    dir = dirname(dir)
  }
  return null
}

/** Why Cyrus cannot run here, or null when it can. */
export function cyrusUnavailable(): string | null {
  const script = cyrusScript()
  if (!script) return 'scripts/cyrus not found'
  const r = spawnSync(script, ['check'], { encoding: 'utf8' })
  if (r.status === 0) return null
  return (r.stdout + r.stderr).trim() || `scripts/cyrus check exited with ${r.status}`
}

function run(args: string[], input?: string): Promise<string> {
  const script = cyrusScript()
  if (!script) return Promise.reject(new Error('scripts/cyrus not found'))
  return new Promise((resolve, reject) => {
    const child = spawn(script, args, { stdio: ['pipe', 'pipe', 'pipe'] })
    let out = ''
    let err = ''
    child.stdout.on('data', (d) => (out += d))
    child.stderr.on('data', (d) => (err += d))
    child.on('error', reject)
    child.on('close', (code) =>
      code === 0 ? resolve(out) : reject(new Error(err.trim() || `scripts/cyrus ${args[0]} exited with ${code}`)),
    )
    child.stdin.end(input ?? '')
  })
}

export async function startCyrus(): Promise<CyrusInfo> {
  const dir = mkdtempSync(join(tmpdir(), 'zavik-cyrus-'))
  rmdirSync(dir) // the script makes it, with the owner Cyrus needs
  let out: string
  try {
    out = await run(['start', dir])
  } catch (e) {
    await run(['stop', dir]).catch(() => {})
    throw e
  }
  const kv = Object.fromEntries(
    out
      .split('\n')
      .filter((l) => l.includes('='))
      .map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]),
  )
  return {
    dir,
    jmapUrl: kv.JMAP_URL,
    adminUser: kv.ADMIN_USER,
    adminPassword: kv.ADMIN_PASSWORD,
    imapPort: Number(kv.IMAP_PORT),
    domain: kv.MAIL_DOMAIN,
  }
}

export function stopCyrus(info: CyrusInfo): Promise<void> {
  return run(['stop', info.dir]).then(() => {})
}

/** A Cyrus directory as startCyrus makes them (a marker file naming anything else is ignored). */
function isCyrusDir(dir: string): boolean {
  return dirname(dir) === tmpdir() && /^zavik-cyrus-[A-Za-z0-9]+$/.test(basename(dir))
}

/**
 * Stops the Cyrus named by `marker` when the devserver that started it is gone (killed outright, it could
 * not stop it); one whose devserver still runs is left alone.
 */
export async function reapCyrus(marker: string, log: (line: string) => void = () => {}): Promise<void> {
  let dir: string
  try {
    dir = readFileSync(marker, 'utf8').trim()
  } catch {
    return
  }
  if (!isCyrusDir(dir)) return
  try {
    await run(['reap', dir])
    rmSync(marker, { force: true })
    log(`devserver: stopped the mail server left by an earlier devserver (${dir})`)
  } catch (e) {
    log(`devserver: left the mail server in ${dir} running: ${(e as Error).message}`)
  }
}

const imapQuote = (s: string) => '"' + s.replace(/[\\"]/g, (c) => '\\' + c) + '"'

/** Runs IMAP commands as the admin, one after another; each must end OK (or ALREADYEXISTS when allowed). */
export function imapAdmin(info: CyrusInfo, commands: { cmd: string; existsOk?: boolean }[]): Promise<void> {
  return new Promise((resolve, reject) => {
    const sock = connect(info.imapPort, '127.0.0.1')
    const all = [{ cmd: `LOGIN ${imapQuote(info.adminUser)} ${imapQuote(info.adminPassword)}` }, ...commands]
    let buf = ''
    let step = -1 // -1: waiting for the greeting
    let done = false
    const finish = (err?: Error) => {
      if (done) return
      done = true
      clearTimeout(timer)
      sock.end()
      sock.destroy()
      if (err) reject(err)
      else resolve()
    }
    const timer = setTimeout(() => finish(new Error('IMAP admin: no answer in time')), 10_000)
    const send = () => {
      step++
      if (step === all.length) {
        sock.write('z LOGOUT\r\n')
        return finish()
      }
      sock.write(`a${step} ${all[step].cmd}\r\n`)
    }
    sock.on('error', (e) => finish(e))
    sock.on('close', () => finish(new Error('IMAP admin: connection closed')))
    sock.on('data', (d) => {
      buf += d.toString('utf8')
      let nl: number
      while ((nl = buf.indexOf('\r\n')) >= 0) {
        const line = buf.slice(0, nl)
        buf = buf.slice(nl + 2)
        if (step === -1) {
          if (!line.startsWith('* OK')) return finish(new Error(`IMAP admin: greeting ${line}`))
          send()
          continue
        }
        const tag = `a${step} `
        if (!line.startsWith(tag)) continue
        const status = line.slice(tag.length)
        if (status.startsWith('OK') || (all[step].existsOk && /ALREADYEXISTS|already exists/i.test(status))) send()
        else return finish(new Error(`IMAP admin: ${status}`))
      }
    })
  })
}

/** The gateway in front of Cyrus: everything passes through, "/jmap/session" also reaches the session. */
export function startGateway(target: string): Promise<{ server: Server; url: string }> {
  const to = new URL(target)
  const server = createServer((req, res) => {
    // A page that sends attachments straight here is asked about first, without credentials; Cyrus 3.6
    // wants authentication even for that question, so the gateway answers it.
    if (req.method === 'OPTIONS' && req.headers['access-control-request-method']) {
      res.writeHead(204, {
        'Access-Control-Allow-Origin': req.headers.origin ?? '*',
        'Access-Control-Allow-Methods': 'GET, HEAD, POST, OPTIONS',
        'Access-Control-Allow-Headers': String(req.headers['access-control-request-headers'] ?? 'authorization'),
        'Access-Control-Allow-Credentials': 'true',
        'Access-Control-Max-Age': '600',
        Vary: 'Origin',
      })
      res.end()
      return
    }
    let path = req.url ?? '/'
    if (/^\/jmap\/session\/?(\?.*)?$/.test(path))
      path = '/jmap/' + (path.includes('?') ? path.slice(path.indexOf('?')) : '')
    const headers = { ...req.headers, host: to.host }
    const up = httpRequest({ host: to.hostname, port: to.port, method: req.method, path, headers }, (upRes) => {
      res.writeHead(upRes.statusCode ?? 502, upRes.headers)
      upRes.pipe(res)
    })
    up.on('error', () => {
      if (!res.headersSent) res.writeHead(502, { 'Content-Type': 'text/plain' })
      res.end('mail server unreachable')
    })
    req.pipe(up)
  })
  return new Promise((resolve, reject) => {
    server.once('error', reject)
    server.listen(0, '127.0.0.1', () =>
      resolve({ server, url: `http://127.0.0.1:${(server.address() as AddressInfo).port}` }),
    )
  })
}

/** The running mail server of one devserver, or why there is none. */
export class MailService {
  /** `marker`: a file naming this devserver's Cyrus, for the next devserver of the same data file. */
  constructor(private readonly marker: string | null = null) {}

  cyrus: CyrusInfo | null = null
  gateway: { server: Server; url: string } | null = null
  unavailable = 'the devserver runs without a mail server (start it with --mail or ZAVIK_DEV_MAIL=1)'
  private pending = new Map<string, Promise<MailboxRec>>()

  async start(log: (line: string) => void = () => {}): Promise<void> {
    const why = cyrusUnavailable()
    if (why) {
      this.unavailable = `mail server unavailable: ${why}`
      log(`devserver: ${this.unavailable}`)
      return
    }
    if (this.marker) await reapCyrus(this.marker, log)
    this.cyrus = await startCyrus()
    if (this.marker) writeFileSync(this.marker, this.cyrus.dir + '\n')
    try {
      this.gateway = await startGateway(this.cyrus.jmapUrl)
    } catch (e) {
      await this.stop()
      throw e
    }
    log(`devserver: mail server (Cyrus) at ${this.gateway.url}`)
  }

  async stop(): Promise<void> {
    const gw = this.gateway
    const cy = this.cyrus
    this.gateway = null
    this.cyrus = null
    if (gw) {
      gw.server.closeAllConnections()
      await new Promise<void>((r) => gw.server.close(() => r()))
    }
    if (cy) await stopCyrus(cy).catch((e) => console.error('devserver: stopping Cyrus failed:', e))
    if (cy && this.marker) rmSync(this.marker, { force: true })
  }

  /** The user's mailbox on the running server, if it was made there. */
  mailboxOf(app: App, userId: string): MailboxRec | null {
    const m = mailboxes(app.store)[userId]
    return m && this.cyrus && m.server === this.cyrus.jmapUrl ? m : null
  }

  provision(app: App, userId: string, email: string): Promise<MailboxRec> {
    const have = this.mailboxOf(app, userId)
    if (have) return Promise.resolve(have)
    // Two provisions at once for one user make one mailbox.
    let p = this.pending.get(userId)
    if (!p) {
      p = this.create(app, userId, email).finally(() => this.pending.delete(userId))
      this.pending.set(userId, p)
    }
    return p
  }

  private async create(app: App, userId: string, email: string): Promise<MailboxRec> {
    const cy = this.cyrus
    if (!cy) throw new ApiError(503, 'MAIL_UNAVAILABLE', this.unavailable)
    const address = freeAddress(app.store, userId, email, cy)
    const local = address.slice(0, address.lastIndexOf('@'))
    const password = randomToken(18)
    await run(['passwd', cy.dir, address], password + '\n')
    await imapAdmin(cy, [
      { cmd: `CREATE ${imapQuote(`user.${local}@${cy.domain}`)}`, existsOk: true },
      ...FOLDERS.map(([name, use]) => ({
        cmd: `CREATE ${imapQuote(`user.${local}.${name}@${cy.domain}`)} (USE (${use}))`,
        existsOk: true,
      })),
    ])
    const rec: MailboxRec = { user_id: userId, address, password, server: cy.jmapUrl, created: app.now() }
    mailboxes(app.store)[userId] = rec
    app.store.changed()
    return rec
  }

  credentials(rec: MailboxRec) {
    return { jmap_url: this.gateway!.url, mail_address: rec.address, password: rec.password, username: rec.address }
  }
}

/** The platform's address for a user: the local part of their e-mail in the mail domain, made unique. */
function freeAddress(store: Store, userId: string, email: string, cy: CyrusInfo): string {
  const local =
    email
      .split('@')[0]
      .toLowerCase()
      .replace(/[^a-z0-9._-]/g, '')
      .replace(/^[._-]+/, '')
      .slice(0, 40) || 'user'
  const taken = new Set(
    Object.values(mailboxes(store))
      .filter((m) => m.user_id !== userId && m.server === cy.jmapUrl)
      .map((m) => m.address),
  )
  let address = `${local}@${cy.domain}`
  for (let n = 2; taken.has(address); n++) address = `${local}${n}@${cy.domain}`
  return address
}

const services = new WeakMap<App, MailService>()

export function mailOf(app: App): MailService {
  let s = services.get(app)
  if (!s) services.set(app, (s = new MailService(app.opts.dataFile ? `${app.opts.dataFile}.cyrus` : null)))
  return s
}

export function registerMail(r: ApiRouter): void {
  r.add('GET', '/mail/jmap-token', (ctx) => {
    const mail = mailOf(ctx.app)
    const rec = mail.mailboxOf(ctx.app, ctx.user.id)
    if (!rec) throw notFound('Mailbox not provisioned')
    return mail.credentials(rec)
  })

  r.add('POST', '/mail/provision', async (ctx) => {
    await ctx.json() // an empty object; anything else is ignored
    const mail = mailOf(ctx.app)
    const rec = await mail.provision(ctx.app, ctx.user.id, ctx.user.email)
    return mail.credentials(rec)
  })
}
