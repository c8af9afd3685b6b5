// The open board on the chat socket: its subscription, its events, and one's own pointer.
import type { ChatSocket } from './client'
import { CHAT_EVENTS, type RealtimeEvent } from './events'
import { LatestThrottle } from '../lib/board/pointers'

export const BOARD_EVENTS = CHAT_EVENTS.filter((n) => n.startsWith('board.'))

export class BoardLink {
  private boardId = ''
  private offs: (() => void)[] = []
  private pointer = new LatestThrottle<{ x: number; y: number; name: string }>((p) => {
    if (this.boardId)
      this.socket()?.push('board.cursor_move', { board_id: this.boardId, data: { user_name: p.name, x: p.x, y: p.y } })
  })

  constructor(private readonly socket: () => ChatSocket | null) {}

  get current(): string {
    return this.boardId
  }

  /** Follows a board (and stops following the one shown before); its events go to `fn`. */
  open(boardId: string, fn: (e: RealtimeEvent) => void): void {
    if (this.boardId && this.boardId !== boardId) this.socket()?.unsubscribeBoard(this.boardId)
    this.detach()
    this.boardId = boardId
    const s = this.socket()
    if (!s) return
    s.subscribeBoard(boardId)
    for (const name of BOARD_EVENTS) this.offs.push(s.listeners.on(name, fn))
  }

  close(): void {
    if (this.boardId) this.socket()?.unsubscribeBoard(this.boardId)
    this.boardId = ''
    this.detach()
  }

  /** One's own pointer, at most once every 50 ms with the latest position. */
  movePointer(x: number, y: number, name: string): void {
    if (this.boardId) this.pointer.push({ x, y, name })
  }

  private detach(): void {
    this.pointer.cancel()
    this.offs.splice(0).forEach((f) => f())
  }
}
