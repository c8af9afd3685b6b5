// Speech the platform would make with its speech service: espeak-ng renders every named voice (each
// name maps to one espeak voice with its own pitch and speed), lame turns the WAV into MP3. A
// "cloned" voice is simulated: its pitch and speed come from the uploaded clip.
import { spawn } from 'node:child_process'
import { createHash } from 'node:crypto'
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { ApiError } from './http.ts'

export interface VoiceSettings {
  /** An espeak-ng voice name ("en-us", "de", "en-us+f3"). */
  espeak: string
  /** espeak pitch, 0 to 99. */
  pitch: number
  /** Words per minute, 80 to 450. */
  speed: number
}

/** The workspace voices, in the speech service's naming (accent and gender first). */
export const NAMED_VOICES: Record<string, VoiceSettings> = {
  af_heart: { espeak: 'en-us+f3', pitch: 60, speed: 165 },
  af_bella: { espeak: 'en-us+f4', pitch: 70, speed: 170 },
  af_nicole: { espeak: 'en-us+f2', pitch: 55, speed: 150 },
  am_adam: { espeak: 'en-us+m3', pitch: 40, speed: 160 },
  am_michael: { espeak: 'en-us+m1', pitch: 35, speed: 155 },
  bf_emma: { espeak: 'en-gb+f3', pitch: 62, speed: 160 },
  bm_george: { espeak: 'en-gb+m3', pitch: 38, speed: 150 },
  ef_dora: { espeak: 'es+f3', pitch: 58, speed: 160 },
  ff_siwis: { espeak: 'fr+f3', pitch: 60, speed: 160 },
  jf_alpha: { espeak: 'ja+f3', pitch: 62, speed: 150 },
  zf_xiaobei: { espeak: 'cmn+f3', pitch: 62, speed: 150 },
}
export const DEFAULT_VOICE = 'af_heart'

/** espeak-ng voices by language code, for cloned voices and language-tagged requests. */
const LANGUAGE_VOICES: Record<string, string> = {
  en: 'en-us',
  de: 'de',
  fr: 'fr',
  es: 'es',
  it: 'it',
  pt: 'pt',
  nl: 'nl',
  ru: 'ru',
  ca: 'ca',
  ko: 'ko',
  ja: 'ja',
  zh: 'cmn',
  ar: 'ar',
  hi: 'hi',
}

export function languageVoice(language: string): string {
  return LANGUAGE_VOICES[language.toLowerCase().split(/[-_]/)[0]] ?? 'en-us'
}

/** The longest text one request may speak. */
export const MAX_TEXT = 5000
const RUN_LIMIT_MS = 30_000

function run(cmd: string, args: string[], input?: string): Promise<Buffer> {
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, args, { stdio: ['pipe', 'pipe', 'pipe'] })
    const out: Buffer[] = []
    let err = ''
    const timer = setTimeout(() => child.kill('SIGKILL'), RUN_LIMIT_MS)
    child.stdout.on('data', (b: Buffer) => out.push(b))
    child.stderr.on('data', (b: Buffer) => (err += b.toString()))
    child.on('error', (e) => {
      clearTimeout(timer)
      reject(new ApiError(503, 'TTS_UNAVAILABLE', `${cmd} is not available: ${e.message}`))
    })
    child.on('close', (code) => {
      clearTimeout(timer)
      if (code === 0) resolve(Buffer.concat(out))
      else reject(new ApiError(500, 'TTS_FAILED', `${cmd} failed (${code}): ${err.trim().slice(0, 200)}`))
    })
    child.stdin.on('error', () => {})
    child.stdin.end(input ?? '')
  })
}

/** WAV (or MP3) of the text in the voice. */
export async function synthesize(text: string, voice: VoiceSettings, format: 'wav' | 'mp3'): Promise<Buffer> {
  const dir = mkdtempSync(join(tmpdir(), 'zv-tts-'))
  try {
    const wav = join(dir, 'speech.wav')
    // The text goes in on standard input, so it can never be read as an option.
    await run(
      'espeak-ng',
      [
        '-v',
        voice.espeak,
        '-p',
        String(Math.round(voice.pitch)),
        '-s',
        String(Math.round(voice.speed)),
        '-w',
        wav,
        '--stdin',
      ],
      text,
    )
    if (format === 'wav') return readFileSync(wav)
    const mp3 = join(dir, 'speech.mp3')
    await run('lame', ['--quiet', '-b', '64', wav, mp3])
    return readFileSync(mp3)
  } finally {
    rmSync(dir, { recursive: true, force: true })
  }
}

/** The settings of a voice "cloned" from a clip: pitch and speed follow the clip. */
export interface ClonedVoice {
  pitch: number
  speed: number
  /** How the pitch was found: "measured" from a WAV clip, else "estimated" from the clip's bytes. */
  method: 'measured' | 'estimated'
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v))

/** Reads a PCM WAV's samples as mono floats; null for anything else. */
function wavSamples(b: Buffer): { rate: number; samples: Float32Array } | null {
  if (b.length < 44 || b.toString('latin1', 0, 4) !== 'RIFF' || b.toString('latin1', 8, 12) !== 'WAVE') return null
  let off = 12
  let rate = 0
  let channels = 0
  let bits = 0
  while (off + 8 <= b.length) {
    const id = b.toString('latin1', off, off + 4)
    let size = b.readUInt32LE(off + 4)
    const body = off + 8
    if (id === 'fmt ' && body + 16 <= b.length) {
      if (b.readUInt16LE(body) !== 1) return null
      channels = b.readUInt16LE(body + 2)
      rate = b.readUInt32LE(body + 4)
      bits = b.readUInt16LE(body + 14)
    } else if (id === 'data') {
      if (bits !== 16 || !channels || !rate) return null
      if (size > b.length - body || size === 0xffffffff) size = b.length - body
      const frames = Math.floor(size / (2 * channels))
      const samples = new Float32Array(frames)
      for (let i = 0; i < frames; i++) samples[i] = b.readInt16LE(body + i * 2 * channels) / 32768
      return { rate, samples }
    }
    off = body + size + (size % 2)
  }
  return null
}

/** Zero crossings of the voiced parts, halved: a rough fundamental frequency. */
function roughPitchHz(rate: number, s: Float32Array): number {
  let crossings = 0
  let voiced = 0
  const frame = Math.max(1, Math.floor(rate / 50))
  for (let f = 0; f + frame <= s.length; f += frame) {
    let energy = 0
    let c = 0
    for (let i = f; i < f + frame; i++) {
      energy += s[i] * s[i]
      if (i > f && s[i - 1] < 0 !== s[i] < 0) c++
    }
    if (energy / frame < 1e-4) continue
    crossings += c
    voiced += frame
  }
  return voiced ? (crossings / 2) * (rate / voiced) : 0
}

/** Pitch and speed for a voice made from the clip; `duration` is the recorder's own figure in seconds. */
export function cloneFromClip(clip: Buffer, duration: number): ClonedVoice {
  const wav = wavSamples(clip)
  if (wav) {
    const hz = roughPitchHz(wav.rate, wav.samples)
    // Speaking voices lie around 85 to 255 Hz; espeak's pitch scale runs from 0 to 99.
    const pitch = hz ? clamp(Math.round(((hz - 85) / 170) * 99), 0, 99) : 50
    let voiced = 0
    for (let i = 0; i < wav.samples.length; i++) if (Math.abs(wav.samples[i]) > 0.02) voiced++
    const share = wav.samples.length ? voiced / wav.samples.length : 0.5
    // A clip with little silence belongs to a quick speaker.
    return { pitch, speed: clamp(Math.round(120 + share * 100), 110, 220), method: 'measured' }
  }
  // Compressed recordings (WebM/Opus from the browser) are not decoded here: the clip's bytes and
  // length give a stable voice of their own.
  const h = createHash('sha256').update(clip).digest()
  const secs = Number.isFinite(duration) && duration > 0 ? duration : 5
  return {
    pitch: 20 + (h[0] % 60),
    speed: clamp(Math.round(140 + (h[1] % 40) - Math.min(secs, 30) / 2), 110, 220),
    method: 'estimated',
  }
}

/** For the tests: a WAV of a pure tone. */
export function toneWav(hz: number, seconds: number, rate = 16000): Buffer {
  const n = Math.floor(rate * seconds)
  const b = Buffer.alloc(44 + n * 2)
  b.write('RIFF', 0, 'latin1')
  b.writeUInt32LE(36 + n * 2, 4)
  b.write('WAVEfmt ', 8, 'latin1')
  b.writeUInt32LE(16, 16)
  b.writeUInt16LE(1, 20)
  b.writeUInt16LE(1, 22)
  b.writeUInt32LE(rate, 24)
  b.writeUInt32LE(rate * 2, 28)
  b.writeUInt16LE(2, 32)
  b.writeUInt16LE(16, 34)
  b.write('data', 36, 'latin1')
  b.writeUInt32LE(n * 2, 40)
  for (let i = 0; i < n; i++) b.writeInt16LE(Math.round(Math.sin((2 * Math.PI * hz * i) / rate) * 12000), 44 + i * 2)
  return b
}
