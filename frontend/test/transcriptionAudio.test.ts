import { describe, expect, it } from 'vitest'
import {
  AudioAccumulator,
  MIN_PIECE_SAMPLES,
  pickRecorderType,
  resample,
  toMono,
  toRecognizerAudio,
} from '../src/lib/transcription/audio'

/** n samples counting up from `from`, so order and loss show. */
function ramp(n: number, from = 0): Float32Array {
  return Float32Array.from({ length: n }, (_, i) => from + i)
}

describe('audio accumulation', () => {
  it('hands out a piece only from one second on, joined in arrival order', () => {
    type Step = ['push', number] | ['mute', boolean] | ['take', number | null]
    const cases: { label: string; steps: Step[] }[] = [
      {
        label: 'half a second then silence adds nothing',
        steps: [
          ['push', 8000],
          ['take', null],
          ['take', null],
        ],
      },
      {
        label: 'exactly one second',
        steps: [
          ['push', 16000],
          ['take', 16000],
          ['take', null],
        ],
      },
      {
        label: '4096-sample blocks gather until a second',
        steps: [
          ['push', 4096],
          ['push', 4096],
          ['push', 4096],
          ['take', null],
          ['push', 4096],
          ['take', 16384],
        ],
      },
      {
        label: 'muted audio is neither gathered nor handed out; unmuting resumes both',
        steps: [
          ['push', 12000],
          ['mute', true],
          ['push', 16000],
          ['take', null],
          ['mute', false],
          ['take', null],
          ['push', 4000],
          ['take', 16000],
        ],
      },
      {
        label: '1.5 s at removal is transcribed once',
        steps: [
          ['push', 24000],
          ['take', 24000],
          ['take', null],
        ],
      },
    ]
    for (const c of cases) {
      const acc = new AudioAccumulator()
      let next = 0
      const pushed: number[] = []
      for (const [op, arg] of c.steps) {
        if (op === 'push') {
          const block = ramp(arg as number, next)
          if (!acc.muted) for (const v of block) pushed.push(v)
          next += arg as number
          acc.push(block)
        } else if (op === 'mute') acc.setMuted(arg as boolean)
        else {
          const piece = acc.take()
          if (arg === null) {
            expect(piece, c.label).toBeNull()
          } else {
            expect(piece?.length, c.label).toBe(arg)
            expect(Array.from(piece!), c.label).toEqual(pushed.splice(0, arg as number))
            expect(acc.length, c.label).toBe(0)
          }
        }
      }
    }
  })

  it('copies each block, since a processing node reuses its buffer', () => {
    const acc = new AudioAccumulator()
    const buf = new Float32Array(MIN_PIECE_SAMPLES).fill(0.5)
    acc.push(buf)
    buf.fill(-1)
    expect(acc.take()!.every((v) => v === 0.5)).toBe(true)
  })
})

describe('format conversion', () => {
  it('averages channels to mono', () => {
    expect(Array.from(toMono([Float32Array.of(1, 0.5, -1), Float32Array.of(0, 0.5, 1)]))).toEqual([0.5, 0.5, 0])
    expect(Array.from(toMono([Float32Array.of(0.25)]))).toEqual([0.25])
    expect(toMono([]).length).toBe(0)
  })

  it('resamples to 16 kHz with the right length and shape', () => {
    const cases: [number, number, number][] = [
      [48000, 48000, 16000],
      [44100, 44100, 16000],
      [8000, 8000, 16000],
      [16000, 16000, 16000],
    ]
    for (const [rate, n, want] of cases) {
      // One second of a 440 Hz tone: the resampled copy is the same tone at the new rate.
      const tone = Float32Array.from({ length: n }, (_, i) => Math.sin((2 * Math.PI * 440 * i) / rate))
      const out = resample(tone, rate)
      expect(out.length, `${rate}`).toBe(want)
      let maxErr = 0
      for (let i = 0; i < out.length; i++)
        maxErr = Math.max(maxErr, Math.abs(out[i] - Math.sin((2 * Math.PI * 440 * i) / 16000)))
      expect(maxErr, `${rate}`).toBeLessThan(rate < 16000 ? 0.2 : 0.02)
    }
    expect(() => resample(ramp(10), 0)).toThrow(/bad sample rate/)
  })

  it('turns a decoded stereo 48 kHz chunk into mono 16 kHz', () => {
    const left = new Float32Array(48000).fill(1)
    const right = new Float32Array(48000).fill(0)
    const out = toRecognizerAudio([left, right], 48000)
    expect(out.length).toBe(16000)
    expect(out.every((v) => Math.abs(v - 0.5) < 1e-6)).toBe(true)
  })

  it('picks the first recorder format the web view supports', () => {
    expect(pickRecorderType((t) => t === 'audio/ogg;codecs=opus' || t === 'audio/mp4')).toBe('audio/ogg;codecs=opus')
    expect(pickRecorderType(() => true)).toBe('audio/webm;codecs=opus')
    expect(pickRecorderType(() => false)).toBeUndefined()
    expect(
      pickRecorderType(() => {
        throw new Error('no recorder')
      }),
    ).toBeUndefined()
  })
})
