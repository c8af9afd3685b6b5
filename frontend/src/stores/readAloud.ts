// Reading messages aloud: the author's cloned voice when they have one, else a workspace voice; one
// player for the whole page (play, pause, resume, seek), recent audio kept in a small cache, and
// bots' messages read by themselves when their bot asks for it.
import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { AudioCache, authorKey, voiceKey } from '../lib/speech/cache'
import { guessLanguage } from '../lib/speech/language'
import { synthesizeAuthorVoice, synthesizeWorkspaceVoice } from '../lib/speech/requests'
import { prepareText } from '../lib/speech/text'
import { useBotsStore } from './bots'
import { useChatStore } from './chat'
import { useSessionStore } from './session'
import { useVoicesStore } from './voices'

export type PlayerStatus = 'idle' | 'loading' | 'playing' | 'paused' | 'error'
export type VoiceMode = 'author-voice' | 'kokoro'

export const VOICE_MODE_KEY = 'dalvo:tts-voice-mode'
export const KOKORO_VOICE_KEY = 'dalvo:tts-kokoro-voice'
export const AUTO_READ_KEY = 'dalvo:tts-auto-read'
export const DEFAULT_KOKORO_VOICE = 'af_heart'

export interface SpeakableMessage {
  id: string
  content?: string | null
  user_id?: string | null
}

/** What the store needs from the page; tests replace it. */
export interface SpeechEnv {
  fetch: typeof fetch
  makeAudio: () => HTMLAudioElement
  objectURL: (b: Blob) => string
  revokeURL: (url: string) => void
  frame: (cb: () => void) => number
  cancelFrame: (id: number) => void
  language: () => string
}

function browserEnv(): SpeechEnv {
  return {
    fetch: (...a) => fetch(...a),
    makeAudio: () => {
      const a = new Audio()
      a.preload = 'auto'
      a.dataset.readAloud = ''
      a.hidden = true
      document.body.appendChild(a)
      return a
    },
    objectURL: (b) => URL.createObjectURL(b),
    revokeURL: (u) => URL.revokeObjectURL(u),
    frame: (cb) => requestAnimationFrame(cb),
    cancelFrame: (id) => cancelAnimationFrame(id),
    language: () => (typeof navigator !== 'undefined' ? navigator.language : ''),
  }
}

function stored(key: string): string | null {
  try {
    return localStorage.getItem(key)
  } catch {
    return null
  }
}
function store(key: string, value: string): void {
  try {
    localStorage.setItem(key, value)
  } catch {
    /* private mode: the choice lasts for this page only */
  }
}

export const useReadAloudStore = defineStore('readAloud', () => {
  const session = useSessionStore()
  const chat = useChatStore()
  const bots = useBotsStore()
  const voices = useVoicesStore()

  const activeMessageId = ref('')
  const status = ref<PlayerStatus>('idle')
  const errorMessage = ref('')
  const progress = ref(0)
  const duration = ref(0)
  const voiceMode = ref<VoiceMode>(stored(VOICE_MODE_KEY) === 'kokoro' ? 'kokoro' : 'author-voice')
  const kokoroVoice = ref(stored(KOKORO_VOICE_KEY) || DEFAULT_KOKORO_VOICE)
  const autoRead = ref(stored(AUTO_READ_KEY) !== 'false')
  const hasVoiceProfile = computed(() => !!voices.profile?.has_voice_clip)
  /** Offered when the workspace has voices (its speech connector) or the user has a clip. */
  const offered = computed(() => voices.voices.length > 0 || hasVoiceProfile.value)

  let env: SpeechEnv | null = null
  const e = () => (env ??= browserEnv())
  const cache = new AudioCache<string>((url) => e().revokeURL(url))
  let audio: HTMLAudioElement | null = null
  let frameId = 0
  let request = 0

  function setVoiceMode(m: VoiceMode): void {
    voiceMode.value = m
    store(VOICE_MODE_KEY, m)
  }
  function setKokoroVoice(v: string): void {
    kokoroVoice.value = v
    store(KOKORO_VOICE_KEY, v)
  }
  function setAutoRead(on: boolean): void {
    autoRead.value = on
    store(AUTO_READ_KEY, String(on))
  }

  function follow(): void {
    if (!audio) return
    const d = audio.duration
    if (Number.isFinite(d) && d > 0) {
      duration.value = d
      progress.value = Math.min(1, audio.currentTime / d)
    }
    if (status.value === 'playing') frameId = e().frame(follow)
  }

  function element(): HTMLAudioElement {
    if (audio) return audio
    const a = e().makeAudio()
    a.addEventListener('ended', () => {
      e().cancelFrame(frameId)
      status.value = 'idle'
      progress.value = 1
    })
    a.addEventListener('loadedmetadata', () => {
      if (Number.isFinite(a.duration)) duration.value = a.duration
    })
    audio = a
    return a
  }

  function stop(): void {
    request++
    e().cancelFrame(frameId)
    if (audio) {
      audio.pause()
      try {
        audio.currentTime = 0
      } catch {
        /* nothing loaded yet */
      }
    }
    activeMessageId.value = ''
    status.value = 'idle'
    progress.value = 0
    duration.value = 0
    errorMessage.value = ''
  }

  function fail(message: string): void {
    status.value = 'error'
    errorMessage.value = message
  }

  async function fetchAudio(msg: SpeakableMessage, text: string, voice: string): Promise<string> {
    const token = session.accessToken()
    if (!token) throw new Error('Not authenticated')
    const author = msg.user_id ?? ''
    const base = session.apiBase
    if (voiceMode.value === 'author-voice' && author) {
      const key = authorKey(msg.id, author)
      const hit = cache.get(key)
      if (hit) return hit
      try {
        const blob = await synthesizeAuthorVoice(
          base,
          token,
          author,
          text,
          guessLanguage(text, e().language()),
          e().fetch,
        )
        const url = e().objectURL(blob)
        cache.set(key, url)
        return url
      } catch {
        /* no voice of their own: a workspace voice reads it instead */
      }
    }
    const key = voiceKey(msg.id, voice)
    const hit = cache.get(key)
    if (hit) return hit
    const ws = chat.currentWorkspaceId
    if (!ws) throw new Error('No workspace selected')
    const blob = await synthesizeWorkspaceVoice(base, token, ws, text, voice, e().fetch)
    const url = e().objectURL(blob)
    cache.set(key, url)
    return url
  }

  /** Plays the message; the same message again pauses or resumes it. */
  async function play(msg: SpeakableMessage, voice?: string): Promise<void> {
    if (activeMessageId.value === msg.id) {
      if (status.value === 'loading') return
      if (status.value === 'playing') return pause()
      if (status.value === 'paused') return resume()
    }
    stop()
    const text = prepareText(msg.content ?? '')
    if (!text) return
    const mine = ++request
    activeMessageId.value = msg.id
    status.value = 'loading'
    const chosen = voice || bots.byUserId.get(msg.user_id ?? '')?.kokoroVoice || kokoroVoice.value
    let url: string
    try {
      url = await fetchAudio(msg, text, chosen)
    } catch (err) {
      if (mine === request) fail(err instanceof Error && err.message ? err.message : 'TTS failed')
      return
    }
    if (mine !== request) return
    const a = element()
    a.src = url
    try {
      await a.play()
    } catch {
      if (mine === request) fail('Playback failed')
      return
    }
    if (mine !== request) return
    status.value = 'playing'
    frameId = e().frame(follow)
  }

  function pause(): void {
    if (status.value !== 'playing' || !audio) return
    audio.pause()
    e().cancelFrame(frameId)
    status.value = 'paused'
  }

  async function resume(): Promise<void> {
    if (status.value !== 'paused' || !audio) return
    try {
      await audio.play()
    } catch {
      fail('Playback failed')
      return
    }
    status.value = 'playing'
    frameId = e().frame(follow)
  }

  /** Moves to the fraction (0 to 1) of the duration. */
  function seek(fraction: number): void {
    if (!audio) return
    const d = duration.value || (Number.isFinite(audio.duration) ? audio.duration : 0)
    if (!d) return
    duration.value = d
    const f = Math.min(1, Math.max(0, fraction))
    audio.currentTime = f * d
    progress.value = f
  }

  /** A new message came in: a bot that speaks its answers is read at once. */
  function onNewMessage(msg: SpeakableMessage & { channel_id?: string }, openChannelId: string): void {
    if (!autoRead.value || !msg.id || msg.channel_id !== openChannelId) return
    const bot = bots.byUserId.get(msg.user_id ?? '')
    if (!bot?.autoTTS || status.value === 'playing' || status.value === 'loading') return
    void play(msg)
  }

  function useEnv(next: SpeechEnv): void {
    env = next
    audio = null
    cache.clear()
  }

  return {
    activeMessageId,
    status,
    errorMessage,
    progress,
    duration,
    voiceMode,
    kokoroVoice,
    autoRead,
    hasVoiceProfile,
    offered,
    cacheSize: () => cache.size,
    cachedKey: (k: string) => cache.has(k),
    setVoiceMode,
    setKokoroVoice,
    setAutoRead,
    play,
    pause,
    resume,
    seek,
    stop,
    onNewMessage,
    useEnv,
  }
})
