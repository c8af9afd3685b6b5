import type { IncomingMessage } from 'node:http'
import type { App } from './app.ts'
import type { Router } from './http.ts'
import type { UserRec } from './store.ts'

export interface Ctx {
  app: App
  req: IncomingMessage
  params: Record<string, string>
  query: URLSearchParams
  /** The signed-in user; only on authenticated routes. */
  user: UserRec
  sessionId: string
  /** The request body parsed as JSON (undefined when empty). */
  json(): Promise<unknown>
  /** The raw request body, refused above `limit` bytes. */
  raw(limit: number): Promise<Buffer>
}

export type ApiRouter = Router<Ctx>
