// The page's two real-time sockets, opened when the main shell has a signed-in user and
// closed at sign-out.
import type { PageLocation } from '../host/apiBase'
import { isShellPage } from '../host/apiBase'
import { socketBase, socketUrl } from './address'
import { ChatSocket, UserSocket, type SocketDeps } from './client'
import { userIdFromToken } from './jwt'

export { ChatSocket, UserSocket, SOCKET_CLOSED, SOCKET_JOINED } from './client'
export * from './events'
export { userIdFromToken } from './jwt'
export { reconnectDelay, socketUrl, socketBase, HEARTBEAT_MS } from './address'

export interface RealtimeDeps extends SocketDeps {
  page: PageLocation
  /** The page's own current API base. */
  pageBase(): string
  /** The host's API base (asked only under the shell page scheme). */
  hostBase(): Promise<string>
}

export class Realtime {
  readonly chat: ChatSocket
  readonly user: UserSocket
  private connecting: Promise<void> | null = null
  private readonly log: Pick<Console, 'warn' | 'error'>

  constructor(private readonly deps: RealtimeDeps) {
    this.chat = new ChatSocket(deps)
    this.user = new UserSocket(deps)
    this.log = deps.console ?? console
  }

  /** Opens both sockets unless there is no token or the chat socket is already there. */
  connect(): Promise<void> {
    if (this.connecting) return this.connecting
    this.connecting = this.doConnect().finally(() => (this.connecting = null))
    return this.connecting
  }

  private async doConnect(): Promise<void> {
    const token = this.deps.token()
    if (!token || this.chat.open) return
    let hostBase: string | null = null
    if (isShellPage(this.deps.page)) {
      try {
        hostBase = String((await this.deps.hostBase()) ?? '')
      } catch (e) {
        this.log.warn('[WS] GetAPIBase failed:', e instanceof Error ? e.message : e)
      }
    }
    if (this.chat.open) return
    // Both sockets go to the platform server itself; under the shell scheme the page's own base
    // is its forwarder, which carries no sockets, so the user socket follows the chat socket.
    const base = socketBase(this.deps.page, this.deps.pageBase(), hostBase)
    const chatUrl = socketUrl(base, '/ws')
    if (!chatUrl) {
      this.log.warn('[WS] No socket address for base', base)
      return
    }
    this.chat.connect(chatUrl)
    const userId = userIdFromToken(this.deps.token())
    if (!userId) {
      this.log.warn('[UserWS] Cannot extract user_id from token')
      return
    }
    const userUrl = socketUrl(base, '/ws/user')
    if (userUrl) this.user.connect(userUrl, userId)
  }

  disconnect(): void {
    this.chat.disconnect()
    this.user.disconnect()
  }
}
