#!/usr/bin/env node
// A stand-in for the host's browser shell, for working on the UI without a host build: serves
// dist/ on 127.0.0.1 and answers POST /__zavik/call for the account, chat and profile bindings
// by calling the platform API (the devserver) the way the host does, with the envelope taken
// off. Events are sent on GET /__zavik/events; POST /__dev/emit {"name","data"} emits one, and
// GET /__dev/calls lists the notification and badge calls the page made.
//
//   node scripts/dev-host.mjs --api=http://127.0.0.1:8787/api/v1 [--port=0] [--dist=dist]
import { createServer } from 'node:http'
import { readFile, stat } from 'node:fs/promises'
import { extname, join, normalize, resolve } from 'node:path'

const args = Object.fromEntries(process.argv.slice(2).map((a) => a.replace(/^--/, '').split('=')))
const API = (args.api ?? 'http://127.0.0.1:8787/api/v1').replace(/\/+$/, '')
const DIST = resolve(args.dist ?? 'dist')
const PORT = Number(args.port ?? 0)

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
  '.wav': 'audio/wav',
  '.json': 'application/json',
  '.wasm': 'application/wasm',
}

let tokens = null
const recorded = []
const streams = new Set()

async function api(method, path, token, body) {
  const res = await fetch(API + path, {
    method,
    headers: {
      ...(token ? { Authorization: `Bearer ${token}` } : {}),
      ...(body !== undefined ? { 'Content-Type': 'application/json' } : {}),
    },
    body: body !== undefined ? JSON.stringify(body) : undefined,
  })
  const text = await res.text()
  let j = null
  try {
    j = text ? JSON.parse(text) : null
  } catch {
    /* not JSON */
  }
  if (res.status >= 400) {
    const msg = j?.error?.message ?? text
    throw new Error(`API error ${res.status}: ${msg}`)
  }
  if (j && typeof j === 'object' && 'success' in j) return j.data ?? null
  return j
}

const q = encodeURIComponent
const meta = (m) => {
  try {
    const v = m ? JSON.parse(m) : null
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {}
  } catch {
    return {}
  }
}
const record =
  (name) =>
  (...a) => {
    recorded.push({ name, args: a, at: Date.now() })
    return name === 'NotifyNewMessage' ? false : null
  }

const B = {
  GetAPIBase: () => API,
  SetAPIBase: () => null,
  LoadTokens: () => tokens,
  SaveTokens: (a, r) => ((tokens = { access_token: a, refresh_token: r }), null),
  ClearTokens: () => ((tokens = null), null),
  ShowWindowButtons: () => null,
  GetLogs: () => [],
  ClearLogs: () => null,
  LogFromJS: () => null,
  CheckForUpdate: () => null,
  Login: (e, p) => api('POST', '/auth/login', '', { email: e, password: p }),
  RefreshTokens: (r) => api('POST', '/auth/refresh', '', { refresh_token: r }),
  Logout: (t) => api('POST', '/auth/logout', t, {}),
  GetCurrentUser: (t) => api('GET', '/users/me', t),
  UpdateProfile: (t, u) => api('PUT', '/users/me', t, u ?? null),
  UpdateStatus: (t, s) => api('PUT', '/users/me/status', t, { status: s }),
  UploadAvatar: () => null,
  DeleteAvatar: (t) => api('DELETE', '/users/me/avatar', t),
  RandomAvatar: (t) => api('POST', '/users/me/avatar', t),
  GenerateAvatar: (t, w, p) => api('PATCH', '/users/me/avatar', t, { prompt: p, workspace_id: w }),
  GetWorkspaces: async (t) => (await api('GET', '/workspaces/', t))?.workspaces ?? null,
  CreateWorkspace: (t, n, d) => api('POST', '/workspaces/', t, { name: n, description: d }),
  JoinWorkspaceByInvite: (t, c) => api('POST', `/invites/${c}/accept`, t, {}),
  GetChannels: async (t, w) => (await api('GET', `/workspaces/${w}/channels/`, t))?.channels ?? null,
  CreateChannel: (t, w, n, d, ty) =>
    api('POST', `/workspaces/${w}/channels/`, t, { name: n, description: d, type: ty }),
  JoinChannel: (t, c) => api('POST', `/channels/${c}/join`, t).then(() => null),
  LeaveChannel: (t, c) => api('POST', `/channels/${c}/leave`, t).then(() => null),
  GetChannelMembers: async (t, c) => (await api('GET', `/channels/${c}/members`, t))?.members ?? null,
  AddChannelMember: (t, c, u) => api('POST', `/channels/${c}/members`, t, { user_id: u }),
  RemoveChannelMember: (t, c, u) => api('DELETE', `/channels/${c}/members/${u}/`, t).then(() => null),
  GetDMs: (t, w) => api('GET', `/workspaces/${w}/dms/`, t),
  CreateDM: (t, w, ids) => api('POST', `/workspaces/${w}/dms/`, t, { user_ids: ids }),
  CloseDM: (t, d) => api('POST', `/dms/${d}/close`, t).then(() => null),
  GetWorkspaceMembers: async (t, w) => (await api('GET', `/workspaces/${w}/members`, t))?.members ?? null,
  GetWorkspaceUnreadSummary: (t) => api('GET', '/workspaces/unread-summary/', t),
  GetChannelUnreadSummary: (t, w) => api('GET', `/channels/unread-summary/?workspace_id=${w}`, t),
  MarkChannelRead: (t, c) => api('POST', `/channels/${c}/mark-read/`, t).then(() => null),
  GetMessages: (t, c, l, o) => api('GET', `/channels/${c}/messages/?limit=${l}&offset=${o}`, t),
  GetThreadMessages: (t, m, l, o) => api('GET', `/messages/${m}/thread?limit=${l}&offset=${o}`, t),
  SendMessage: (t, c, content, m) => api('POST', `/channels/${c}/messages/`, t, { content, ...meta(m) }),
  SendThreadReply: (t, c, content, p) => api('POST', `/channels/${c}/messages/`, t, { content, parent_id: p }),
  SendEncryptedDMMessage: (t, d, content, enc, kv, p, m) =>
    api('POST', `/dms/${d}/messages`, t, {
      content,
      encrypted: enc,
      key_version: kv,
      ...(p ? { parent_id: p } : {}),
      ...meta(m),
    }),
  EditMessage: (t, m, content, enc, kv) =>
    api('PUT', `/messages/${m}/`, t, { content, encrypted: enc, key_version: kv }),
  DeleteMessage: (t, m) => api('DELETE', `/messages/${m}/`, t).then(() => null),
  AddReaction: (t, m, e) => api('POST', `/messages/${m}/reactions`, t, { emoji: e }),
  RemoveReaction: (t, m, e) => api('DELETE', `/messages/${m}/reactions/${q(e)}/`, t).then(() => null),
  SetBadgeCount: record('SetBadgeCount'),
  NotifyNewMessage: record('NotifyNewMessage'),
  SetCurrentUserID: record('SetCurrentUserID'),
  SetWindowFocused: record('SetWindowFocused'),
  OpenExternalURL: record('OpenExternalURL'),
}

function send(res, status, body, type = 'application/json') {
  res.writeHead(status, { 'Content-Type': type, 'Cache-Control': 'no-store' })
  res.end(typeof body === 'string' || Buffer.isBuffer(body) ? body : JSON.stringify(body))
}

async function readBody(req) {
  const chunks = []
  for await (const c of req) chunks.push(c)
  return Buffer.concat(chunks).toString('utf8')
}

function emit(name, data) {
  const line = `data: ${JSON.stringify({ name, data: data ?? null })}\n\n`
  for (const s of streams) s.write(line)
}

const server = createServer(async (req, res) => {
  const url = new URL(req.url ?? '/', 'http://x')
  try {
    if (url.pathname === '/__zavik/call' && req.method === 'POST') {
      const { name, args: a = [] } = JSON.parse(await readBody(req))
      if (name.startsWith('window.') || name.startsWith('clipboard.')) return send(res, 200, { result: null })
      const fn = B[String(name).replace(/^main\.App\./, '')]
      if (!fn) return send(res, 200, { error: `unknown binding: ${name}` })
      try {
        return send(res, 200, { result: (await fn(...a)) ?? null })
      } catch (e) {
        return send(res, 200, { error: e instanceof Error ? e.message : String(e) })
      }
    }
    if (url.pathname === '/__zavik/events') {
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store', Connection: 'keep-alive' })
      res.write(': hello\n\n')
      streams.add(res)
      req.on('close', () => streams.delete(res))
      return
    }
    if (url.pathname === '/__dev/emit' && req.method === 'POST') {
      const { name, data } = JSON.parse(await readBody(req))
      emit(name, data)
      return send(res, 200, { ok: true })
    }
    if (url.pathname === '/__dev/calls') return send(res, 200, recorded)
    let file = normalize(join(DIST, decodeURIComponent(url.pathname)))
    if (!file.startsWith(DIST)) return send(res, 403, 'forbidden', 'text/plain')
    const st = await stat(file).catch(() => null)
    if (!st || st.isDirectory()) file = join(DIST, 'index.html')
    send(res, 200, await readFile(file), TYPES[extname(file)] ?? 'application/octet-stream')
  } catch (e) {
    send(res, 500, String(e), 'text/plain')
  }
})

server.listen(PORT, '127.0.0.1', () => {
  process.stdout.write(`http://127.0.0.1:${server.address().port}/\n`)
})
