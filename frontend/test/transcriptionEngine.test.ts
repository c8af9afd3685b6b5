import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { DRAIN_INTERVAL_MS, LOCAL_INTERVAL_MS } from '../src/lib/transcription/audio'
import { TranscriptionEngine, type AudioTap } from '../src/lib/transcription/engine'
import { MAX_SEGMENTS } from '../src/lib/transcription/transcript'

/** A tap the test feeds by hand, recording whether it was stopped. */
class FakeTap implements AudioTap {
  push: ((s: Float32Array) => void) | null = null
  stopped = 0
  constructor(private readonly fail?: string) {}
  async start(push: (s: Float32Array) => void) {
    if (this.fail) throw new Error(this.fail)
    this.push = push
  }
  stop() {
    this.stopped++
  }
  feed(seconds: number) {
    this.push?.(new Float32Array(Math.round(seconds * 16000)).fill(0.1))
  }
}

function setup(answer: (n: number, call: number) => Promise<string> = async (n) => `piece of ${n}`) {
  const calls: number[] = []
  const logged: string[] = []
  const engine = new TranscriptionEngine({
    transcribe: (a) => {
      calls.push(a.length)
      return answer(a.length, calls.length)
    },
    now: () => Date.now(),
    log: (m) => logged.push(m),
  })
  return { engine, calls, logged }
}

beforeEach(() => vi.useFakeTimers())
afterEach(() => vi.useRealTimers())

describe('participant taps', () => {
  type Step = ['feed', number] | ['mute', boolean] | ['turn'] | ['expect', number[]]
  const cases: { label: string; steps: Step[] }[] = [
    {
      label: 'half a second then silence adds nothing until a second has gathered',
      steps: [['feed', 0.5], ['turn'], ['turn'], ['expect', []], ['feed', 0.5], ['turn'], ['expect', [16000]]],
    },
    {
      label: 'muted audio is neither gathered nor transcribed; unmuting resumes both',
      steps: [
        ['mute', true],
        ['feed', 3],
        ['turn'],
        ['expect', []],
        ['mute', false],
        ['turn'],
        ['expect', []],
        ['feed', 1.25],
        ['turn'],
        ['expect', [20000]],
      ],
    },
    {
      label: 'audio gathered before muting waits through the mute and goes with the next turn after it',
      steps: [['feed', 1], ['mute', true], ['turn'], ['expect', []], ['mute', false], ['turn'], ['expect', [16000]]],
    },
  ]
  it.each(cases)('$label', async ({ steps }) => {
    const { engine, calls } = setup()
    const tap = new FakeTap()
    await engine.attach('p1', tap, DRAIN_INTERVAL_MS)
    for (const s of steps) {
      if (s[0] === 'feed') tap.feed(s[1])
      else if (s[0] === 'mute') engine.setMuted('p1', s[1])
      else if (s[0] === 'turn') await vi.advanceTimersByTimeAsync(DRAIN_INTERVAL_MS)
      else expect(calls).toEqual(s[1])
    }
  })

  it('drains the local user on its own interval', async () => {
    const { engine, calls } = setup()
    const tap = new FakeTap()
    await engine.attach('local', tap, LOCAL_INTERVAL_MS)
    tap.feed(2)
    await vi.advanceTimersByTimeAsync(DRAIN_INTERVAL_MS)
    expect(calls).toEqual([])
    await vi.advanceTimersByTimeAsync(LOCAL_INTERVAL_MS - DRAIN_INTERVAL_MS)
    expect(calls).toEqual([32000])
    expect(engine.transcript.segmentsOf('local').map((s) => s.text)).toEqual(['piece of 32000'])
  })

  it('disabling with 1.5 s gathered transcribes it once, then stops the tap; below a second nothing', async () => {
    for (const [seconds, want] of [
      [1.5, [24000]],
      [0.75, []],
    ] as const) {
      const { engine, calls } = setup()
      const tap = new FakeTap()
      await engine.attach('p1', tap, DRAIN_INTERVAL_MS)
      tap.feed(seconds)
      await engine.detachAll()
      expect(calls).toEqual(want)
      expect(tap.stopped).toBe(1)
      expect(engine.isTapped('p1')).toBe(false)
      // Nothing is left to be taken by a later turn or a second removal.
      await vi.advanceTimersByTimeAsync(DRAIN_INTERVAL_MS * 3)
      await engine.detach('p1')
      expect(calls).toEqual(want)
      expect(tap.stopped).toBe(1)
    }
  })

  it('a failed piece is logged and the next piece goes on; empty texts add nothing', async () => {
    const answers = [() => Promise.reject(new Error('worker broke')), async () => '   ', async () => '  hello  ']
    const { engine, logged } = setup((_n, call) => answers[call - 1]())
    const tap = new FakeTap()
    await engine.attach('p1', tap, DRAIN_INTERVAL_MS)
    for (let i = 0; i < 3; i++) {
      tap.feed(1)
      await vi.advanceTimersByTimeAsync(DRAIN_INTERVAL_MS)
    }
    expect(logged).toHaveLength(1)
    expect(engine.transcript.segmentsOf('p1').map((s) => s.text)).toEqual(['hello'])
  })

  it('the 501st segment of one participant drops that participant’s oldest only', async () => {
    let n = 0
    const { engine } = setup(async () => `t${++n}`)
    const a = new FakeTap()
    const b = new FakeTap()
    await engine.attach('a', a, DRAIN_INTERVAL_MS)
    await engine.attach('b', b, DRAIN_INTERVAL_MS)
    b.feed(1)
    await vi.advanceTimersByTimeAsync(DRAIN_INTERVAL_MS)
    // Turns taken directly: 501 timer turns are slow on a loaded machine.
    for (let i = 0; i < MAX_SEGMENTS + 1; i++) {
      a.feed(1)
      await engine.drain('a')
    }
    const segs = engine.transcript.segmentsOf('a')
    expect(segs).toHaveLength(MAX_SEGMENTS)
    expect(segs[0].text).toBe('t3')
    expect(segs.at(-1)!.text).toBe(`t${MAX_SEGMENTS + 2}`)
    expect(engine.transcript.segmentsOf('b').map((s) => s.text)).toEqual(['t1'])
  })

  it('a tap that cannot start leaves the participant untapped, and one can be tried again', async () => {
    const { engine } = setup()
    await expect(engine.attach('local', new FakeTap('FAILED: no audio source'), LOCAL_INTERVAL_MS)).rejects.toThrow(
      'no audio source',
    )
    expect(engine.isTapped('local')).toBe(false)
    await engine.attach('local', new FakeTap(), LOCAL_INTERVAL_MS)
    expect(engine.isTapped('local')).toBe(true)
  })

  it('forgetting stops every tap without transcribing and clears the transcript', async () => {
    const { engine, calls } = setup()
    const tap = new FakeTap()
    await engine.attach('p1', tap, DRAIN_INTERVAL_MS)
    tap.feed(1)
    await vi.advanceTimersByTimeAsync(DRAIN_INTERVAL_MS)
    tap.feed(1.5)
    engine.forget()
    await vi.advanceTimersByTimeAsync(DRAIN_INTERVAL_MS)
    expect(calls).toEqual([16000])
    expect(tap.stopped).toBe(1)
    expect(engine.transcript.all()).toEqual([])
  })
})
