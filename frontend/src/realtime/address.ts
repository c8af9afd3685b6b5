// Where the sockets go and how they retry. They talk to the platform server directly, never
// through the page's own origin.
import { isShellAddress, isShellPage, type PageLocation } from '../host/apiBase'

export const HEARTBEAT_MS = 30000
export const MAX_RECONNECT_MS = 30000
/** At most one token renewal per socket in this time. */
export const TOKEN_RENEW_MS = 30000

/** Delay before the n-th reconnection attempt. */
export function reconnectDelay(tries: number): number {
  return Math.min(1000 * 2 ** tries, MAX_RECONNECT_MS)
}

/** ws(s)://host/path for a base address; null when the base has no usable host. */
export function socketUrl(base: string, path: string): string | null {
  let u: URL
  try {
    u = new URL(base)
  } catch {
    return null
  }
  if (!u.host) return null
  const scheme = u.protocol === 'https:' ? 'wss:' : 'ws:'
  return `${scheme}//${u.host}${path}`
}

/**
 * Base address for the sockets. Pages under the shell scheme use the host's API base (the
 * page's own base is its forwarder there, which cannot carry a socket); others use the page's.
 */
export function socketBase(page: PageLocation, pageBase: string, hostBase: string | null): string {
  if (isShellPage(page) && hostBase && !isShellAddress(hostBase)) return hostBase
  return pageBase
}
