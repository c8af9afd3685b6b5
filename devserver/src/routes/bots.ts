// Workspace bots under /workspaces/:ws/bots/workspace-bots/, their pictures and voices, the model
// catalogues and the workspace's language-model setting.
import { Bots, GATEWAY_MODELS, PROVIDERS, VOICE_PRESETS, answer, botsOf } from '../bots.ts'
import type { ApiRouter, Ctx } from '../context.ts'
import { ApiError, RawReply, badRequest, notFound, objectBody, parseMultipart, str } from '../http.ts'
import { MAX_TEXT, NAMED_VOICES, cloneFromClip, languageVoice, synthesize } from '../speech.ts'
import { sniffImage } from './uploads.ts'
import { readVoiceClip } from './speech.ts'

const W = '/workspaces/:ws/bots/workspace-bots/'
const B = `${W}:bot/`
const AVATAR_LIMIT = 20 * 1024 * 1024

const bots = (ctx: Ctx) => botsOf(ctx.app)
const bot = (ctx: Ctx, change = false) => bots(ctx).get(ctx.params.ws, ctx.params.bot, ctx.user, change)

function voiceInfo(b: ReturnType<Bots['list']>[number]) {
  const v = b.voice
  return {
    has_voice: !!v,
    source: v?.source ?? null,
    preset_id: v?.preset_id || null,
    duration: v?.duration ?? 0,
    language: v?.language ?? '',
    pitch: v?.pitch ?? null,
    speed: v?.speed ?? null,
    kokoro_voice: b.kokoro_voice,
    simulated_clone: v?.source === 'clip',
  }
}

export function registerBots(r: ApiRouter): void {
  r.add('GET', W, (ctx) => {
    ctx.app.requireWorkspace(ctx.params.ws, ctx.user)
    const bs = bots(ctx)
    return bs.inWorkspace(ctx.params.ws, ctx.user).map((b) => bs.view(b))
  })
  r.add('POST', W, async (ctx) => {
    const bs = bots(ctx)
    return bs.view(bs.create(ctx.params.ws, ctx.user, await ctx.json()))
  })
  r.add('PATCH', B, async (ctx) => {
    const bs = bots(ctx)
    return bs.view(bs.update(bot(ctx, true), await ctx.json()))
  })
  r.add('DELETE', B, (ctx) => {
    bots(ctx).remove(bot(ctx, true))
    return { deleted: true }
  })
  r.add('POST', `${B}ask/`, async (ctx) => {
    const b = bot(ctx)
    const message = str(objectBody(await ctx.json()), 'message', { required: true, max: 20000 })
    return { bot_app_id: b.id, message, answer: answer(b, message), response: answer(b, message) }
  })

  // --- channels ---
  r.add('GET', `${B}channels/`, (ctx) => {
    const bs = bots(ctx)
    return { channels: bs.channels(bot(ctx)) }
  })
  r.add('POST', `${B}channels/`, async (ctx) => {
    const bs = bots(ctx)
    const b = bot(ctx, true)
    bs.addToChannel(b, ctx.user, str(objectBody(await ctx.json()), 'channel_id', { required: true, max: 100 }))
    return { channels: bs.channels(b) }
  })
  r.add('DELETE', `${B}channels/:channel/`, (ctx) => {
    bots(ctx).removeFromChannel(bot(ctx, true), ctx.params.channel)
    return { removed: true }
  })

  // --- picture ---
  r.add('PUT', `${B}avatar/`, async (ctx) => {
    const b = bot(ctx, true)
    const parts = parseMultipart(ctx.req.headers['content-type'], await ctx.raw(AVATAR_LIMIT + 64 * 1024))
    const part = parts.find((p) => p.name === 'avatar' && p.filename !== null)
    if (!part) throw badRequest('Missing file field "avatar"', 'VALIDATION_ERROR')
    if (part.data.length > AVATAR_LIMIT) throw new ApiError(413, 'PAYLOAD_TOO_LARGE', 'file size exceeds 20 MB limit')
    const mime = sniffImage(part.data)
    if (!mime) throw badRequest('File must be a JPEG, PNG, GIF or WebP image', 'UNSUPPORTED_MEDIA_TYPE')
    const name =
      (part.filename ?? '')
        .split(/[\\/]/)
        .pop()!
        .replace(/[\u0000-\u001f]/g, '')
        .slice(0, 200) || 'avatar'
    return bots(ctx).setAvatar(b, ctx.app.saveUpload(name, mime, part.data))
  })
  // "Random" and "generated" pictures are patterns this server draws, so nothing leaves the machine.
  r.add('POST', `${B}avatar/`, (ctx) =>
    bots(ctx).setAvatar(bot(ctx, true), `/avatars/${ctx.app.store.rng.code(12)}.svg`),
  )
  r.add('PATCH', `${B}avatar/`, async (ctx) => {
    const b = bot(ctx, true)
    const prompt = str(objectBody(await ctx.json()), 'prompt', { required: true, max: 1000 })
    return bots(ctx).setAvatar(b, Bots.patternAvatar(prompt))
  })
  r.add('DELETE', `${B}avatar/`, (ctx) => bots(ctx).setAvatar(bot(ctx, true), ''))

  // --- voice ---
  r.add('GET', `${B}voice/`, (ctx) => voiceInfo(bot(ctx)))
  r.add('PUT', `${B}voice/`, async (ctx) => {
    const b = bot(ctx, true)
    const clip = await readVoiceClip(ctx)
    bots(ctx).setVoice(b, {
      source: 'clip',
      preset_id: '',
      clip_url: ctx.app.saveUpload(clip.name, 'application/octet-stream', clip.data),
      duration: clip.duration,
      language: clip.language || 'en',
      ...cloneFromClip(clip.data, clip.duration),
    })
    return voiceInfo(b)
  })
  r.add('DELETE', `${B}voice/`, (ctx) => {
    const b = bot(ctx, true)
    bots(ctx).setVoice(b, null)
    return voiceInfo(b)
  })
  r.add('POST', `${B}voice/preview/`, async (ctx) => {
    const b = bot(ctx)
    const body = objectBody(await ctx.json())
    const text = str(body, 'text', { max: MAX_TEXT }).trim() || `Hello, I am ${b.name}.`
    const language = str(body, 'language', { max: 16 }) || b.voice?.language || 'en'
    const v = bots(ctx).voiceSettings(b)
    const settings = v.named
      ? NAMED_VOICES[v.named]
      : { espeak: languageVoice(language), pitch: v.pitch ?? 50, speed: v.speed ?? 160 }
    const audio = await synthesize(text, settings, 'wav')
    return new RawReply(200, { 'Content-Type': 'audio/wav', 'Content-Length': audio.length }, audio)
  })
  r.add('GET', `${W}voice-presets/`, (ctx) => {
    ctx.app.requireWorkspace(ctx.params.ws, ctx.user)
    return { presets: VOICE_PRESETS }
  })
  r.add('POST', `${B}voice/preset/`, async (ctx) => {
    const b = bot(ctx, true)
    const id = str(objectBody(await ctx.json()), 'preset_id', { required: true, max: 64 })
    const preset = VOICE_PRESETS.find((p) => p.id === id)
    if (!preset) throw notFound(`Unknown voice preset: ${id}`)
    bots(ctx).setVoice(b, { source: 'preset', preset_id: id, clip_url: '', duration: 0, language: preset.language })
    return voiceInfo(b)
  })

  // --- models ---
  r.add('GET', '/workspaces/:ws/bots/models/', (ctx) => {
    ctx.app.requireWorkspace(ctx.params.ws, ctx.user)
    return { models: GATEWAY_MODELS }
  })
  r.add('GET', '/connectors/llm-models/', () => ({
    providers: PROVIDERS.filter((p) => p.slug !== 'litellm').map((p) => ({
      slug: p.slug,
      name: p.name,
      models: p.models.map((id) => ({ id, name: id })),
    })),
    default_models: GATEWAY_MODELS,
  }))
  r.add('GET', '/workspaces/:ws/llm-providers', (ctx) => {
    ctx.app.requireWorkspace(ctx.params.ws, ctx.user)
    const cfg = bots(ctx).llmConfig(ctx.params.ws)
    return {
      providers: PROVIDERS.map((p) => ({
        slug: p.slug,
        name: p.name,
        models: p.models,
        has_key: p.slug === 'litellm' || (cfg.provider_slug === p.slug && cfg.has_api_key),
      })),
    }
  })
  r.add('GET', '/workspaces/:ws/llm-config', (ctx) => {
    ctx.app.requireWorkspace(ctx.params.ws, ctx.user)
    return bots(ctx).llmConfig(ctx.params.ws)
  })
  r.add('PUT', '/workspaces/:ws/llm-config', async (ctx) => {
    ctx.app.requireWorkspaceAdmin(ctx.params.ws, ctx.user)
    return bots(ctx).setLLMConfig(ctx.params.ws, await ctx.json())
  })
}
