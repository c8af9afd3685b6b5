// Browser-storage keys and a storage that never throws (a web view may refuse storage).

export const KEYS = {
  accessToken: 'access_token',
  refreshToken: 'refresh_token',
  apiBase: 'api_base',
  /** The server address the user typed, kept where "api_base" must hold the page's own forwarder. */
  serverAddress: 'dalvo_server_address',
  authRedirect: 'dalvo_auth_redirect',
  pendingInviteCode: 'pending_invite_code',
  theme: 'dalvo_theme',
} as const

export interface KeyValueStore {
  getItem(key: string): string | null
  setItem(key: string, value: string): void
  removeItem(key: string): void
}

export function safeStorage(get: () => Storage | undefined = () => globalThis.localStorage): KeyValueStore {
  const mem = new Map<string, string>()
  const s = (): Storage | undefined => {
    try {
      return get()
    } catch {
      return undefined
    }
  }
  return {
    getItem(key) {
      try {
        const st = s()
        return st ? st.getItem(key) : (mem.get(key) ?? null)
      } catch {
        return mem.get(key) ?? null
      }
    },
    setItem(key, value) {
      try {
        const st = s()
        if (st) st.setItem(key, value)
        else mem.set(key, value)
      } catch {
        mem.set(key, value)
      }
    },
    removeItem(key) {
      mem.delete(key)
      try {
        s()?.removeItem(key)
      } catch {
        /* nothing stored there */
      }
    },
  }
}

export const storage: KeyValueStore = safeStorage()
