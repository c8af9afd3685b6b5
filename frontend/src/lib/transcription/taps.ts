// The browser's side of the audio taps: a remote participant's stream through a 16 kHz audio
// context, the local user's microphone through a recorder whose chunks are decoded.
import type { AudioTap } from './engine'
import { PROCESSOR_BLOCK, RECORDER_CHUNK_MS, SAMPLE_RATE, pickRecorderType, toRecognizerAudio } from './audio'

export const NO_AUDIO_SOURCE = 'FAILED: no audio source'

/** A remote participant's audio, taken in blocks of 4096 samples at 16 kHz. */
export function remoteTap(stream: MediaStream): AudioTap {
  let ctx: AudioContext | null = null
  let source: MediaStreamAudioSourceNode | null = null
  let node: ScriptProcessorNode | null = null
  return {
    async start(push) {
      if (!stream.getAudioTracks().some((t) => t.readyState === 'live')) throw new Error('no live audio stream')
      ctx = new AudioContext({ sampleRate: SAMPLE_RATE })
      if (ctx.state === 'suspended') await ctx.resume().catch(() => {})
      source = ctx.createMediaStreamSource(stream)
      node = ctx.createScriptProcessor(PROCESSOR_BLOCK, 1, 1)
      node.onaudioprocess = (e) => push(e.inputBuffer.getChannelData(0))
      source.connect(node)
      // A processing node only runs while it leads somewhere; its output stays silent.
      node.connect(ctx.destination)
    },
    stop() {
      if (node) node.onaudioprocess = null
      source?.disconnect()
      node?.disconnect()
      void ctx?.close().catch(() => {})
      ctx = source = node = null
    },
  }
}

export interface LocalSources {
  /** The host's native capture; this host has none, so it rejects. */
  startNative(): Promise<unknown>
  /** The page's own microphone stream. */
  microphone(): Promise<MediaStream>
  /** The room's local audio track, if the room exposes one. */
  roomTrack(): MediaStreamTrack | null
  /** The room's local stream, if the room exposes one. */
  roomStream(): MediaStream | null
}

/** Which stream the local tap records, and whether the tap owns (and so stops) its tracks. */
export async function localSource(s: LocalSources): Promise<{ stream: MediaStream; owned: boolean; native: boolean }> {
  try {
    await s.startNative()
    return { stream: new MediaStream(), owned: false, native: true }
  } catch {
    // Expected: native capture counts as unavailable here.
  }
  try {
    return { stream: await s.microphone(), owned: true, native: false }
  } catch (e) {
    console.warn('[transcription] own microphone stream failed:', e)
  }
  const track = s.roomTrack()
  if (track && track.readyState === 'live')
    return { stream: new MediaStream([track.clone()]), owned: true, native: false }
  const stream = s.roomStream()
  if (stream && stream.getAudioTracks().length) return { stream, owned: false, native: false }
  throw new Error(NO_AUDIO_SOURCE)
}

/**
 * The local user's audio: recorded in 2 s chunks, each decoded and made mono 16 kHz. Each chunk is
 * its own recording (the recorder restarts), since only a recording's first chunk carries the
 * container header a decoder needs.
 */
export function localTap(sources: LocalSources): AudioTap {
  let stream: MediaStream | null = null
  let owned = false
  let recorder: MediaRecorder | null = null
  let timer: ReturnType<typeof setInterval> | undefined
  let ctx: AudioContext | null = null
  let stopped = false
  return {
    async start(push) {
      const src = await localSource(sources)
      if (src.native) throw new Error('native audio capture is not handled by this page')
      stream = src.stream
      owned = src.owned
      const type = pickRecorderType((t) => MediaRecorder.isTypeSupported(t))
      const context = (ctx = new AudioContext())
      const decode = async (blob: Blob) => {
        if (!blob.size) return
        try {
          const buf = await context.decodeAudioData(await blob.arrayBuffer())
          const channels = Array.from({ length: buf.numberOfChannels }, (_, i) => buf.getChannelData(i))
          push(toRecognizerAudio(channels, buf.sampleRate))
        } catch (e) {
          console.warn('[transcription] a recorded chunk could not be decoded:', e)
        }
      }
      const begin = () => {
        if (stopped || !stream) return
        const r = new MediaRecorder(stream, type ? { mimeType: type } : undefined)
        r.ondataavailable = (e) => void decode(e.data)
        r.start()
        recorder = r
      }
      begin()
      timer = setInterval(() => {
        const r = recorder
        if (r && r.state !== 'inactive') r.stop()
        begin()
      }, RECORDER_CHUNK_MS)
    },
    stop() {
      stopped = true
      clearInterval(timer)
      if (recorder && recorder.state !== 'inactive') recorder.stop()
      recorder = null
      if (owned) stream?.getTracks().forEach((t) => t.stop())
      stream = null
      const c = ctx
      ctx = null
      // Let the last chunk's decoding finish before the context goes.
      setTimeout(() => void c?.close().catch(() => {}), 500)
    },
  }
}
