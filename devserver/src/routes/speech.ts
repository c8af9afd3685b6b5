// Speech: the workspace's voices and synthesis, the user's voice clip and the voice "cloned" from it
// (simulated: pitch and speed follow the clip), and synthesis in another user's cloned voice.
import type { ApiRouter, Ctx } from '../context.ts'
import { ApiError, RawReply, badRequest, notFound, objectBody, parseMultipart, str } from '../http.ts'
import {
  DEFAULT_VOICE,
  MAX_TEXT,
  NAMED_VOICES,
  cloneFromClip,
  languageVoice,
  synthesize,
  type ClonedVoice,
} from '../speech.ts'
import type { Store } from '../store.ts'

export const CLIP_LIMIT = 20 * 1024 * 1024

export interface VoiceProfileRec extends ClonedVoice {
  user_id: string
  clip_url: string
  duration: number
  language: string
  created: string
}

type SpeechData = { voice_profiles?: Record<string, VoiceProfileRec> }

export function voiceProfiles(store: Store): Record<string, VoiceProfileRec> {
  const d = store.data as SpeechData
  return (d.voice_profiles ??= {})
}

function audio(data: Buffer, type: string): RawReply {
  return new RawReply(200, { 'Content-Type': type, 'Content-Length': data.length, 'Cache-Control': 'no-store' }, data)
}

function textOf(body: Record<string, unknown>): string {
  const text = str(body, 'text', { required: true, max: MAX_TEXT })
  if (!text.trim()) throw badRequest('text must not be empty', 'VALIDATION_ERROR')
  return text
}

/** A multipart voice clip with its "duration" and "language" fields. */
export async function readVoiceClip(
  ctx: Ctx,
): Promise<{ data: Buffer; name: string; duration: number; language: string }> {
  const parts = parseMultipart(ctx.req.headers['content-type'], await ctx.raw(CLIP_LIMIT + 64 * 1024))
  const clip = parts.find((p) => p.name === 'voice_clip' && p.filename !== null)
  if (!clip) throw badRequest('Missing file field "voice_clip"', 'VALIDATION_ERROR')
  if (clip.data.length === 0) throw badRequest('Voice clip is empty', 'VALIDATION_ERROR')
  if (clip.data.length > CLIP_LIMIT) throw new ApiError(413, 'PAYLOAD_TOO_LARGE', 'voice clip exceeds 20 MB limit')
  const field = (name: string) => parts.find((p) => p.name === name && p.filename === null)?.data.toString('utf8') ?? ''
  const duration = Number(field('duration') || '0')
  if (!Number.isFinite(duration) || duration < 0 || duration > 600)
    throw badRequest('duration must be a number of seconds up to 600', 'VALIDATION_ERROR')
  const language = field('language').trim().slice(0, 16)
  const name =
    (clip.filename ?? '')
      .split(/[\\/]/)
      .pop()!
      .replace(/[\u0000-\u001f]/g, '')
      .slice(0, 200) || 'clip'
  return { data: clip.data, name, duration, language }
}

function profileView(p: VoiceProfileRec | undefined) {
  return p
    ? {
        has_voice_clip: true,
        duration: p.duration,
        language: p.language,
        pitch: p.pitch,
        speed: p.speed,
        method: p.method,
        simulated: true,
        created: p.created,
      }
    : { has_voice_clip: false }
}

export function registerSpeech(r: ApiRouter): void {
  r.add('GET', '/workspaces/:ws/tts/voices', (ctx) => {
    ctx.app.requireWorkspace(ctx.params.ws, ctx.user)
    return { voices: Object.keys(NAMED_VOICES), default_voice: DEFAULT_VOICE }
  })

  r.add('POST', '/workspaces/:ws/tts/synthesize', async (ctx) => {
    ctx.app.requireWorkspace(ctx.params.ws, ctx.user)
    const body = objectBody(await ctx.json())
    const text = textOf(body)
    const voice = str(body, 'voice', { max: 64 }) || DEFAULT_VOICE
    const settings = NAMED_VOICES[voice]
    if (!settings) throw badRequest(`Unknown voice: ${voice}`, 'VALIDATION_ERROR')
    const format = str(body, 'format', { max: 8 }) || 'mp3'
    if (format !== 'mp3' && format !== 'wav') throw badRequest('format must be mp3 or wav', 'VALIDATION_ERROR')
    return audio(await synthesize(text, settings, format), format === 'mp3' ? 'audio/mpeg' : 'audio/wav')
  })

  r.add('GET', '/users/me/voice', (ctx) => profileView(voiceProfiles(ctx.app.store)[ctx.user.id]))

  r.add('PUT', '/users/me/voice', async (ctx) => {
    const clip = await readVoiceClip(ctx)
    const profiles = voiceProfiles(ctx.app.store)
    const old = profiles[ctx.user.id]
    if (old) ctx.app.dropUpload(old.clip_url)
    profiles[ctx.user.id] = {
      user_id: ctx.user.id,
      clip_url: ctx.app.saveUpload(clip.name, 'application/octet-stream', clip.data),
      duration: clip.duration,
      language: clip.language || 'en',
      created: ctx.app.now(),
      ...cloneFromClip(clip.data, clip.duration),
    }
    ctx.app.store.changed()
    return profileView(profiles[ctx.user.id])
  })

  r.add('DELETE', '/users/me/voice', (ctx) => {
    const profiles = voiceProfiles(ctx.app.store)
    const old = profiles[ctx.user.id]
    if (old) ctx.app.dropUpload(old.clip_url)
    delete profiles[ctx.user.id]
    ctx.app.store.changed()
    return profileView(undefined)
  })

  // The user's own cloned voice, as WAV.
  r.add('POST', '/users/me/voice/preview', async (ctx) => {
    const p = voiceProfiles(ctx.app.store)[ctx.user.id]
    if (!p) throw notFound('No voice clip recorded')
    const body = objectBody(await ctx.json())
    const text = textOf(body)
    const language = str(body, 'language', { max: 16 }) || p.language
    return audio(
      await synthesize(text, { espeak: languageVoice(language), pitch: p.pitch, speed: p.speed }, 'wav'),
      'audio/wav',
    )
  })

  // Another user's cloned voice, as MP3 (read-aloud of their messages).
  r.add('POST', '/users/:user/voice/synthesize', async (ctx) => {
    const p = voiceProfiles(ctx.app.store)[ctx.params.user]
    const target = ctx.app.store.user(ctx.params.user)
    const shared =
      target &&
      ctx.app.store.data.workspace_members.some(
        (m) => m.user_id === ctx.user.id && !!ctx.app.store.membership(m.workspace_id, target.id),
      )
    if (!p || !shared) throw notFound('This user has no voice')
    const body = objectBody(await ctx.json())
    const text = textOf(body)
    const language = str(body, 'language', { max: 16 }) || p.language
    return audio(
      await synthesize(text, { espeak: languageVoice(language), pitch: p.pitch, speed: p.speed }, 'mp3'),
      'audio/mpeg',
    )
  })
}
