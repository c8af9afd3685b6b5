// The mailbox connection: access data from the platform (creating the mailbox on first use), the JMAP
// session through the host's relay, method calls with one re-authentication, and attachments moved
// straight between the page and the mail server.
import { jmapRequest, sessionAccount, type Attachment, type JmapRequest } from './jmap'

export interface MailHost {
  credentials(): Promise<unknown>
  provision(): Promise<unknown>
  /** The host's relay: answers the reply text, or fails with "JMAP <status>: <body>". */
  proxy(base: string, path: string, method: string, auth: string, body: string): Promise<string>
}

export interface Credentials {
  jmapUrl: string
  address: string
  password: string
}

export const SESSION_PATH = '/jmap/session'
export const SESSION_FALLBACK = '/jmap/'

const message = (e: unknown) => (e instanceof Error ? e.message : String(e ?? ''))

export function readCredentials(raw: unknown): Credentials {
  const o = (raw && typeof raw === 'object' ? raw : {}) as Record<string, unknown>
  const s = (k: string) => (typeof o[k] === 'string' ? (o[k] as string) : '')
  const c = { jmapUrl: s('jmap_url').replace(/\/+$/, ''), address: s('mail_address'), password: s('password') }
  if (!c.jmapUrl || !c.address) throw new Error('Failed to initialize mail')
  return c
}

/** "Basic " and the Base64 of user:password, UTF-8 encoded. */
export function basicAuth(user: string, password: string): string {
  const bytes = new TextEncoder().encode(`${user}:${password}`)
  let bin = ''
  for (const b of bytes) bin += String.fromCharCode(b)
  return 'Basic ' + btoa(bin)
}

export class MailClient {
  creds: Credentials | null = null
  accountId = ''
  /** The JMAP session object as the server gave it. */
  session: Record<string, unknown> = {}
  private shortUser = false
  private sessionPath = SESSION_PATH

  constructor(
    private host: MailHost,
    private fetcher: typeof fetch = (...a) => fetch(...a),
  ) {}

  get auth(): string {
    const c = this.creds
    if (!c) return ''
    return basicAuth(this.shortUser ? c.address.split('@')[0] : c.address, c.password)
  }

  /** Access data; a mailbox that does not exist yet is created first. */
  async loadCredentials(): Promise<Credentials> {
    let raw: unknown
    try {
      raw = await this.host.credentials()
    } catch (e) {
      if (!/not provisioned|404/i.test(message(e))) throw e
      await this.host.provision()
      raw = await this.host.credentials()
    }
    this.creds = readCredentials(raw)
    return this.creds
  }

  async connect(): Promise<void> {
    await this.loadCredentials()
    this.shortUser = false
    let text: string
    try {
      text = await this.sessionText()
    } catch (e) {
      if (!/401/.test(message(e))) throw e
      // Some servers know the user by the local part of the address only.
      this.shortUser = true
      try {
        text = await this.sessionText()
      } catch {
        throw new Error('Failed to connect to mail server')
      }
    }
    let session: unknown
    try {
      session = JSON.parse(text)
    } catch {
      throw new Error('Failed to connect to mail server')
    }
    this.session = session as Record<string, unknown>
    this.accountId = sessionAccount(session)
  }

  /**
   * The session resource. Servers that serve it at the API root only (Cyrus answers 404 at
   * "/jmap/session") are asked there next; the path that worked is kept.
   */
  private async sessionText(): Promise<string> {
    const get = (path: string) => this.host.proxy(this.creds!.jmapUrl, path, 'GET', this.auth, '')
    try {
      return await get(this.sessionPath)
    } catch (e) {
      if (this.sessionPath !== SESSION_PATH || !/JMAP 404/.test(message(e))) throw e
      const text = await get(SESSION_FALLBACK)
      this.sessionPath = SESSION_FALLBACK
      return text
    }
  }

  /** One JMAP request; on "401"/"403" the access data is fetched again and the request repeated once. */
  async call(req: JmapRequest | JmapRequest['methodCalls']): Promise<unknown> {
    if (!this.creds) await this.connect()
    const body = JSON.stringify(Array.isArray(req) ? jmapRequest(req) : req)
    let text: string
    try {
      text = await this.host.proxy(this.creds!.jmapUrl, '/jmap/', 'POST', this.auth, body)
    } catch (e) {
      if (!/401|403/.test(message(e))) throw e
      await this.loadCredentials()
      text = await this.host.proxy(this.creds!.jmapUrl, '/jmap/', 'POST', this.auth, body)
    }
    return JSON.parse(text)
  }

  uploadUrl(): string {
    return `${this.creds!.jmapUrl}/jmap/upload/${encodeURIComponent(this.accountId)}/`
  }

  downloadUrl(a: Pick<Attachment, 'blobId' | 'name' | 'type'>): string {
    const name = encodeURIComponent(a.name || 'attachment')
    const type = encodeURIComponent(a.type || 'application/octet-stream')
    return `${this.creds!.jmapUrl}/jmap/download/${encodeURIComponent(this.accountId)}/${encodeURIComponent(a.blobId)}/${name}?accept=${type}`
  }

  /** Sends a file's bytes straight to the mail server; the reply describes the new blob. */
  async upload(file: Blob & { name?: string }): Promise<Attachment> {
    const type = file.type || 'application/octet-stream'
    const res = await this.fetcher(this.uploadUrl(), {
      method: 'POST',
      headers: { 'Content-Type': type, Authorization: this.auth },
      body: file,
    })
    const text = await res.text()
    if (!res.ok) throw new Error(`Upload failed (${res.status}): ${text}`)
    const o = JSON.parse(text) as Record<string, unknown>
    if (typeof o.blobId !== 'string') throw new Error(`Upload failed (${res.status}): ${text}`)
    return {
      blobId: o.blobId,
      type: typeof o.type === 'string' && o.type ? o.type : type,
      name: file.name || 'attachment',
      size: typeof o.size === 'number' ? o.size : file.size,
    }
  }

  async download(a: Pick<Attachment, 'blobId' | 'name' | 'type'>): Promise<Blob> {
    const res = await this.fetcher(this.downloadUrl(a), { headers: { Authorization: this.auth } })
    if (!res.ok) throw new Error(`Download failed (${res.status})`)
    return await res.blob()
  }
}
