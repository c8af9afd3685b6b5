import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http'
import type { AddressInfo } from 'node:net'
import { DemoAgent } from './agent.ts'
import { agentsOf, servePreview } from './agents.ts'
import { App, type Options } from './app.ts'
import type { Ctx } from './context.ts'
import {
  ApiError,
  MAX_JSON_BYTES,
  RawReply,
  Router,
  forbidden,
  notFound,
  objectBody,
  parseJson,
  readBody,
  sendData,
  sendError,
  sendJson,
  str,
} from './http.ts'
import { PhoenixHub } from './realtime.ts'
import { routinesOf } from './routines.ts'
import { TerminalHub } from './terminal.ts'
import { registerAgents } from './routes/agents.ts'
import { registerAuth } from './routes/auth.ts'
import { registerBoards } from './routes/boards.ts'
import { registerBots } from './routes/bots.ts'
import { registerSpeech } from './routes/speech.ts'
import { botsOf } from './bots.ts'
import { registerCanvases } from './routes/canvases.ts'
import { registerDrives } from './routes/drives.ts'
import { registerChat } from './routes/chat.ts'
import { registerConnectors } from './routes/connectors.ts'
import { registerDMs } from './routes/dms.ts'
import { registerEncryption } from './routes/encryption.ts'
import { trafficRoute } from './routes/traffic.ts'
import { faultRoute, interceptRequest, refuseUpgrade } from './routes/faults.ts'
import { registerFiles, serveSignedFile } from './routes/files.ts'
import { huddleRoomUpgrade, huddlesOf, registerHuddles, setHuddleTransport } from './routes/huddles.ts'
import { sendHuddleTranscription } from './routes/huddleTranscription.ts'
import { registerMedia } from './routes/media.ts'
import { modelHostRoute } from './routes/modelHost.ts'
import { mailOf, registerMail } from './routes/mail.ts'
import { registerCalendar } from './routes/calendar.ts'
import { enableResources, registerResources } from './routes/resources.ts'
import { registerRoutines } from './routes/routines.ts'
import { registerSearch } from './routes/search.ts'
import { registerTokens } from './routes/tokens.ts'
import { closeUploadDir, serveAvatar, serveUpload, uploadDirOf } from './routes/uploads.ts'
import { registerUsers } from './routes/users.ts'
import { registerWorkspaces } from './routes/workspaces.ts'
import { registerGuest } from './routes/guest.ts'
import { seed, type SeededAccount } from './seed.ts'
import { Store } from './store.ts'
import { derivedPassword, verifyPassword } from './util.ts'
import { messageView } from './views.ts'

export const API_PREFIX = '/api/v1'

export interface DevServer {
  port: number
  origin: string
  apiBase: string
  accounts: SeededAccount[]
  app: App
  terminals: TerminalHub
  close(): Promise<void>
}

// Pages served from the loopback origins of the desktop shells and of a Vite dev server may call us.
function allowedOrigin(origin: string | undefined): string | null {
  if (!origin) return null
  if (origin === 'zavik://app') return origin
  return /^http:\/\/(127\.0\.0\.1|localhost)(:\d+)?$/.test(origin) ? origin : null
}

function writeRaw(res: ServerResponse, reply: RawReply, head: boolean): void {
  res.writeHead(reply.status, reply.headers)
  res.end(head ? undefined : reply.body)
}

function buildRouter(): Router<Ctx> {
  const r = new Router<Ctx>()
  registerAuth(r)
  registerUsers(r)
  registerWorkspaces(r)
  registerGuest(r)
  registerChat(r)
  registerDMs(r)
  registerEncryption(r)
  registerFiles(r)
  registerResources(r)
  registerSearch(r)
  registerTokens(r)
  registerBoards(r)
  registerCanvases(r)
  registerDrives(r)
  registerAgents(r)
  registerBots(r)
  registerSpeech(r)
  registerRoutines(r)
  registerConnectors(r)
  registerMedia(r)
  registerHuddles(r)
  registerMail(r)
  registerCalendar(r)
  return r
}

/** The test-and-demo helpers under /__dev/ (the server listens on loopback only). */
async function devRoute(app: App, hub: PhoenixHub, req: IncomingMessage, path: string): Promise<unknown> {
  if (path === '/__dev/faults' || path.startsWith('/__dev/faults/')) return faultRoute(app, req, path)
  if (req.method === 'GET' && path === '/__dev/stats') return { ...app.stats, sockets: hub.counts() }
  if (req.method === 'GET' && path === '/__dev/outbox') return app.store.data.outbox
  if (path === '/__dev/traffic')
    return trafficRoute(
      app,
      req.method ?? '',
      req.method === 'POST' ? parseJson(await readBody(req, MAX_JSON_BYTES)) : {},
    )
  if (req.method === 'POST' && path === '/__dev/huddle-transport')
    return setHuddleTransport(app, parseJson(await readBody(req, MAX_JSON_BYTES)))
  if (req.method === 'POST' && path === '/__dev/huddle-transcription')
    return sendHuddleTranscription(app, parseJson(await readBody(req, MAX_JSON_BYTES)))
  if (req.method === 'POST' && path === '/__dev/enable-resources') {
    const body = objectBody(parseJson(await readBody(req, MAX_JSON_BYTES)))
    if (!enableResources(app, str(body, 'channel_id', { required: true }))) throw notFound('Channel not found')
    return { ok: true }
  }
  if (req.method === 'POST' && path === '/__dev/post-message') {
    const body = objectBody(parseJson(await readBody(req, MAX_JSON_BYTES)))
    const user = app.store.userByEmail(str(body, 'email', { required: true }))
    if (!user) throw notFound('No user with that email')
    const channel = app.requireChannel(str(body, 'channel_id', { required: true }), user)
    if (!app.store.channelMember(channel.id, user.id)) throw forbidden('That user is not a member of the channel')
    const msg = app.postMessage(user, channel, {
      content: str(body, 'content', { required: true, max: 40000 }),
      parent_id: str(body, 'parent_id') || null,
    })
    return messageView(app.store, msg)
  }
  throw notFound()
}

export async function startServer(opts: Options, log: (line: string) => void = () => {}): Promise<DevServer> {
  let accounts: SeededAccount[] = []
  const store = Store.open(opts.dataFile, opts.seed, (s) => {
    accounts = seed(new App(s, opts))
  })
  if (!accounts.length) {
    // Loaded from a data file: list the seeded accounts whose derived password still works.
    accounts = store.data.seeded_accounts
      .map((email) => ({ email, password: derivedPassword(store.data.seed, email) }))
      .filter((a) => verifyPassword(a.password, store.userByEmail(a.email)?.password_hash ?? null))
  }
  uploadDirOf(store, opts.dataFile)
  const app = new App(store, opts)
  const hub = new PhoenixHub(app)
  const terminals = new TerminalHub(app)
  app.realtime = hub
  const agent = new DemoAgent(app)
  // Workspace bots answer mentions too; the agent's own hook stays first.
  const agentHook = app.onMessagePosted
  app.onMessagePosted = (msg, channel) => {
    agentHook(msg, channel)
    try {
      botsOf(app).onMessage(msg, channel, Math.min(opts.agentDelayMs, 300))
    } catch (e) {
      console.error('devserver: bot failed:', e)
    }
  }
  routinesOf(app).start()
  if (opts.mail) await mailOf(app).start(log)
  const router = buildRouter()

  const handle = async (req: IncomingMessage, res: ServerResponse) => {
    const rawUrl = req.url ?? '/'
    const q = rawUrl.indexOf('?')
    const path = q < 0 ? rawUrl : rawUrl.slice(0, q)
    const query = new URLSearchParams(q < 0 ? '' : rawUrl.slice(q + 1))
    const method = req.method ?? 'GET'
    const origin = allowedOrigin(req.headers.origin)
    if (origin) {
      res.setHeader('Access-Control-Allow-Origin', origin)
      res.setHeader('Vary', 'Origin')
    }
    if (method === 'OPTIONS' && origin) {
      res.writeHead(204, {
        'Access-Control-Allow-Methods': 'GET, POST, PUT, PATCH, DELETE',
        'Access-Control-Allow-Headers': 'Authorization, Content-Type, Accept, X-Device-ID',
        'Access-Control-Max-Age': '600',
      })
      return res.end()
    }
    try {
      if (path.startsWith(API_PREFIX + '/')) {
        app.stats.requests++
        if (interceptRequest(app, req, res, path)) return
        const match = router.match(method, path.slice(API_PREFIX.length))
        if (!match) throw notFound()
        if ('allowed' in match) {
          return sendError(res, new ApiError(405, 'METHOD_NOT_ALLOWED', 'Method not allowed'), {
            Allow: match.allowed.join(', '),
          })
        }
        let bodyRead: Promise<Buffer> | null = null
        const raw = (limit: number) => (bodyRead ??= readBody(req, limit))
        const ctx: Ctx = {
          app,
          req,
          query,
          params: match.params,
          user: undefined as never,
          sessionId: '',
          raw,
          json: async () => parseJson(await raw(MAX_JSON_BYTES)),
        }
        if (match.route.auth) {
          const who = app.authenticate(req.headers)
          ctx.user = who.user
          ctx.sessionId = who.sessionId
        }
        const result = await match.route.handler(ctx)
        if (result instanceof RawReply) return writeRaw(res, result, method === 'HEAD')
        return sendData(res, result)
      }
      if (await modelHostRoute(app, req, res, path)) return
      // Plain JSON, not the envelope: these are read by scripts, not by the client.
      if (path.startsWith('/__dev/')) return sendJson(res, 200, await devRoute(app, hub, req, path))
      if (method === 'GET' || method === 'HEAD') {
        const preview = path.startsWith('/sandbox-preview/') ? servePreview(app, path, query) : null
        if (preview)
          return writeRaw(res, new RawReply(preview.status, preview.headers, preview.body), method === 'HEAD')
        const file = path.startsWith('/uploads/')
          ? serveUpload(store, path)
          : path.startsWith('/avatars/')
            ? serveAvatar(path)
            : path.startsWith('/files/signed/')
              ? serveSignedFile(app, path, query)
              : null
        if (file) return writeRaw(res, file, method === 'HEAD')
      }
      throw notFound()
    } catch (e) {
      if (e instanceof ApiError) return sendError(res, e)
      console.error('devserver: request failed:', e)
      if (!res.headersSent)
        sendJson(res, 500, { success: false, error: { code: 'INTERNAL_ERROR', message: 'Internal server error' } })
      else res.destroy()
    }
  }

  const server: Server = createServer((req, res) => {
    handle(req, res).catch((e) => {
      console.error('devserver: request failed:', e)
      res.destroy()
    })
  })
  server.on('upgrade', (req, socket, head) => {
    const path = (req.url ?? '/').split('?')[0]
    if (refuseUpgrade(app, socket)) return
    try {
      if (path === '/ws/terminal' || path === '/ws/terminal/websocket') terminals.handleUpgrade(req, socket, head)
      else if (path === '/huddle-room') huddleRoomUpgrade(app, req, socket, head)
      else hub.handleUpgrade(req, socket, head, path)
    } catch (e) {
      console.error('devserver: upgrade failed:', e)
      socket.destroy()
    }
  })
  server.on('clientError', (_err, socket) => {
    if (socket.writable) socket.end('HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n')
  })

  await new Promise<void>((resolve, reject) => {
    server.once('error', reject)
    server.listen(opts.port, '127.0.0.1', () => resolve())
  }).catch(async (e) => {
    await mailOf(app).stop()
    throw e
  })
  const port = (server.address() as AddressInfo).port
  store.origin = `http://127.0.0.1:${port}`
  log(`devserver: listening on ${store.origin}`)

  let closed: Promise<void> | null = null
  return {
    port,
    origin: store.origin,
    apiBase: store.origin + API_PREFIX,
    accounts,
    app,
    terminals,
    close: () =>
      (closed ??= new Promise<void>((resolve) => {
        agent.close()
        routinesOf(app).stop()
        const shells = terminals.close().finally(() => agentsOf(app).close())
        hub.close()
        huddlesOf(app).close()
        store.saveNow()
        const mail = mailOf(app).stop()
        server.close(() => {
          closeUploadDir(store)
          void Promise.all([shells, mail]).then(() => resolve())
        })
        server.closeAllConnections()
      })),
  }
}
