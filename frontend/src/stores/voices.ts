// The user's voice profile (a clip the platform clones) and the workspace's voices, asked for by the
// page itself on its current base.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { getJSON } from '../lib/speech/requests'
import { useChatStore } from './chat'
import { useSessionStore } from './session'

type Fetch = typeof fetch

export interface VoiceProfile {
  has_voice_clip: boolean
  duration?: number
  language?: string
  pitch?: number
  speed?: number
  simulated?: boolean
}

export const useVoicesStore = defineStore('voices', () => {
  const session = useSessionStore()
  const chat = useChatStore()
  const profile = ref<VoiceProfile | null>(null)
  const voices = ref<string[]>([])
  let voicesFor = ''
  let profileAsked = false
  let doFetch: Fetch = (...a) => fetch(...a)

  /** Asked once; a failure counts as no profile. */
  async function loadProfile(force = false): Promise<VoiceProfile | null> {
    if (profileAsked && !force) return profile.value
    profileAsked = true
    try {
      profile.value = await getJSON<VoiceProfile>(session.apiBase, session.accessToken(), '/users/me/voice', doFetch)
    } catch {
      profile.value = { has_voice_clip: false }
    }
    return profile.value
  }

  async function loadVoices(): Promise<string[]> {
    const ws = chat.currentWorkspaceId
    if (!ws || voicesFor === ws) return voices.value
    voicesFor = ws
    try {
      const r = await getJSON<{ voices?: unknown[] }>(
        session.apiBase,
        session.accessToken(),
        `/workspaces/${encodeURIComponent(ws)}/tts/voices`,
        doFetch,
      )
      voices.value = (r?.voices ?? [])
        .map((v) => (typeof v === 'string' ? v : String((v as Record<string, unknown>)?.id ?? '')))
        .filter(Boolean)
    } catch {
      voices.value = []
    }
    return voices.value
  }

  /** Uploads a recorded clip as the user's voice. */
  async function uploadClip(clip: Blob, fileName: string, duration: number, language: string): Promise<VoiceProfile> {
    const form = new FormData()
    form.append('voice_clip', clip, fileName)
    form.append('duration', duration.toFixed(2))
    form.append('language', language)
    const res = await doFetch(`${session.apiBase}/users/me/voice`, {
      method: 'PUT',
      headers: { Authorization: `Bearer ${session.accessToken()}` },
      body: form,
    })
    const env = (await res.json().catch(() => null)) as { data?: VoiceProfile; error?: { message?: string } } | null
    if (!res.ok) throw new Error(env?.error?.message || `Upload failed: HTTP ${res.status}`)
    profile.value = env?.data ?? { has_voice_clip: true }
    profileAsked = true
    return profile.value
  }

  async function removeClip(): Promise<void> {
    const res = await doFetch(`${session.apiBase}/users/me/voice`, {
      method: 'DELETE',
      headers: { Authorization: `Bearer ${session.accessToken()}` },
    })
    if (!res.ok) throw new Error(`HTTP ${res.status}`)
    profile.value = { has_voice_clip: false }
  }

  function setFetch(f: Fetch): void {
    doFetch = f
    profileAsked = false
    voicesFor = ''
  }

  return { profile, voices, loadProfile, loadVoices, uploadClip, removeClip, setFetch }
})
