// @vitest-environment node
// The two transports of the bridge: the GTK shell's injected object, and the browser shell's
// call route (against a real loopback server) and event stream.
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest'
import { createServer, type Server } from 'node:http'
import type { AddressInfo } from 'node:net'
import { Bridge, browserTransport, selectTransport, type NativeHost } from '../src/host/bridge'
import { FakeNativeHost } from './helpers'

describe('transport selection', () => {
  it('uses the injected object when the GTK shell defined one, else the browser routes', () => {
    const native = new FakeNativeHost()
    expect(selectTransport({ __zavik: native } as unknown as Window).kind).toBe('gtk')
    expect(selectTransport({} as Window).kind).toBe('browser')
  })
})

describe('GTK transport', () => {
  function bridgeOver(native: NativeHost) {
    return new Bridge(() => selectTransport({ __zavik: native } as unknown as Window))
  }

  it('passes name and arguments through and resolves with the result', async () => {
    const native = new FakeNativeHost({ 'main.App.GetMessages': (t, c, l, o) => ({ got: [t, c, l, o] }) })
    const b = bridgeOver(native)
    await expect(b.call('main.App.GetMessages', 'tok', 'ch', 50, 0)).resolves.toEqual({ got: ['tok', 'ch', 50, 0] })
    expect(native.calls).toEqual([{ name: 'main.App.GetMessages', args: ['tok', 'ch', 50, 0] }])
  })

  it('a void result arrives as null', async () => {
    const b = bridgeOver(new FakeNativeHost({ 'window.Show': () => undefined }))
    await expect(b.call('window.Show')).resolves.toBeNull()
  })

  it('keeps the host error text; a rejection that is not an Error becomes one', async () => {
    const b = bridgeOver(
      new FakeNativeHost({
        'main.App.A': () => Promise.reject('404 not found'),
        'main.App.B': () => Promise.reject({ message: 'expired' }),
      }),
    )
    await expect(b.call('main.App.A')).rejects.toThrow(new Error('404 not found'))
    await expect(b.call('main.App.B')).rejects.toThrow(new Error('expired'))
    await expect(b.call('main.App.Missing')).rejects.toThrow('unknown binding: main.App.Missing')
  })

  it('delivers events by name, registers with the shell once, and survives a failing handler', () => {
    const native = new FakeNativeHost()
    const spy = vi.spyOn(native, 'onEvent')
    const b = bridgeOver(native)
    const seen: unknown[] = []
    vi.spyOn(console, 'error').mockImplementation(() => {})
    b.on('log-entry', () => {
      throw new Error('boom')
    })
    const off = b.on('log-entry', (d) => seen.push(d))
    b.on('toggle-logs', (d) => seen.push(['toggle', d]))
    native.emit('log-entry', { message: 'one' })
    native.emit('toggle-logs')
    native.emit('other', 1)
    off()
    native.emit('log-entry', { message: 'two' })
    expect(seen).toEqual([{ message: 'one' }, ['toggle', null]])
    expect(spy).toHaveBeenCalledTimes(1)
  })
})

describe('browser transport: calls over a loopback server', () => {
  let server: Server
  let base: string
  const received: unknown[] = []

  beforeAll(async () => {
    server = createServer((req, res) => {
      let body = ''
      req.on('data', (c) => (body += c))
      req.on('end', () => {
        if (req.method !== 'POST' || req.url !== '/__zavik/call') {
          res.writeHead(404).end('not found')
          return
        }
        const msg = JSON.parse(body) as { name: string; args: unknown[] }
        received.push({ type: req.headers['content-type'], ...msg })
        const reply = (status: number, payload: string) => {
          res.writeHead(status, { 'Content-Type': 'application/json' }).end(payload)
        }
        switch (msg.name) {
          case 'main.App.Echo':
            return reply(200, JSON.stringify({ result: msg.args }))
          case 'main.App.Void':
            return reply(200, '{"result":null}')
          case 'main.App.Fails':
            return reply(200, JSON.stringify({ error: 'upload failed with status 403: forbidden' }))
          case 'main.App.Forbidden':
            res.writeHead(403, { 'Content-Type': 'text/plain' }).end('forbidden')
            return
          case 'main.App.Garbage':
            return reply(200, '<html>')
          default:
            return reply(200, JSON.stringify({ error: `unknown binding: ${msg.name}` }))
        }
      })
    })
    await new Promise<void>((r) => server.listen(0, '127.0.0.1', r))
    base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`
  })

  afterAll(() => new Promise<void>((r) => server.close(() => r())))

  it('posts {"name","args"} as JSON and resolves with "result"', async () => {
    const t = browserTransport({ base })
    await expect(t.call('main.App.Echo', ['a', 2, true, null, { k: [1] }])).resolves.toEqual([
      'a',
      2,
      true,
      null,
      { k: [1] },
    ])
    expect(received.at(-1)).toEqual({
      type: 'application/json',
      name: 'main.App.Echo',
      args: ['a', 2, true, null, { k: [1] }],
    })
    await expect(t.call('main.App.Void', [])).resolves.toBeNull()
  })

  const failures = [
    { name: 'main.App.Fails', message: 'upload failed with status 403: forbidden' },
    { name: 'main.App.Nope', message: 'unknown binding: main.App.Nope' },
    { name: 'main.App.Forbidden', message: 'host answered HTTP 403 to main.App.Forbidden' },
    { name: 'main.App.Garbage', message: 'host sent an unreadable reply to main.App.Garbage' },
  ]
  for (const f of failures) {
    it(`rejects ${f.name} with "${f.message}"`, async () => {
      await expect(browserTransport({ base }).call(f.name, [])).rejects.toThrow(new Error(f.message))
    })
  }

  it('a host that is gone rejects instead of hanging', async () => {
    const gone = createServer()
    await new Promise<void>((r) => gone.listen(0, '127.0.0.1', r))
    const port = (gone.address() as AddressInfo).port
    await new Promise<void>((r) => gone.close(() => r()))
    await expect(browserTransport({ base: `http://127.0.0.1:${port}` }).call('main.App.Echo', [])).rejects.toThrow(
      /^host unreachable: /,
    )
  })
})

describe('browser transport: events', () => {
  class FakeEventSource {
    static last: FakeEventSource | null = null
    static count = 0
    onmessage: ((ev: MessageEvent) => void) | null = null
    constructor(public url: string) {
      FakeEventSource.last = this
      FakeEventSource.count++
    }
    send(data: string) {
      this.onmessage?.({ data } as MessageEvent)
    }
  }

  it('opens one stream on the first subscription and dispatches {"name","data"} messages', () => {
    const b = new Bridge(() => browserTransport({ EventSource: FakeEventSource as unknown as typeof EventSource }))
    const seen: unknown[] = []
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    expect(FakeEventSource.count).toBe(0)
    b.on('oauth:success', (d) => seen.push(['ok', d]))
    b.on('toggle-logs', (d) => seen.push(['toggle', d]))
    expect(FakeEventSource.count).toBe(1)
    const es = FakeEventSource.last!
    expect(es.url).toBe('/__zavik/events')
    es.send('{"name":"oauth:success","data":{"access_token":"a"}}')
    es.send('{"name":"toggle-logs","data":null}')
    es.send('{"name":"toggle-logs"}')
    es.send('not json')
    es.send('{"data":1}')
    es.send('{"name":"unrelated","data":1}')
    expect(seen).toEqual([
      ['ok', { access_token: 'a' }],
      ['toggle', null],
      ['toggle', null],
    ])
  })
})
