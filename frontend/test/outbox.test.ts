import { describe, expect, it } from 'vitest'
import { Outbox, isTransient, type OutboxItem } from '../src/lib/chat/outbox'

const item = (n: number): OutboxItem => ({
  localId: `local:${n}`,
  target: { channelId: 'c1', isDM: false, workspaceId: 'w1' },
  content: `m${n}`,
  queuedAt: n,
  clientId: `k${n}`,
})

/** A server that is down until up is set, recording what reached it. */
function server() {
  const s = {
    up: false,
    refuse: new Set<string>(),
    got: [] as string[],
    failed: [] as string[],
    async send(i: OutboxItem) {
      await Promise.resolve()
      if (!s.up) throw new Error('POST http://127.0.0.1:9/api/v1/channels/c1/messages/: Connection refused')
      if (s.refuse.has(i.content)) throw new Error('You are not a member of this channel')
      s.got.push(i.content)
    },
  }
  return s
}

describe('outbox', () => {
  it('keeps everything while the server is gone and delivers it once, in order, when it is back', async () => {
    const s = server()
    const box = new Outbox({ send: s.send })
    box.add(item(1))
    box.add(item(2))
    box.add(item(1)) // the same pending message queued twice is one message
    expect(await box.flush()).toBe(false)
    expect(box.size).toBe(2)
    expect(s.got).toEqual([])
    s.up = true
    // Two callers at once (socket back and a new send) share one delivery.
    const [a, b] = await Promise.all([box.flush(), box.flush()])
    expect([a, b]).toEqual([true, true])
    expect(s.got).toEqual(['m1', 'm2'])
    expect(await box.flush()).toBe(true)
    expect(s.got).toEqual(['m1', 'm2'])
  })

  it('drops a message the server refuses for good, reports it, and goes on', async () => {
    const s = server()
    s.up = true
    s.refuse.add('m2')
    const box = new Outbox({ send: s.send, failed: (i) => s.failed.push(i.content) })
    ;[1, 2, 3].forEach((n) => box.add(item(n)))
    expect(await box.flush()).toBe(true)
    expect(s.got).toEqual(['m1', 'm3'])
    expect(s.failed).toEqual(['m2'])
  })

  it('a message discarded while queued is never sent', async () => {
    const s = server()
    const sizes: number[] = []
    const box = new Outbox({ send: s.send, changed: (n) => sizes.push(n) })
    box.add(item(1))
    box.add(item(2))
    box.remove('local:1')
    s.up = true
    await box.flush()
    expect(s.got).toEqual(['m2'])
    expect(sizes).toEqual([1, 2, 1, 0])
  })

  it.each([
    ["POST http://127.0.0.1:1/api/v1/x: Couldn't connect to server", true],
    ['POST http://h/api/v1/x: timeout exceeded', true],
    ['POST http://h/api/v1/x: Recv failure: Connection reset by peer', true],
    // A kept-alive connection the server had closed: the body could not be sent again on a new one.
    ['POST "http://h/api/v1/x": necessary data rewind wasn\'t possible', true],
    ['POST "http://h/api/v1/x": Empty reply from server', true],
    ['request failed with status 503', true],
    ['request failed with status 502', true],
    ['host unreachable', true],
    ['Failed to fetch', true],
    ['request failed with status 404', false],
    ['You are not a member of this channel', false],
    ['cannot decode string into array', false],
  ])('%s is transient: %s', (text, want) => {
    expect(isTransient(new Error(text))).toBe(want)
  })
})
