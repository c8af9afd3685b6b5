// Keeps the page's copy of the token pair in step with the host's credential store.
// The pair belongs to the page: it saves it after sign-in and clears it at sign-out; the host
// writes it only when it renews an expired token, and then says so with an event.
import { KEYS, type KeyValueStore } from '../lib/storage'
import type { StoredTokens, TokenPair } from './bindings'

export interface TokenHost {
  LoadTokens(): Promise<StoredTokens | null>
  SaveTokens(accessToken: string, refreshToken: string): Promise<unknown>
  ClearTokens(): Promise<unknown>
}

export interface Tokens {
  accessToken: string
  refreshToken: string
}

function str(v: unknown): string {
  return typeof v === 'string' ? v : ''
}

export class TokenSync {
  constructor(
    private readonly store: KeyValueStore,
    private readonly host: TokenHost,
  ) {}

  read(): Tokens {
    return {
      accessToken: this.store.getItem(KEYS.accessToken) ?? '',
      refreshToken: this.store.getItem(KEYS.refreshToken) ?? '',
    }
  }

  hasSession(): boolean {
    const t = this.read()
    return t.accessToken !== '' || t.refreshToken !== ''
  }

  private write(access: string, refresh: string): void {
    if (access) this.store.setItem(KEYS.accessToken, access)
    else this.store.removeItem(KEYS.accessToken)
    if (refresh) this.store.setItem(KEYS.refreshToken, refresh)
    else this.store.removeItem(KEYS.refreshToken)
  }

  /** On session load: when either token is missing here, take the host's stored pair. */
  async load(): Promise<Tokens> {
    const t = this.read()
    if (t.accessToken === '' || t.refreshToken === '') {
      const stored = await this.host.LoadTokens()
      if (stored && (str(stored.access_token) || str(stored.refresh_token))) {
        this.write(str(stored.access_token), str(stored.refresh_token))
      }
    }
    return this.read()
  }

  /** After a sign-in: keep the pair here and in the host's credential store. */
  async signedIn(access: string, refresh: string): Promise<void> {
    this.write(access, refresh)
    await this.host.SaveTokens(access, refresh)
  }

  /** "auth:token-refreshed": take the renewed pair, but only a complete one. */
  refreshed(payload: unknown): boolean {
    if (!payload || typeof payload !== 'object') return false
    const p = payload as Record<string, unknown>
    const access = str(p.access_token)
    const refresh = str(p.refresh_token)
    if (!access || !refresh) return false
    this.write(access, refresh)
    return true
  }

  /** At sign-out: forget the pair here and in the host. */
  async signedOut(): Promise<void> {
    this.write('', '')
    await this.host.ClearTokens()
  }
}

/** The pair of an "oauth:success" event, with the host's fixed expiry and type when missing. */
export function oauthTokenPair(payload: unknown): TokenPair | null {
  if (!payload || typeof payload !== 'object') return null
  const p = payload as Record<string, unknown>
  const access = str(p.access_token)
  const refresh = str(p.refresh_token)
  if (!access || !refresh) return null
  return {
    access_token: access,
    refresh_token: refresh,
    expires_in: typeof p.expires_in === 'number' && p.expires_in > 0 ? p.expires_in : 900,
    token_type: str(p.token_type) || 'Bearer',
  }
}

/** The text to show for an "oauth:error" event. */
export function oauthErrorMessage(payload: unknown): string {
  return typeof payload === 'string' && payload.trim() !== '' ? payload : 'OAuth login failed'
}
