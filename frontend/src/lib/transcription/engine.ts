// Per-participant transcription: each participant's audio tap feeds an accumulator that a timer
// drains into pieces for the recogniser; the recognised texts go into one transcript.
import { AudioAccumulator, MIN_PIECE_SAMPLES } from './audio'
import { Transcript } from './transcript'

/** A source of one participant's audio, started once and stopped once. */
export interface AudioTap {
  /** Starts delivering mono 16 kHz samples; rejects when there is no audio to take. */
  start(push: (samples: Float32Array) => void): Promise<void>
  /** Stops the recorder, disconnects the nodes, closes the context and the tracks the tap opened. */
  stop(): void
}

export interface EngineDeps {
  /** The recognised text of one piece. */
  transcribe(audio: Float32Array): Promise<string>
  now?(): number
  log?(message: string, error: unknown): void
  setInterval?(fn: () => void, ms: number): unknown
  clearInterval?(handle: unknown): void
}

interface Tapped {
  acc: AudioAccumulator
  tap: AudioTap | null
  timer: unknown
}

export class TranscriptionEngine {
  readonly transcript = new Transcript()
  private people = new Map<string, Tapped>()
  private readonly deps: Required<EngineDeps>

  constructor(deps: EngineDeps) {
    this.deps = {
      now: () => Date.now(),
      log: (m, e) => console.error(`[transcription] ${m}:`, e),
      setInterval: (fn, ms) => setInterval(fn, ms),
      clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>),
      ...deps,
    }
  }

  private entry(key: string): Tapped {
    let p = this.people.get(key)
    if (!p) this.people.set(key, (p = { acc: new AudioAccumulator(), tap: null, timer: null }))
    return p
  }

  isTapped(key: string): boolean {
    return !!this.people.get(key)?.tap
  }

  tappedKeys(): string[] {
    return [...this.people].filter(([, p]) => p.tap).map(([k]) => k)
  }

  /** Samples waiting for the next piece. */
  pending(key: string): number {
    return this.people.get(key)?.acc.length ?? 0
  }

  setMuted(key: string, muted: boolean): void {
    this.entry(key).acc.setMuted(muted)
  }

  /** Feeds samples as a tap does (taps call this through the function they are started with). */
  push(key: string, samples: Float32Array): void {
    this.people.get(key)?.acc.push(samples)
  }

  /**
   * Starts a tap for a participant and drains it every `intervalMs`. A tap that fails to start is
   * removed again and the failure passed on.
   */
  async attach(key: string, tap: AudioTap, intervalMs: number): Promise<void> {
    if (this.isTapped(key)) return
    const p = this.entry(key)
    p.tap = tap
    try {
      await tap.start((s) => {
        if (p.tap === tap) p.acc.push(s)
      })
    } catch (e) {
      if (p.tap === tap) p.tap = null
      throw e
    }
    if (p.tap !== tap) {
      // Detached while it was starting.
      tap.stop()
      return
    }
    p.timer = this.deps.setInterval(() => void this.drain(key), intervalMs)
  }

  /** One turn: a piece of at least a second (not while muted) goes to the recogniser. */
  async drain(key: string): Promise<void> {
    const p = this.people.get(key)
    const piece = p?.acc.take()
    if (!piece) return
    try {
      const text = (await this.deps.transcribe(piece)).trim()
      if (text) this.transcript.add(key, text, this.deps.now())
    } catch (e) {
      // One piece lost; the next turn goes on.
      this.deps.log(`transcribing a piece of ${key} failed`, e)
    }
  }

  /** Removes a tap: what has gathered (a second or more) is transcribed once, then the tap stops. */
  async detach(key: string): Promise<void> {
    const p = this.people.get(key)
    if (!p?.tap) return
    const tap = p.tap
    p.tap = null
    this.deps.clearInterval(p.timer)
    p.timer = null
    const flush = p.acc.length >= MIN_PIECE_SAMPLES ? this.flush(key, p) : Promise.resolve()
    try {
      tap.stop()
    } catch (e) {
      this.deps.log(`stopping the tap of ${key} failed`, e)
    }
    await flush
  }

  private async flush(key: string, p: Tapped): Promise<void> {
    const piece = p.acc.take()
    p.acc.clear()
    if (!piece) return
    try {
      const text = (await this.deps.transcribe(piece)).trim()
      if (text) this.transcript.add(key, text, this.deps.now())
    } catch (e) {
      this.deps.log(`transcribing the last piece of ${key} failed`, e)
    }
  }

  async detachAll(): Promise<void> {
    await Promise.all(this.tappedKeys().map((k) => this.detach(k)))
  }

  /** Leaving the huddle: taps removed (without transcribing), participants and segments forgotten. */
  forget(): void {
    for (const [, p] of this.people) {
      this.deps.clearInterval(p.timer)
      const tap = p.tap
      p.tap = null
      try {
        tap?.stop()
      } catch (e) {
        this.deps.log('stopping a tap failed', e)
      }
    }
    this.people.clear()
    this.transcript.forget()
  }
}
