// The base address of the web requests the page sends itself.
//
// Under the shell page scheme the page's own origin forwards "/api/v1" to the platform
// server, so the page always talks to its origin there and tells the host which server to
// use. From an ordinary http origin the page talks to the host's API base directly.
import { KEYS, type KeyValueStore } from '../lib/storage'

export const SHELL_PROTOCOL = 'zavik:'
export const DEFAULT_API_BASE = 'https://api.zavik.app/api/v1'
export const FORMER_DEFAULT_API_BASES: readonly string[] = ['https://api.dalvo.app/api/v1', 'https://dalvo.app/api/v1']

export interface PageLocation {
  protocol: string
  host: string
}

export interface ApiBaseHost {
  SetAPIBase(base: string): Promise<unknown>
  GetAPIBase(): Promise<string>
}

export function isShellPage(loc: PageLocation): boolean {
  return loc.protocol.toLowerCase() === SHELL_PROTOCOL
}

export function isShellAddress(addr: string): boolean {
  return addr.trim().toLowerCase().startsWith(SHELL_PROTOCOL)
}

/** scheme://host of the page; `location.origin` is "null" for custom schemes in some engines. */
export function pageOrigin(loc: PageLocation): string {
  return `${loc.protocol}//${loc.host}`
}

/** The page's own forwarder when it has a host name, the public server otherwise. */
export function defaultApiBase(loc: PageLocation): string {
  return loc.host ? `${pageOrigin(loc)}/api/v1` : DEFAULT_API_BASE
}

function withoutTrailingSlashes(s: string): string {
  return s.replace(/\/+$/, '')
}

export function isFormerDefault(addr: string): boolean {
  const a = withoutTrailingSlashes(addr.trim())
  return FORMER_DEFAULT_API_BASES.includes(a)
}

export class ApiBase {
  /** Base of the page's own requests. */
  current: string
  /** The server address shown to the user. */
  shown = ''

  constructor(
    private readonly loc: PageLocation,
    private readonly store: KeyValueStore,
    private readonly host: ApiBaseHost,
  ) {
    this.current = defaultApiBase(loc)
  }

  private get shell(): boolean {
    return isShellPage(this.loc)
  }

  private get forwarder(): string {
    return `${pageOrigin(this.loc)}/api/v1`
  }

  /** The rules that run once when the page loads, before anything talks to the host. */
  applyLoadRules(): void {
    const stored = this.store.getItem(KEYS.apiBase)
    if (stored !== null && isFormerDefault(stored)) {
      this.store.setItem(KEYS.apiBase, defaultApiBase(this.loc))
    }
    const now = this.store.getItem(KEYS.apiBase)
    if (this.shell && now !== null && !isShellAddress(now)) {
      this.store.setItem(KEYS.apiBase, this.forwarder)
    }
    this.current = this.store.getItem(KEYS.apiBase) ?? defaultApiBase(this.loc)
  }

  /** Runs whenever the session is loaded: at start and before each route that needs sign-in. */
  async loadSession(): Promise<void> {
    const stored = this.store.getItem(KEYS.apiBase)
    if (stored !== null) {
      // Under the shell scheme "api_base" holds the page's forwarder, which the host ignores;
      // the server the user chose is kept beside it so that the host learns it again after
      // a restart.
      const typed = this.shell ? this.store.getItem(KEYS.serverAddress) : null
      await this.host.SetAPIBase(typed || stored)
      this.current = stored
      this.shown = typed || (this.shell ? await this.host.GetAPIBase() : stored)
      return
    }
    const hostBase = (await this.host.GetAPIBase()) ?? ''
    this.shown = hostBase
    if (hostBase !== '') {
      const base = this.shell ? this.forwarder : hostBase
      this.current = base
      this.store.setItem(KEYS.apiBase, base)
    }
  }

  /** A server address typed on the sign-in page. */
  async setTyped(input: string): Promise<void> {
    const addr = withoutTrailingSlashes(input.trim())
    await this.host.SetAPIBase(addr)
    this.shown = addr
    const base = this.shell ? this.forwarder : addr
    this.current = base
    this.store.setItem(KEYS.apiBase, base)
    if (this.shell) this.store.setItem(KEYS.serverAddress, addr)
  }

  /** The huddle window's page takes the host's base as its own. */
  async adoptHostBase(): Promise<void> {
    const b = (await this.host.GetAPIBase()) ?? ''
    if (b !== '') this.current = b
    this.shown = b
  }
}
