import assert from 'node:assert/strict'
import { createServer } from 'node:http'
import type { AddressInfo } from 'node:net'
import { after, test } from 'node:test'
import { AccessToken } from 'livekit-server-sdk'
import WebSocket from 'ws'
import { HuddleRoomHub, type Participant } from '../src/huddleRoom.ts'
import { sleep, waitFor } from './helpers.ts'

const KEY = 'test-key'
const SECRET = 'test-secret-of-enough-length-for-hs256'

async function startRoom(pingIntervalMs = 5000) {
  const hooks: { joined: string[]; left: string[] } = { joined: [], left: [] }
  const hub = new HuddleRoomHub({
    apiKey: KEY,
    apiSecret: SECRET,
    pingIntervalMs,
    hooks: {
      joined: (room, p) => hooks.joined.push(`${room}/${p.identity}`),
      left: (room, p) => hooks.left.push(`${room}/${p.identity}`),
    },
  })
  const server = createServer((_req, res) => res.writeHead(404).end())
  server.on('upgrade', (req, socket, head) => hub.handleUpgrade(req, socket, head))
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r))
  after(() => {
    hub.close()
    server.close()
  })
  return { url: `ws://127.0.0.1:${(server.address() as AddressInfo).port}/huddle-room`, hooks }
}

async function token(identity: string, room: string, opts: { secret?: string; roomJoin?: boolean } = {}) {
  const at = new AccessToken(KEY, opts.secret ?? SECRET, { identity, name: identity.toUpperCase() })
  at.addGrant({ roomJoin: opts.roomJoin ?? true, room, canPublish: true, canSubscribe: true, canPublishData: true })
  return at.toJwt()
}

interface Client {
  ws: WebSocket
  got: any[]
  closed: Promise<number>
  send(msg: unknown): void
  next(type: string, pred?: (m: any) => boolean): Promise<any>
}

async function connect(url: string, wsOpts: WebSocket.ClientOptions = {}): Promise<Client> {
  const ws = new WebSocket(url, wsOpts)
  const got: any[] = []
  ws.on('message', (d) => got.push(JSON.parse(d.toString())))
  const closed = new Promise<number>((r) => ws.on('close', (code) => r(code)))
  await new Promise((r, j) => {
    ws.once('open', r)
    ws.once('error', j)
  })
  after(() => ws.terminate())
  return {
    ws,
    got,
    closed,
    send: (m) => ws.send(typeof m === 'string' ? m : JSON.stringify(m)),
    next: (type, pred = () => true) => waitFor(() => got.find((m) => m.type === type && pred(m)), 3000, type),
  }
}

async function joinAs(url: string, identity: string, room = 'r1', wsOpts: WebSocket.ClientOptions = {}) {
  const c = await connect(url, wsOpts)
  c.send({ type: 'join', token: await token(identity, room) })
  const joined = await c.next('joined')
  return { c, joined }
}

test('join announces everyone present; tracks, leave and a closed socket reach the others', async () => {
  const { url, hooks } = await startRoom()
  const a = await joinAs(url, 'u1:dev-a')
  assert.deepEqual(a.joined, { type: 'joined', self: { identity: 'u1:dev-a', name: 'U1:DEV-A' }, participants: [] })
  const tracks = [{ sid: 'TR_1', kind: 'audio', source: 'microphone', muted: false }]
  a.c.send({ type: 'tracks', tracks })

  const b = await joinAs(url, 'u2:dev-b')
  const want: Participant = { identity: 'u1:dev-a', name: 'U1:DEV-A', tracks: tracks as Participant['tracks'] }
  assert.deepEqual(b.joined.participants, [want])
  const seen = await a.c.next('participant_joined')
  assert.deepEqual(seen.participant, { identity: 'u2:dev-b', name: 'U2:DEV-B', tracks: [] })

  const cam = [{ sid: 'TR_2', kind: 'video', source: 'camera', muted: true }]
  b.c.send({ type: 'tracks', tracks: cam })
  assert.deepEqual(await a.c.next('tracks'), { type: 'tracks', identity: 'u2:dev-b', tracks: cam })

  // A third in another room hears nothing of r1.
  const other = await joinAs(url, 'u3:dev-c', 'r2')
  assert.deepEqual(other.joined.participants, [])

  b.c.send({ type: 'leave' })
  assert.deepEqual(await a.c.next('participant_left'), { type: 'participant_left', identity: 'u2:dev-b' })
  const c = await joinAs(url, 'u4:dev-d')
  c.c.ws.close()
  await a.c.next('participant_left', (m) => m.identity === 'u4:dev-d')
  assert.deepEqual(hooks.left, ['r1/u2:dev-b', 'r1/u4:dev-d'])
  assert.equal(hooks.joined.length, 4)
  assert.ok(!JSON.stringify(a.c.got).includes('u3:dev-c'), 'nothing of room r2 reached r1')
})

test('data goes to everyone else or only to the listed identities; a signal only to its target', async () => {
  const { url } = await startRoom()
  const a = await joinAs(url, 'a:1')
  const b = await joinAs(url, 'b:1')
  const c = await joinAs(url, 'c:1')
  const payload = JSON.stringify({ type: 'huddle_reaction', emoji: '👍', senderId: 'a' })

  a.c.send({ type: 'data', payload, topic: 'reactions' })
  for (const peer of [b, c]) {
    assert.deepEqual(await peer.c.next('data'), { type: 'data', from: 'a:1', payload, topic: 'reactions' })
  }

  a.c.send({ type: 'data', payload: 'just-c', to: ['c:1'] })
  a.c.send({ type: 'signal', to: 'b:1', data: { sdp: 'offer', candidates: [1, 2] } })
  assert.equal((await c.c.next('data', (m) => m.payload === 'just-c')).topic, null)
  assert.deepEqual(await b.c.next('signal'), {
    type: 'signal',
    from: 'a:1',
    data: { sdp: 'offer', candidates: [1, 2] },
  })

  // Delivery per socket is in order: a marker sent after both reached b and c behind the earlier frames.
  a.c.send({ type: 'data', payload: 'marker' })
  await b.c.next('data', (m) => m.payload === 'marker')
  await c.c.next('data', (m) => m.payload === 'marker')
  assert.equal(b.c.got.filter((m) => m.payload === 'just-c').length, 0)
  assert.equal(c.c.got.filter((m) => m.type === 'signal').length, 0)
  assert.equal(a.c.got.filter((m) => m.type === 'data' || m.type === 'signal').length, 0, 'nothing echoes back')
})

test('malformed frames after a join are answered with an error and change nothing', async () => {
  const { url } = await startRoom()
  const a = await joinAs(url, 'a:1')
  const b = await joinAs(url, 'b:1')
  const cases: [unknown, RegExp][] = [
    ['{not json', /not a JSON object/],
    [[1, 2], /not a JSON object/],
    [{ type: 'dance' }, /unknown message type/],
    [{ type: 'data', payload: { not: 'text' } }, /payload must be a string/],
    [{ type: 'data', payload: 'x', to: 'b:1' }, /to must be a list/],
    [{ type: 'signal', to: 'nobody', data: 1 }, /no such participant/],
    [{ type: 'signal', to: 'a:1', data: 1 }, /no such participant/],
    [{ type: 'tracks', tracks: [{ sid: 'x', kind: 'smell', source: 'camera', muted: false }] }, /tracks must be/],
    [{ type: 'join', token: 'again' }, /already joined/],
  ]
  for (const [frame, re] of cases) {
    const before = a.c.got.length
    a.c.send(frame)
    const err = await waitFor(() => a.c.got.slice(before).find((m) => m.type === 'error'), 3000, String(re))
    assert.match(err.message, re, JSON.stringify(frame))
  }
  a.c.send({ type: 'data', payload: 'still here' })
  await b.c.next('data', (m) => m.payload === 'still here')
  assert.deepEqual(
    b.c.got.map((m) => m.type),
    ['joined', 'data'],
    'b saw nothing of the bad frames',
  )
  assert.equal(a.c.ws.readyState, WebSocket.OPEN)
})

test('a bad token or a frame before the join is refused and the socket closed', async () => {
  const { url, hooks } = await startRoom()
  const watcher = await joinAs(url, 'w:1')
  const cases: [string, () => Promise<unknown>, RegExp][] = [
    [
      'wrong secret',
      async () => ({ type: 'join', token: await token('x:1', 'r1', { secret: 'other-secret-xxxxxxxx' }) }),
      /invalid token/,
    ],
    [
      'no room join',
      async () => ({ type: 'join', token: await token('x:1', 'r1', { roomJoin: false }) }),
      /invalid token/,
    ],
    ['garbage token', async () => ({ type: 'join', token: 'a.b.c' }), /invalid token/],
    ['missing token', async () => ({ type: 'join' }), /invalid token/],
    ['data first', async () => ({ type: 'data', payload: 'sneak' }), /join first/],
  ]
  for (const [name, frame, re] of cases) {
    const c = await connect(url)
    c.send(await frame())
    const err = await c.next('error')
    assert.match(err.message, re, name)
    assert.equal(await c.closed, 4000, name)
  }
  await sleep(50)
  assert.deepEqual(
    watcher.c.got.map((m) => m.type),
    ['joined'],
  )
  assert.deepEqual(hooks.joined, ['r1/w:1'])
})

test('a participant that stops answering pings is dropped and announced as gone', async () => {
  const { url, hooks } = await startRoom(150)
  const a = await joinAs(url, 'a:1')
  // This client never answers the server's pings.
  const mute = await joinAs(url, 'mute:1', 'r1', { autoPong: false })
  await a.c.next('participant_joined')
  const left = await a.c.next('participant_left')
  assert.equal(left.identity, 'mute:1')
  assert.deepEqual(hooks.left, ['r1/mute:1'])
  assert.equal(a.c.ws.readyState, WebSocket.OPEN, 'the answering one stays')
  await mute.c.closed
})

test('the same identity joining again replaces its older socket', async () => {
  const { url } = await startRoom()
  const a = await joinAs(url, 'a:1')
  const old = await joinAs(url, 'b:1')
  const again = await joinAs(url, 'b:1')
  assert.deepEqual(
    again.joined.participants.map((p: Participant) => p.identity),
    ['a:1'],
  )
  assert.equal(await old.c.closed, 4001)
  await a.c.next('participant_left', (m) => m.identity === 'b:1')
  a.c.send({ type: 'data', payload: 'hi' })
  await again.c.next('data')
})
