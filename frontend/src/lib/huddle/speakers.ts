// Who is speaking, from the loudness of each participant's audio, sampled a few times a second.

export const SPEAKING_LEVEL = 0.02
const SAMPLE_MS = 200

/** Root mean square of samples around the 128 midpoint of an analyser's byte data. */
export function levelOf(bytes: Uint8Array): number {
  if (!bytes.length) return 0
  let sum = 0
  for (const b of bytes) {
    const v = (b - 128) / 128
    sum += v * v
  }
  return Math.sqrt(sum / bytes.length)
}

export class SpeakerMeter {
  private ctx: AudioContext | null = null
  private nodes = new Map<string, { src: MediaStreamAudioSourceNode; an: AnalyserNode; buf: Uint8Array<ArrayBuffer> }>()
  private timer: ReturnType<typeof setInterval> | undefined
  private last = ''

  constructor(private report: (identities: string[]) => void) {}

  watch(identity: string, stream: MediaStream): void {
    if (!stream.getAudioTracks().length || typeof AudioContext === 'undefined') return
    this.unwatch(identity)
    try {
      this.ctx ??= new AudioContext()
      const src = this.ctx.createMediaStreamSource(stream)
      const an = this.ctx.createAnalyser()
      an.fftSize = 512
      src.connect(an)
      this.nodes.set(identity, { src, an, buf: new Uint8Array(an.fftSize) })
      this.timer ??= setInterval(() => this.sample(), SAMPLE_MS)
    } catch (e) {
      console.warn('[huddle] cannot measure audio of', identity, e)
    }
  }

  unwatch(identity: string): void {
    const n = this.nodes.get(identity)
    if (!n) return
    n.src.disconnect()
    this.nodes.delete(identity)
  }

  close(): void {
    clearInterval(this.timer)
    this.timer = undefined
    for (const id of [...this.nodes.keys()]) this.unwatch(id)
    void this.ctx?.close().catch(() => {})
    this.ctx = null
  }

  private sample(): void {
    if (this.ctx?.state === 'suspended') void this.ctx.resume().catch(() => {})
    const speaking: string[] = []
    for (const [id, n] of this.nodes) {
      n.an.getByteTimeDomainData(n.buf)
      if (levelOf(n.buf) > SPEAKING_LEVEL) speaking.push(id)
    }
    const key = speaking.join('\n')
    if (key === this.last) return
    this.last = key
    this.report(speaking)
  }
}
