// The user's API tokens through the platform's routes, sent by the page itself (through the local
// web front's forwarder where the page is served by the shell).

export interface ApiToken {
  id: string
  name: string
  prefix: string
  created_at: string
  expires_at: string | null
}

export interface CreatedToken {
  token: ApiToken
  /** Shown once: the platform keeps only a hash. */
  secret: string
}

type Fetch = typeof fetch

export class TokensApi {
  constructor(
    private base: () => string,
    private accessToken: () => string,
    private doFetch: Fetch = (...a) => fetch(...a),
  ) {}

  private async request<T>(method: string, path: string, body?: unknown): Promise<T> {
    const headers: Record<string, string> = { Authorization: `Bearer ${this.accessToken()}` }
    if (body !== undefined) headers['Content-Type'] = 'application/json'
    const res = await this.doFetch(`${this.base()}${path}`, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
    })
    let env: { success?: boolean; data?: T; error?: { message?: string } } = {}
    try {
      env = await res.json()
    } catch {
      /* not the platform's envelope */
    }
    if (!res.ok || env.success === false) throw new Error(env.error?.message || `HTTP ${res.status}`)
    return env.data as T
  }

  async list(): Promise<ApiToken[]> {
    const d = await this.request<{ tokens?: ApiToken[] }>('GET', '/users/me/api-tokens')
    return Array.isArray(d?.tokens) ? d.tokens : []
  }

  create(name: string, expiresInDays: number): Promise<CreatedToken> {
    return this.request<CreatedToken>('POST', '/users/me/api-tokens', { name, expires_in_days: expiresInDays })
  }

  async revoke(id: string): Promise<void> {
    await this.request('DELETE', `/users/me/api-tokens/${encodeURIComponent(id)}`)
  }
}
