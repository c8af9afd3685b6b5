// Huddle transcription in the huddle page: the model made ready, every participant's audio tapped
// and recognised, the platform's own transcriptions merged in, captions, and the saved transcript.
import { defineStore } from 'pinia'
import { computed, ref, shallowRef, watch } from 'vue'
import { StartNativeAudioCapture } from '../host/bindings'
import { errorText } from '../lib/errors'
import { SOCKET_CLOSED, SOCKET_JOINED, type RealtimeEvent } from '../realtime'
import { DRAIN_INTERVAL_MS, LOCAL_INTERVAL_MS } from '../lib/transcription/audio'
import { TranscriptionEngine, type AudioTap } from '../lib/transcription/engine'
import type { Recognizer, WorkerLike } from '../lib/transcription/recognizer'
import { NO_AUDIO_SOURCE, localTap, remoteTap } from '../lib/transcription/taps'
import { LOCAL_KEY, saveTranscript, type NamedSegment } from '../lib/transcription/transcript'
import type { RoomParticipant } from '../lib/huddle/room'
import { useHuddleRoomStore } from './huddleRoom'
import { pageRealtime } from './pageRealtime'
import { useSpeechModelStore } from './speechModel'

/** 'idle': no local recognition; 'preparing': model download or load; 'running': taps active. */
export type RecognitionState = 'idle' | 'preparing' | 'running' | 'failed'

/** What the store reaches outside the page; tests replace the audio and the worker. */
export interface TranscriptionEnv {
  worker?: () => WorkerLike
  remoteTap(stream: MediaStream): AudioTap
  localTap(): AudioTap
  /** The chat socket's events; null when the page has no socket of its own (tests). */
  socket(): {
    on(event: string, fn: (e: RealtimeEvent) => void): () => void
    /** Called with true when the socket holds its topic, false when it lost it. */
    onStatus(fn: (joined: boolean) => void): () => void
    connect(): void
    close(): void
  } | null
}

function browserEnv(): TranscriptionEnv {
  const room = useHuddleRoomStore()
  return {
    remoteTap,
    localTap: () =>
      localTap({
        startNative: () => StartNativeAudioCapture(),
        microphone: () => navigator.mediaDevices.getUserMedia({ audio: true, video: false }),
        roomTrack: () => localStream(room.participants)?.getAudioTracks()[0] ?? null,
        roomStream: () => localStream(room.participants),
      }),
    socket() {
      const rt = pageRealtime()
      return {
        on: (event, fn) => rt.chat.listeners.on(event, fn),
        onStatus: (fn) => {
          const a = rt.chat.status.on(SOCKET_JOINED, () => fn(true))
          const b = rt.chat.status.on(SOCKET_CLOSED, () => fn(false))
          return () => (a(), b())
        },
        connect: () => void rt.connect().catch((e) => console.warn('[transcription] socket:', errorText(e))),
        close: () => rt.disconnect(),
      }
    },
  }
}

function localStream(ps: readonly RoomParticipant[]): MediaStream | null {
  return ps.find((p) => p.isLocal)?.streams.microphone ?? null
}

export const useTranscriptionStore = defineStore('transcription', () => {
  const room = useHuddleRoomStore()
  const speech = useSpeechModelStore()

  /** The transcript is shown (local recognition or the platform's transcriptions). */
  const on = ref(false)
  const recognition = ref<RecognitionState>('idle')
  const error = ref('')
  /** The local user's tap: '' while fine, else what went wrong ("FAILED: no audio source"). */
  const localState = ref('')
  const captionsShown = ref(true)
  /** The page's chat socket holds its topic, so the platform's transcriptions can arrive. */
  const socketJoined = ref(false)
  const version = ref(0)
  const now = ref(Date.now())
  const segments = shallowRef<NamedSegment[]>([])

  let env: TranscriptionEnv | null = null
  let recognizer: Recognizer | null = null
  let started = false
  let ticker: ReturnType<typeof setInterval> | undefined
  let socket: ReturnType<TranscriptionEnv['socket']> = null
  const stops: (() => void)[] = []
  /** Bumped by every enable and disable, so a preparation that was overtaken stops. */
  let generation = 0

  const engine = new TranscriptionEngine({
    transcribe: async (audio) => {
      if (!recognizer) throw new Error('Model not loaded')
      return recognizer.transcribe(audio)
    },
  })

  function changed(): void {
    segments.value = engine.transcript.all()
    version.value++
  }

  const captions = computed(() => {
    void version.value
    return engine.transcript.captions(now.value)
  })

  function tick(): void {
    now.value = Date.now()
    if (engine.transcript.version !== lastSeen) {
      lastSeen = engine.transcript.version
      changed()
    }
  }
  let lastSeen = 0

  function useEnv(e: TranscriptionEnv): void {
    env = e
  }

  /** Once per page: follows the room (participants, mute, leaving) and listens to the platform. */
  function start(): void {
    if (started) return
    started = true
    env ??= browserEnv()
    ticker = setInterval(tick, 500)
    stops.push(
      watch(
        () => room.participants,
        () => void syncTaps(),
      ),
      watch(
        () => room.micOn,
        (v) => engine.setMuted(LOCAL_KEY, !v),
        { immediate: true },
      ),
      watch(
        () => room.phase,
        (p, before) => {
          if (p === 'connected') {
            openSocket()
            if (speech.autoEnable && !on.value) void enable()
          } else if (before === 'connected' && (p === 'ended' || p === 'failed')) leave()
        },
        { immediate: true },
      ),
    )
  }

  function openSocket(): void {
    if (socket || !env) return
    socket = env.socket()
    if (!socket) return
    stops.push(
      socket.on('huddle.transcription', onPlatform),
      socket.onStatus((j) => (socketJoined.value = j)),
    )
    socket.connect()
  }

  /** A "huddle.transcription" event: switches the transcript on and adds the (translated) text. */
  function onPlatform(e: RealtimeEvent): void {
    const channel = typeof e.channel_id === 'string' ? e.channel_id : ''
    const mine = room.join?.channelId ?? ''
    // Another huddle's transcription is not this one's.
    if (channel && mine && channel !== mine) return
    const target = speech.translationLanguage
    const seg = engine.transcript.addPlatform(e.data, { target, enabled: !!target })
    if (!seg) return
    on.value = true
    changed()
  }

  /** Makes the model ready (downloading it when missing), then taps everyone. Does nothing when on. */
  async function enable(): Promise<void> {
    if (on.value && (recognition.value === 'preparing' || recognition.value === 'running')) return
    on.value = true
    recognition.value = 'preparing'
    error.value = ''
    const gen = ++generation
    try {
      const r = await speech.prepareRecognizer(env?.worker)
      if (gen !== generation) {
        r.terminate()
        return
      }
      recognizer = r
      recognition.value = 'running'
      await syncTaps()
    } catch (e) {
      if (gen !== generation) return
      recognition.value = 'failed'
      error.value = errorText(e) || 'The speech model could not be loaded'
      console.error('[transcription] the speech model is not ready:', e)
    }
  }

  /** Removes every tap (what has gathered is transcribed once first). */
  async function disable(): Promise<void> {
    generation++
    on.value = false
    const wasRunning = recognition.value === 'running'
    recognition.value = 'idle'
    error.value = ''
    localState.value = ''
    if (wasRunning) await engine.detachAll()
    changed()
    recognizer?.terminate()
    recognizer = null
  }

  function toggle(): Promise<void> {
    return on.value ? disable() : enable()
  }

  /** Leaving the huddle forgets the participants and their segments. */
  function leave(): void {
    generation++
    on.value = false
    recognition.value = 'idle'
    localState.value = ''
    engine.forget()
    recognizer?.terminate()
    recognizer = null
    socket?.close()
    socket = null
    socketJoined.value = false
    changed()
  }

  let syncing = Promise.resolve()
  /** Taps who is there and not tapped yet, removes those who left, follows names and mute states. */
  function syncTaps(): Promise<void> {
    syncing = syncing.then(doSync, doSync)
    return syncing
  }

  async function doSync(): Promise<void> {
    const ps = room.participants
    for (const p of ps) {
      engine.transcript.setName(
        p.isLocal ? LOCAL_KEY : p.identity,
        p.isLocal ? room.join?.displayName || p.name : p.name,
      )
      if (!p.isLocal) engine.setMuted(p.identity, !p.micOn)
    }
    if (recognition.value !== 'running' || !env) return
    const present = new Set(ps.filter((p) => !p.isLocal).map((p) => p.identity))
    for (const key of engine.tappedKeys()) if (key !== LOCAL_KEY && !present.has(key)) await engine.detach(key)
    const work: Promise<void>[] = []
    if (!engine.isTapped(LOCAL_KEY) && !localState.value) {
      work.push(
        engine.attach(LOCAL_KEY, env.localTap(), LOCAL_INTERVAL_MS).catch((e) => {
          localState.value = errorText(e) === NO_AUDIO_SOURCE ? NO_AUDIO_SOURCE : `FAILED: ${errorText(e)}`
          console.warn('[transcription] no local tap:', e)
        }),
      )
    }
    for (const p of ps) {
      const stream = p.streams.microphone
      if (p.isLocal || engine.isTapped(p.identity) || !stream) continue
      if (!stream.getAudioTracks().some((t) => t.readyState === 'live')) continue
      work.push(
        engine
          .attach(p.identity, env.remoteTap(stream), DRAIN_INTERVAL_MS)
          .catch((e) => console.warn(`[transcription] no tap for ${p.identity}:`, e)),
      )
    }
    await Promise.all(work)
    changed()
  }

  function save(): string {
    return saveTranscript(engine.transcript.all())
  }

  function setAutoEnable(v: boolean): void {
    speech.setPreference('autoEnable', v)
  }

  function stop(): void {
    clearInterval(ticker)
    stops.splice(0).forEach((f) => f())
    leave()
    started = false
  }

  return {
    on,
    recognition,
    error,
    localState,
    captionsShown,
    socketJoined,
    segments,
    captions,
    now,
    engine,
    useEnv,
    start,
    stop,
    enable,
    disable,
    toggle,
    save,
    setAutoEnable,
    onPlatform,
    syncTaps,
    tick,
  }
})
