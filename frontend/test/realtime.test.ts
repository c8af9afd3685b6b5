// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import WebSocket from 'ws'
import { Realtime, type RealtimeDeps } from '../src/realtime'
import { reconnectDelay, socketBase, socketUrl } from '../src/realtime/address'
import { userIdFromToken } from '../src/realtime/jwt'
import { CHAT_EVENTS } from '../src/realtime/events'
import { PhoenixTestServer, until } from './phoenixServer'

function jwt(claims: unknown): string {
  const b64 = (s: string) => Buffer.from(s).toString('base64url')
  return `${b64('{"alg":"HS256","typ":"JWT"}')}.${b64(JSON.stringify(claims))}.sig`
}

describe('socket addresses', () => {
  it.each([
    ['https://api.example.com/api/v1', '/ws', 'wss://api.example.com/ws'],
    ['http://127.0.0.1:8787/api/v1', '/ws', 'ws://127.0.0.1:8787/ws'],
    ['http://127.0.0.1:8787/api/v1', '/ws/user', 'ws://127.0.0.1:8787/ws/user'],
    ['HTTPS://Api.Example.com:8443/x', '/ws', 'wss://api.example.com:8443/ws'],
    ['not a url', '/ws', null],
  ])('%s + %s -> %s', (base, path, want) => {
    expect(socketUrl(base, path)).toBe(want)
  })

  it('takes the host base under the shell page scheme, the page base elsewhere', () => {
    const shell = { protocol: 'zavik:', host: 'app' }
    const http = { protocol: 'http:', host: '127.0.0.1:5000' }
    expect(socketBase(shell, 'zavik://app/api/v1', 'https://srv.example/api/v1')).toBe('https://srv.example/api/v1')
    // an empty host base or one in the shell scheme is not used
    expect(socketBase(shell, 'zavik://app/api/v1', '')).toBe('zavik://app/api/v1')
    expect(socketBase(shell, 'zavik://app/api/v1', 'zavik://app/api/v1')).toBe('zavik://app/api/v1')
    expect(socketBase(http, 'http://127.0.0.1:8787/api/v1', 'https://other/api/v1')).toBe(
      'http://127.0.0.1:8787/api/v1',
    )
  })

  it('backs off exponentially up to 30 s', () => {
    expect([1, 2, 3, 4, 5, 6, 50].map(reconnectDelay)).toEqual([2000, 4000, 8000, 16000, 30000, 30000, 30000])
    expect(reconnectDelay(0)).toBe(1000)
  })
})

describe('user id from the token', () => {
  it.each([
    ['user_id', jwt({ user_id: 'u-1', sub: 's-1' }), 'u-1'],
    ['sub when no user_id', jwt({ sub: 's-2' }), 's-2'],
    ['numeric id', jwt({ user_id: 42 }), '42'],
    ['non-ASCII payload', jwt({ sub: 'ünï-7', name: 'Zoë' }), 'ünï-7'],
    ['no claims of either name', jwt({ email: 'a@b' }), null],
    ['middle part not base64 JSON', 'aaa.%%%.ccc', null],
    ['middle part base64 of non-JSON', `x.${Buffer.from('hello').toString('base64url')}.y`, null],
    ['a single part', 'abc', null],
    ['empty', '', null],
  ])('%s', (_n, token, want) => {
    expect(userIdFromToken(token)).toBe(want)
  })
})

describe('sockets against a Phoenix server', () => {
  let server: PhoenixTestServer
  let base: string
  let rt: Realtime | null = null
  const logs: string[] = []
  const quiet = {
    warn: (...a: unknown[]) => logs.push(a.map(String).join(' ')),
    error: (...a: unknown[]) => logs.push(a.map(String).join(' ')),
  }

  function make(token: string, extra: Partial<RealtimeDeps> = {}): Realtime {
    let current = token
    rt = new Realtime({
      page: { protocol: 'http:', host: '127.0.0.1:1' },
      pageBase: () => base,
      hostBase: async () => base,
      token: () => current,
      renewToken: async () => {
        current = jwt({ user_id: 'u-1', n: 2 })
      },
      transport: WebSocket as unknown as new (e: string) => object,
      console: quiet,
      ...extra,
    })
    return rt
  }

  beforeEach(async () => {
    server = new PhoenixTestServer()
    base = await server.start()
    logs.length = 0
  })

  afterEach(async () => {
    rt?.disconnect()
    rt = null
    await server.close()
  })

  it('joins both topics with the token as parameter', async () => {
    const token = jwt({ user_id: 'u-1' })
    const r = make(token)
    await r.connect()
    await until(() => server.pushes('phx_join').length === 2, 5000, 'two joins')
    const joins = server.pushes('phx_join')
    expect(joins.map((j) => j.topic).sort()).toEqual(['chat:lobby', 'user_notifications:u-1'])
    expect(joins.find((j) => j.topic === 'chat:lobby')!.path).toBe('/ws/websocket')
    expect(joins.find((j) => j.topic !== 'chat:lobby')!.path).toBe('/ws/user/websocket')
    expect(joins.every((j) => j.token === token)).toBe(true)
  })

  it('re-sends every remembered subscription after a reconnection', async () => {
    const r = make(jwt({ user_id: 'u-1' }))
    await r.connect()
    await until(() => r.chat.topicJoined, 5000, 'join')
    r.chat.subscribe('c-1')
    r.chat.subscribe('c-2')
    r.chat.subscribe('c-2') // already remembered: not sent again
    r.chat.subscribeBoard('b-1')
    await until(() => server.pushes('subscribe').length === 2, 5000, 'subscribes')
    server.received.length = 0

    server.dropAll()
    // The first retry comes after 2 s.
    await until(() => server.pushes('subscribe').length === 2, 8000, 'resubscribe')
    expect(server.pushes('subscribe').map((p) => p.payload)).toEqual([{ channel_id: 'c-1' }, { channel_id: 'c-2' }])
    expect(server.pushes('board.subscribe').map((p) => p.payload)).toEqual([{ board_id: 'b-1' }])
  }, 15000)

  it('drops pushes while no topic is held and forgets subscriptions at disconnect', async () => {
    const r = make(jwt({ user_id: 'u-1' }))
    expect(r.chat.push('typing', { channel_id: 'c-1' })).toBe(false)
    await r.connect()
    await until(() => r.chat.topicJoined, 5000, 'join')
    r.chat.subscribe('c-9')
    r.chat.typing('c-9')
    r.chat.stopTyping('c-9')
    await until(() => server.pushes('stop_typing').length === 1, 5000, 'stop_typing')
    expect(server.pushes('typing')[0]!.payload).toEqual({ channel_id: 'c-9' })
    r.disconnect()
    expect(r.chat.channels.size).toBe(0)
    expect(r.chat.push('typing', { channel_id: 'c-9' })).toBe(false)
  })

  it('leaves the user socket closed for a token without a user id; the chat socket works', async () => {
    const r = make('not-a-jwt')
    await r.connect()
    await until(() => r.chat.topicJoined, 5000, 'join')
    expect(r.user.open).toBe(false)
    expect(logs).toContain('[UserWS] Cannot extract user_id from token')
    expect(server.pushes('phx_join').map((j) => j.topic)).toEqual(['chat:lobby'])
  })

  it('does nothing without a token', async () => {
    const r = make('')
    await r.connect()
    expect(r.chat.open).toBe(false)
    expect(server.connects).toEqual([])
  })

  it('hands events to listeners by name, then to listeners of all events', async () => {
    const r = make(jwt({ user_id: 'u-1' }))
    const seen: string[] = []
    r.chat.listeners.on('message.new', (e) => seen.push(`named:${e.type}:${String(e.channel_id)}`))
    r.chat.listeners.on('message.new', () => {
      throw new Error('listener bug')
    })
    r.chat.listeners.onAny((e) => seen.push(`any:${e.type}`))
    r.user.listeners.on('workspace.unread', (e) => seen.push(`user:${JSON.stringify(e)}`))
    r.user.listeners.on('pong', (e) => seen.push(`user:${JSON.stringify(e)}`))
    r.user.builtin = (e) => seen.push(`builtin:${e.type}`)
    await r.connect()
    await until(() => r.chat.topicJoined && r.user.topicJoined, 5000, 'joins')
    server.send('chat:lobby', 'message.new', { channel_id: 'c-1', data: { id: 'm-1' } })
    server.send('user_notifications:u-1', 'workspace.unread', { data: { workspace_id: 'w-1' } })
    server.send('user_notifications:u-1', 'pong', {})
    await until(() => seen.length === 6, 4000, 'events')
    expect(seen).toEqual([
      'named:message.new:c-1',
      'any:message.new',
      'user:{"type":"workspace.unread","data":{"workspace_id":"w-1"}}',
      'builtin:workspace.unread',
      'user:{"type":"pong","data":{}}',
      'builtin:pong',
    ])
    expect(logs.some((l) => l.includes('listener for "message.new" failed'))).toBe(true)
  })

  it('turns presence into online, offline and presence.change events', async () => {
    const r = make(jwt({ user_id: 'u-1' }))
    const seen: string[] = []
    for (const n of ['user.online', 'user.offline', 'presence.change']) {
      r.chat.listeners.on(n, (e) =>
        seen.push(`${e.type}:${String(e.user_id)}:${String((e.data as { status: string }).status)}`),
      )
    }
    await r.connect()
    await until(() => r.chat.topicJoined, 5000, 'join')
    server.send('chat:lobby', 'presence_state', { 'u-2': { metas: [{ phx_ref: 'a', status: 'away' }] } })
    await until(() => seen.length >= 2, 5000, 'state')
    expect(seen).toEqual(['user.online:u-2:online', 'presence.change:u-2:away'])
    seen.length = 0
    server.send('chat:lobby', 'presence_diff', { joins: {}, leaves: { 'u-2': { metas: [{ phx_ref: 'a' }] } } })
    await until(() => seen.includes('user.offline:u-2:offline'), 5000, 'leave')
  })

  it('logs a refused join and keeps the socket running', async () => {
    server.refuse.add('user_notifications:u-1')
    const r = make(jwt({ user_id: 'u-1' }))
    await r.connect()
    await until(() => logs.some((l) => l.startsWith('[UserWS] Failed to join user_notifications:')), 5000, 'log')
    expect(r.chat.connected).toBe(true)
  })

  it('renews the token after a refused connection and reconnects with it, at most once in 30 s', async () => {
    const old = jwt({ user_id: 'u-1', n: 1 })
    server.badTokens.add(old)
    const renew = vi.fn()
    let current = old
    const r = make(old, {
      token: () => current,
      renewToken: async () => {
        renew()
        current = jwt({ user_id: 'u-1', n: 2 })
      },
    })
    await r.connect()
    await until(() => r.chat.topicJoined && r.user.topicJoined, 10000, 'joins with the new token')
    // One renewal per socket at most, however many errors.
    expect(renew.mock.calls.length).toBeLessThanOrEqual(2)
    expect(server.pushes('phx_join').every((j) => j.token === current)).toBe(true)
  }, 15000)

  it('registers every chat event name once, in the documented order', () => {
    expect(new Set(CHAT_EVENTS).size).toBe(CHAT_EVENTS.length)
    expect(CHAT_EVENTS[0]).toBe('message.new')
    expect(CHAT_EVENTS[CHAT_EVENTS.length - 1]).toBe('error')
  })
})
