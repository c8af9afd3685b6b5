import { afterEach, describe, expect, it, vi } from 'vitest'
import { LatestThrottle, POINTER_COLOURS, PointerTracker, pointerColour, pointerName } from '../src/lib/board/pointers'

// The rule written out with exact integers: h = h*31 + code, kept to a signed 32-bit integer.
function reference(id: string): string {
  let h = 0n
  for (const ch of id) {
    for (let i = 0; i < ch.length; i++) h = BigInt.asIntN(32, h * 31n + BigInt(ch.charCodeAt(i)))
  }
  return POINTER_COLOURS[Number((h < 0n ? -h : h) % 8n)]
}

describe('pointers', () => {
  it.each(['', 'a', 'u-1', 'f0e1d2c3-b4a5-4697-8899-aabbccddeeff', 'ünïcødé 😀', 'x'.repeat(200)])(
    'colour of %j follows the hash',
    (id) => {
      expect(pointerColour(id)).toBe(reference(id))
    },
  )

  it('names: display name, else e-mail, else Unknown', () => {
    expect(pointerName({ display_name: 'Ann', email: 'a@x' })).toBe('Ann')
    expect(pointerName({ display_name: '', email: 'a@x' })).toBe('a@x')
    expect(pointerName(null)).toBe('Unknown')
  })

  it('tracks remote pointers, names them, and drops those still for more than 5 s', () => {
    const t = new PointerTracker()
    expect(t.update({ user_id: 'u1', user_name: 'Ann', x: 1, y: 2 }, 0)).toBe(true)
    expect(t.update({ user_id: 'u2', x: 5, y: 6 }, 3000)).toBe(true)
    expect(t.update({ user_id: 'u3', x: 'no', y: 1 }, 0)).toBe(false)
    expect(t.update({ x: 1, y: 1 }, 0)).toBe(false)
    expect(t.list().map((p) => [p.userId, p.name])).toEqual([
      ['u1', 'Ann'],
      ['u2', 'Unknown'],
    ])
    expect(t.sweep(5000)).toBe(false)
    expect(t.sweep(5001)).toBe(true)
    expect(t.list().map((p) => p.userId)).toEqual(['u2'])
    t.update({ user_id: 'u2', x: 9, y: 9 }, 7000)
    expect(t.sweep(11000)).toBe(false)
    expect(t.list()[0]).toMatchObject({ x: 9, y: 9, colour: pointerColour('u2') })
  })
})

describe('sending one pointer every 50 ms', () => {
  afterEach(() => vi.useRealTimers())

  it('sends at once, then the latest value once per interval, never a stale one', () => {
    vi.useFakeTimers()
    const sent: number[] = []
    const th = new LatestThrottle<number>(
      (v) => sent.push(v),
      50,
      () => Date.now(),
    )
    th.push(1)
    th.push(2)
    th.push(3)
    expect(sent).toEqual([1])
    vi.advanceTimersByTime(49)
    expect(sent).toEqual([1])
    vi.advanceTimersByTime(1)
    expect(sent).toEqual([1, 3])
    vi.advanceTimersByTime(200)
    expect(sent).toEqual([1, 3])
    th.push(4)
    expect(sent).toEqual([1, 3, 4])
    th.push(5)
    th.cancel()
    vi.advanceTimersByTime(100)
    expect(sent).toEqual([1, 3, 4])
  })
})
