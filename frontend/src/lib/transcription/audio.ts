// Audio handling of huddle transcription: every participant's samples are gathered as mono 16 kHz
// floats and handed to the recognition worker in pieces of at least one second.

export const SAMPLE_RATE = 16000
/** The smallest piece worth recognising: one second. */
export const MIN_PIECE_SAMPLES = 16000
/** How often a remote participant's audio is drained into a piece. */
export const DRAIN_INTERVAL_MS = 2000
/** How often the local user's recording is drained (its recorder delivers 2 s chunks). */
export const LOCAL_INTERVAL_MS = 2500
/** Block size of the processing node that taps a remote stream. */
export const PROCESSOR_BLOCK = 4096
/** Chunk length of the local recorder. */
export const RECORDER_CHUNK_MS = 2000
/** Recorder formats in order of preference. */
export const RECORDER_TYPES = ['audio/webm;codecs=opus', 'audio/webm', 'audio/ogg;codecs=opus', 'audio/mp4'] as const

/** Samples of one participant not yet transcribed, in arrival order. */
export class AudioAccumulator {
  private parts: Float32Array[] = []
  private count = 0
  private mutedFlag = false

  get length(): number {
    return this.count
  }
  get muted(): boolean {
    return this.mutedFlag
  }
  /** While muted nothing is gathered and nothing is handed out; unmuting resumes both. */
  setMuted(muted: boolean): void {
    this.mutedFlag = muted
  }
  push(samples: Float32Array): void {
    if (this.mutedFlag || samples.length === 0) return
    // A copy: a processing node reuses its buffers for the next block.
    this.parts.push(samples.slice())
    this.count += samples.length
  }
  /** The gathered samples joined into one piece (and forgotten), or null below one second or while muted. */
  take(): Float32Array | null {
    if (this.mutedFlag || this.count < MIN_PIECE_SAMPLES) return null
    const piece = new Float32Array(this.count)
    let at = 0
    for (const p of this.parts) {
      piece.set(p, at)
      at += p.length
    }
    this.clear()
    return piece
  }
  clear(): void {
    this.parts = []
    this.count = 0
  }
}

/** The average of the channels (all the same length as the first). */
export function toMono(channels: readonly Float32Array[]): Float32Array {
  if (channels.length === 0) return new Float32Array(0)
  if (channels.length === 1) return channels[0].slice()
  const n = channels[0].length
  const out = new Float32Array(n)
  for (const ch of channels) for (let i = 0; i < n; i++) out[i] += ch[i] ?? 0
  for (let i = 0; i < n; i++) out[i] /= channels.length
  return out
}

/** Linear-interpolation resampling; the same rate gives a copy. */
export function resample(input: Float32Array, fromRate: number, toRate: number = SAMPLE_RATE): Float32Array {
  if (!(fromRate > 0) || !(toRate > 0)) throw new Error(`bad sample rate ${fromRate} -> ${toRate}`)
  if (fromRate === toRate || input.length === 0) return input.slice()
  const outLength = Math.max(1, Math.round((input.length * toRate) / fromRate))
  const out = new Float32Array(outLength)
  const step = fromRate / toRate
  for (let i = 0; i < outLength; i++) {
    const pos = i * step
    const left = Math.floor(pos)
    const right = Math.min(left + 1, input.length - 1)
    const frac = pos - left
    const a = input[Math.min(left, input.length - 1)]
    out[i] = a + (input[right] - a) * frac
  }
  return out
}

/** A decoded recorder chunk as mono 16 kHz samples. */
export function toRecognizerAudio(channels: readonly Float32Array[], sampleRate: number): Float32Array {
  const mono = toMono(channels)
  return sampleRate === SAMPLE_RATE ? mono : resample(mono, sampleRate, SAMPLE_RATE)
}

/** The first recorder format the web view supports, or undefined for its default. */
export function pickRecorderType(isSupported: (type: string) => boolean): string | undefined {
  return RECORDER_TYPES.find((t) => {
    try {
      return isSupported(t)
    } catch {
      return false
    }
  })
}
