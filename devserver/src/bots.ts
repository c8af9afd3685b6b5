// Workspace bots: a bot user per bot, its settings, the channels it was added to, its picture and
// voice, and a deterministic responder that answers in the style its system prompt asks for. Also
// the model catalogues and the workspace's language-model setting, which bots and agents run on.
import { createHash } from 'node:crypto'
import type { App } from './app.ts'
import { badRequest, conflict, forbidden, notFound } from './http.ts'
import { DEFAULT_VOICE, NAMED_VOICES, type ClonedVoice } from './speech.ts'
import type { ChannelRec, MessageRec, UserRec } from './store.ts'
import { isPlainObject } from './util.ts'
import { abs } from './views.ts'

export const LOOP_PROFILES = ['default', 'fast', 'deep'] as const
export const VISIBILITIES = ['workspace', 'private'] as const
export const MAX_SANDBOX_MB = 10240

export interface BotVoiceRec extends Partial<ClonedVoice> {
  source: 'clip' | 'preset'
  preset_id: string
  clip_url: string
  duration: number
  language: string
}

export interface BotRec {
  id: string
  workspace_id: string
  bot_user_id: string
  name: string
  system_prompt: string
  description: string
  icon: string
  visibility: string
  sandbox_size_mb: number
  llm_model: string
  llm_connector_id: string
  loop_profile: string
  enable_thinking: boolean
  auto_tts: boolean
  kokoro_voice: string
  voice: BotVoiceRec | null
  channel_ids: string[]
  created_by: string
  created: string
}

export interface LLMConfigRec {
  provider_slug: string
  model: string
  is_active: boolean
  /** Only whether a key was given: the key itself is not kept by the simulator. */
  has_api_key: boolean
  updated_at: string
}

type BotData = { workspace_bots?: BotRec[]; llm_configs?: Record<string, LLMConfigRec> }

// --- catalogues ----------------------------------------------------------------------------

/** The platform's own models behind its gateway. */
export const GATEWAY_MODELS = [
  { id: 'zavik-default', name: 'Zavik Default', provider: 'zavik' },
  { id: 'zavik-fast', name: 'Zavik Fast', provider: 'zavik' },
  { id: 'zavik-reasoning', name: 'Zavik Reasoning', provider: 'zavik' },
]

/** Providers whose keys a user or workspace may bring, with their models. */
export const PROVIDERS: { slug: string; name: string; models: string[] }[] = [
  { slug: 'openai', name: 'OpenAI', models: ['gpt-4o', 'gpt-4o-mini', 'o3-mini'] },
  { slug: 'anthropic', name: 'Anthropic', models: ['claude-sonnet', 'claude-haiku'] },
  { slug: 'mistral', name: 'Mistral', models: ['mistral-large', 'mistral-small'] },
  { slug: 'litellm', name: 'Zavik gateway', models: GATEWAY_MODELS.map((m) => m.id) },
]

export const VOICE_PRESETS = [
  { id: 'warm', name: 'Warm', description: 'Calm and friendly', kokoro_voice: 'af_heart', language: 'en' },
  { id: 'bright', name: 'Bright', description: 'Quick and upbeat', kokoro_voice: 'af_bella', language: 'en' },
  { id: 'steady', name: 'Steady', description: 'Low and even', kokoro_voice: 'am_adam', language: 'en' },
  {
    id: 'british',
    name: 'British',
    description: 'A measured British voice',
    kokoro_voice: 'bm_george',
    language: 'en',
  },
]

export function isKnownModel(model: string): boolean {
  return GATEWAY_MODELS.some((m) => m.id === model) || PROVIDERS.some((p) => p.models.includes(model))
}

// --- the responder -------------------------------------------------------------------------

export type Style = 'pirate' | 'formal' | 'brief' | 'cheerful' | 'plain'

/** The style a system prompt asks for; the first rule that matches wins. */
export function styleOf(systemPrompt: string): Style {
  const p = systemPrompt.toLowerCase()
  if (/\bpirate\b/.test(p)) return 'pirate'
  if (/\b(formal|polite|professional)\b/.test(p)) return 'formal'
  if (/\b(brief|concise|short|terse)\b/.test(p)) return 'brief'
  if (/\b(cheerful|enthusiastic|friendly|upbeat)\b/.test(p)) return 'cheerful'
  return 'plain'
}

function arithmetic(q: string): string | null {
  const m = /(-?\d+(?:\.\d+)?)\s*([-+*/x×÷])\s*(-?\d+(?:\.\d+)?)/.exec(q)
  if (!m) return null
  const a = Number(m[1])
  const b = Number(m[3])
  const op = m[2]
  const v = op === '+' ? a + b : op === '-' ? a - b : op === '/' || op === '÷' ? (b === 0 ? NaN : a / b) : a * b
  if (!Number.isFinite(v)) return `${m[1]} ${op} ${m[3]} has no answer`
  return `${m[1]} ${op} ${m[3]} = ${Number(v.toFixed(6))}`
}

/** The bot's answer to a question: the same question always gets the same answer. */
export function answer(bot: Pick<BotRec, 'name' | 'system_prompt'>, question: string): string {
  const q = question.replace(/@\S+/g, ' ').replace(/\s+/g, ' ').trim()
  const topic = q.replace(/[?!.]+$/, '').slice(0, 120)
  const sum = arithmetic(q)
  const core = !q
    ? 'How can I help?'
    : /^(hi|hello|hey|good (morning|afternoon|evening))\b/i.test(q)
      ? `Hello, I am ${bot.name}.`
      : sum
        ? `${sum}.`
        : `You asked about "${topic}". I would start by writing down what you already know, then check it with the team.`
  switch (styleOf(bot.system_prompt)) {
    case 'pirate':
      return `Arr! ${core.replace(/\bI am\b/g, 'I be').replace(/\byou\b/gi, 'ye')} Yo-ho!`
    case 'formal':
      return `Certainly. ${core} Kind regards, ${bot.name}.`
    case 'brief':
      return sum ? `${sum}.` : core.split('. ')[0].replace(/\.?$/, '.')
    case 'cheerful':
      return `${core.replace(/\.$/, '!')} Happy to help! 😊`
    default:
      return core
  }
}

// --- the store -----------------------------------------------------------------------------

export class Bots {
  constructor(private app: App) {}

  private data(): BotData {
    return this.app.store.data as BotData
  }

  list(): BotRec[] {
    return (this.data().workspace_bots ??= [])
  }

  inWorkspace(workspaceId: string, viewer: UserRec): BotRec[] {
    return this.list().filter(
      (b) => b.workspace_id === workspaceId && (b.visibility !== 'private' || b.created_by === viewer.id),
    )
  }

  byUser(userId: string): BotRec | undefined {
    return this.list().find((b) => b.bot_user_id === userId)
  }

  /** A bot the user may see; changes need its creator or a workspace admin. */
  get(workspaceId: string, botId: string, user: UserRec, change = false): BotRec {
    const { member } = this.app.requireWorkspace(workspaceId, user)
    const bot = this.list().find((b) => b.id === botId && b.workspace_id === workspaceId)
    if (!bot || (bot.visibility === 'private' && bot.created_by !== user.id)) throw notFound('Bot not found')
    if (change && bot.created_by !== user.id && member.role !== 'owner' && member.role !== 'admin')
      throw forbidden('Only the bot creator or a workspace admin can change this bot')
    return bot
  }

  user(bot: BotRec): UserRec | undefined {
    return this.app.store.user(bot.bot_user_id)
  }

  view(bot: BotRec) {
    const u = this.user(bot)
    return {
      id: bot.id,
      bot_app_id: bot.id,
      bot_user_id: bot.bot_user_id,
      workspace_id: bot.workspace_id,
      name: bot.name,
      system_prompt: bot.system_prompt,
      description: bot.description,
      icon: bot.icon,
      visibility: bot.visibility,
      sandbox_size_mb: bot.sandbox_size_mb,
      llm_model: bot.llm_model,
      llm_connector_id: bot.llm_connector_id,
      loop_profile: bot.loop_profile,
      enable_thinking: bot.enable_thinking,
      auto_tts: bot.auto_tts,
      kokoro_voice: bot.kokoro_voice,
      avatar_url: u ? abs(this.app.store, u.avatar_url) : '',
      has_voice: !!bot.voice,
      voice_source: bot.voice?.source ?? null,
      voice_preset_id: bot.voice?.preset_id || null,
      channel_ids: [...bot.channel_ids],
      created_by: bot.created_by,
      created: bot.created,
    }
  }

  private validate(body: Record<string, unknown>, creating: boolean): Partial<BotRec> {
    const out: Partial<BotRec> = {}
    const text = (key: keyof BotRec & string, max: number) => {
      const v = body[key]
      if (v === undefined) return
      if (typeof v !== 'string') throw badRequest(`${key} must be a string`, 'VALIDATION_ERROR')
      if (v.length > max) throw badRequest(`${key} is too long`, 'VALIDATION_ERROR')
      ;(out as Record<string, unknown>)[key] = v
    }
    text('name', 80)
    text('system_prompt', 20000)
    text('description', 500)
    text('icon', 16)
    text('visibility', 20)
    text('llm_model', 200)
    text('llm_connector_id', 100)
    text('loop_profile', 20)
    text('kokoro_voice', 64)
    if (creating && !out.name?.trim()) throw badRequest('name is required', 'VALIDATION_ERROR')
    if (out.name !== undefined && !out.name.trim()) throw badRequest('name must not be empty', 'VALIDATION_ERROR')
    if (out.visibility && !(VISIBILITIES as readonly string[]).includes(out.visibility))
      throw badRequest(`visibility must be one of ${VISIBILITIES.join(', ')}`, 'VALIDATION_ERROR')
    if (out.loop_profile && !(LOOP_PROFILES as readonly string[]).includes(out.loop_profile))
      throw badRequest(`loop_profile must be one of ${LOOP_PROFILES.join(', ')}`, 'VALIDATION_ERROR')
    if (out.llm_model && !isKnownModel(out.llm_model))
      throw badRequest(`Unknown model: ${out.llm_model}`, 'INVALID_MODEL')
    if (out.kokoro_voice && !NAMED_VOICES[out.kokoro_voice])
      throw badRequest(`Unknown voice: ${out.kokoro_voice}`, 'VALIDATION_ERROR')
    for (const key of ['enable_thinking', 'auto_tts'] as const) {
      const v = body[key]
      if (v === undefined) continue
      if (typeof v !== 'boolean') throw badRequest(`${key} must be a boolean`, 'VALIDATION_ERROR')
      out[key] = v
    }
    const size = body.sandbox_size_mb
    if (size !== undefined) {
      if (typeof size !== 'number' || !Number.isInteger(size) || size <= 0 || size > MAX_SANDBOX_MB)
        throw badRequest(`sandbox_size_mb must be an integer from 1 to ${MAX_SANDBOX_MB}`, 'VALIDATION_ERROR')
      out.sandbox_size_mb = size
    }
    return out
  }

  create(workspaceId: string, by: UserRec, body: unknown): BotRec {
    this.app.requireWorkspace(workspaceId, by)
    if (!isPlainObject(body)) throw badRequest('Body must be a JSON object')
    const f = this.validate(body, true)
    const name = f.name!.trim()
    if (this.list().some((b) => b.workspace_id === workspaceId && b.name.toLowerCase() === name.toLowerCase()))
      throw conflict(`A bot named "${name}" already exists`)
    const s = this.app.store
    const now = this.app.now()
    const id = s.id()
    const user: UserRec = {
      id: s.id(),
      email: `bot-${id.slice(0, 8)}@bots.zavik.test`,
      display_name: name,
      full_name: name,
      avatar_url: `/avatars/${id.replace(/[^A-Za-z0-9_-]/g, '').slice(0, 32)}.svg`,
      status: 'online',
      custom_status: '',
      timezone: 'UTC',
      locale: 'en',
      email_verified: true,
      is_bot: true,
      bot_app_id: id,
      password_hash: null,
      created: now,
    }
    s.data.users.push(user)
    s.data.workspace_members.push({ workspace_id: workspaceId, user_id: user.id, role: 'member', joined_at: now })
    const bot: BotRec = {
      id,
      workspace_id: workspaceId,
      bot_user_id: user.id,
      name,
      system_prompt: f.system_prompt ?? '',
      description: f.description ?? '',
      icon: f.icon ?? '',
      visibility: f.visibility || 'workspace',
      sandbox_size_mb: f.sandbox_size_mb ?? 512,
      llm_model: f.llm_model || 'zavik-default',
      llm_connector_id: f.llm_connector_id ?? '',
      loop_profile: f.loop_profile || 'default',
      enable_thinking: f.enable_thinking ?? false,
      auto_tts: false,
      kokoro_voice: '',
      voice: null,
      channel_ids: [],
      created_by: by.id,
      created: now,
    }
    this.list().push(bot)
    s.changed()
    this.announce(workspaceId)
    return bot
  }

  update(bot: BotRec, body: unknown): BotRec {
    if (!isPlainObject(body)) throw badRequest('Body must be a JSON object')
    const f = this.validate(body, false)
    if (f.name !== undefined) {
      const name = f.name.trim()
      if (
        this.list().some(
          (b) => b !== bot && b.workspace_id === bot.workspace_id && b.name.toLowerCase() === name.toLowerCase(),
        )
      )
        throw conflict(`A bot named "${name}" already exists`)
      f.name = name
      const u = this.user(bot)
      if (u) u.display_name = u.full_name = name
    }
    // An empty model means the platform's default.
    if (f.llm_model === '') f.llm_model = 'zavik-default'
    Object.assign(bot, f)
    this.app.store.changed()
    this.announce(bot.workspace_id)
    return bot
  }

  remove(bot: BotRec): void {
    const s = this.app.store
    this.data().workspace_bots = this.list().filter((b) => b !== bot)
    s.data.channel_members = s.data.channel_members.filter((m) => m.user_id !== bot.bot_user_id)
    s.data.workspace_members = s.data.workspace_members.filter((m) => m.user_id !== bot.bot_user_id)
    const u = this.user(bot)
    if (u) this.app.dropUpload(u.avatar_url)
    if (bot.voice) this.app.dropUpload(bot.voice.clip_url)
    s.changed()
    this.announce(bot.workspace_id)
  }

  channels(bot: BotRec) {
    return bot.channel_ids
      .map((id) => this.app.store.channel(id))
      .filter((c): c is ChannelRec => !!c)
      .map((c) => ({ id: c.id, name: c.name, type: c.type }))
  }

  addToChannel(bot: BotRec, by: UserRec, channelId: string): void {
    if (!channelId) throw badRequest('channel_id is required', 'VALIDATION_ERROR')
    const ch = this.app.requireChannel(channelId, by)
    if (ch.workspace_id !== bot.workspace_id) throw badRequest("That channel is not in the bot's workspace")
    if (ch.type === 'dm') throw badRequest('A bot cannot be added to a direct message')
    if (bot.channel_ids.includes(ch.id)) throw conflict('The bot is already in this channel')
    this.app.addChannelMember(ch, bot.bot_user_id)
    bot.channel_ids.push(ch.id)
    this.app.store.changed()
    this.announce(bot.workspace_id)
  }

  removeFromChannel(bot: BotRec, channelId: string): void {
    if (!bot.channel_ids.includes(channelId)) throw notFound('The bot is not in this channel')
    bot.channel_ids = bot.channel_ids.filter((id) => id !== channelId)
    const s = this.app.store
    s.data.channel_members = s.data.channel_members.filter(
      (m) => !(m.channel_id === channelId && m.user_id === bot.bot_user_id),
    )
    s.changed()
    this.announce(bot.workspace_id)
  }

  setAvatar(bot: BotRec, url: string): { avatar_url: string } {
    const u = this.user(bot)
    if (!u) throw notFound('Bot not found')
    this.app.dropUpload(u.avatar_url)
    u.avatar_url = url
    this.app.store.changed()
    this.announce(bot.workspace_id)
    return { avatar_url: abs(this.app.store, url) }
  }

  /** A picture drawn from a key: the same prompt always gives the same picture. */
  static patternAvatar(key: string): string {
    return `/avatars/${createHash('sha256').update(key).digest('hex').slice(0, 16)}.svg`
  }

  setVoice(bot: BotRec, voice: BotVoiceRec | null): void {
    if (bot.voice) this.app.dropUpload(bot.voice.clip_url)
    bot.voice = voice
    this.app.store.changed()
    this.announce(bot.workspace_id)
  }

  /** The synthesis settings of the bot's voice: its clip's, its preset's, or its named voice. */
  voiceSettings(bot: BotRec): { named: string; pitch?: number; speed?: number } {
    const v = bot.voice
    if (v?.source === 'clip' && v.pitch !== undefined) return { named: '', pitch: v.pitch, speed: v.speed }
    const preset = v?.source === 'preset' ? VOICE_PRESETS.find((p) => p.id === v.preset_id) : undefined
    return { named: preset?.kokoro_voice ?? (bot.kokoro_voice || DEFAULT_VOICE) }
  }

  /** Everyone in the workspace reloads its bots. */
  announce(workspaceId: string): void {
    for (const m of this.app.store.workspaceMembers(workspaceId))
      this.app.realtime.toUser(m.user_id, 'workspace.bot_updated', { data: { workspace_id: workspaceId } })
  }

  // --- answering --------------------------------------------------------------------------

  /** Bots answer a mention in a channel they were added to, a moment later. */
  onMessage(msg: MessageRec, channel: ChannelRec, delayMs: number): void {
    if (msg.parent_id || msg.encrypted) return
    const author = this.app.store.user(msg.user_id)
    if (!author || author.is_bot) return
    for (const bot of this.list()) {
      const u = this.user(bot)
      if (!u) continue
      // In a direct message with the bot every message is for it.
      const dm = channel.type === 'dm' && !!this.app.store.channelMember(channel.id, u.id)
      if (!dm && (!bot.channel_ids.includes(channel.id) || !this.app.mentions(msg.content, u))) continue
      const reply = answer(bot, msg.content)
      setTimeout(() => {
        if (this.app.store.channel(channel.id) && this.list().includes(bot))
          this.app.postMessage(u, channel, { content: reply })
      }, delayMs).unref()
    }
  }

  // --- language-model setting --------------------------------------------------------------

  llmConfig(workspaceId: string): LLMConfigRec {
    const all = (this.data().llm_configs ??= {})
    return (
      all[workspaceId] ?? {
        provider_slug: 'litellm',
        model: 'zavik-default',
        is_active: false,
        has_api_key: false,
        updated_at: '',
      }
    )
  }

  setLLMConfig(workspaceId: string, body: unknown): LLMConfigRec {
    if (!isPlainObject(body)) throw badRequest('Body must be a JSON object')
    const cur = { ...this.llmConfig(workspaceId) }
    const provider = body.provider_slug ?? cur.provider_slug
    const model = body.model ?? cur.model
    if (typeof provider !== 'string') throw badRequest('provider_slug must be a string', 'VALIDATION_ERROR')
    if (typeof model !== 'string') throw badRequest('model must be a string', 'VALIDATION_ERROR')
    const p = PROVIDERS.find((x) => x.slug === provider)
    if (!p) throw badRequest(`Unknown provider: ${provider}`, 'INVALID_PROVIDER')
    if (!p.models.includes(model)) throw badRequest(`Unknown model for ${p.name}: ${model}`, 'INVALID_MODEL')
    if (body.is_active !== undefined && typeof body.is_active !== 'boolean')
      throw badRequest('is_active must be a boolean', 'VALIDATION_ERROR')
    if (body.api_key !== undefined) {
      if (typeof body.api_key !== 'string' || body.api_key.length > 500)
        throw badRequest('api_key must be a string', 'VALIDATION_ERROR')
      cur.has_api_key = body.api_key !== ''
    }
    if (provider !== 'litellm' && !cur.has_api_key && body.is_active === true)
      throw badRequest(`An API key for ${p.name} is needed first`, 'VALIDATION_ERROR')
    const next: LLMConfigRec = {
      provider_slug: provider,
      model,
      is_active: typeof body.is_active === 'boolean' ? body.is_active : cur.is_active,
      has_api_key: cur.has_api_key,
      updated_at: this.app.now(),
    }
    ;(this.data().llm_configs ??= {})[workspaceId] = next
    this.app.store.changed()
    return next
  }
}

const services = new WeakMap<App, Bots>()

export function botsOf(app: App): Bots {
  let b = services.get(app)
  if (!b) services.set(app, (b = new Bots(app)))
  return b
}
