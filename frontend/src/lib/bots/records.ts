// Workspace bots as the page uses them, read leniently from the platform's replies.

export interface Bot {
  id: string
  botUserId: string
  name: string
  systemPrompt: string
  description: string
  icon: string
  visibility: string
  sandboxSizeMB: number
  llmModel: string
  llmConnectorId: string
  loopProfile: string
  enableThinking: boolean
  autoTTS: boolean
  kokoroVoice: string
  avatarUrl: string
  hasVoice: boolean
  channelIds: string[]
}

const s = (v: unknown) => (typeof v === 'string' ? v : '')

export function readBot(v: unknown): Bot | null {
  if (!v || typeof v !== 'object') return null
  const o = v as Record<string, unknown>
  const id = s(o.bot_app_id) || s(o.id)
  if (!id) return null
  return {
    id,
    botUserId: s(o.bot_user_id) || s(o.user_id),
    name: s(o.name),
    systemPrompt: s(o.system_prompt),
    description: s(o.description),
    icon: s(o.icon),
    visibility: s(o.visibility) || 'workspace',
    sandboxSizeMB: typeof o.sandbox_size_mb === 'number' ? o.sandbox_size_mb : 0,
    llmModel: s(o.llm_model),
    llmConnectorId: s(o.llm_connector_id),
    loopProfile: s(o.loop_profile) || 'default',
    enableThinking: o.enable_thinking === true,
    autoTTS: o.auto_tts === true,
    kokoroVoice: s(o.kokoro_voice),
    avatarUrl: s(o.avatar_url),
    hasVoice: o.has_voice === true,
    channelIds: Array.isArray(o.channel_ids) ? o.channel_ids.filter((x): x is string => typeof x === 'string') : [],
  }
}

/** A list, or a list under "bots" or "workspace_bots". */
export function readBots(v: unknown): Bot[] {
  const o = v as Record<string, unknown> | null
  const list = Array.isArray(v)
    ? v
    : Array.isArray(o?.bots)
      ? o.bots
      : Array.isArray(o?.workspace_bots)
        ? o.workspace_bots
        : []
  return (list as unknown[]).map(readBot).filter((b): b is Bot => !!b)
}

/** The answer text of an AskWorkspaceBot reply. */
export function answerText(v: unknown): string {
  if (typeof v === 'string') return v
  const o = (v ?? {}) as Record<string, unknown>
  return s(o.answer) || s(o.response) || s(o.content) || s(o.message)
}

/** A model catalogue entry as id and label, from a text or an object. */
export function modelOption(v: unknown): { id: string; label: string } | null {
  if (typeof v === 'string') return v ? { id: v, label: v } : null
  const o = (v ?? {}) as Record<string, unknown>
  const id = s(o.id) || s(o.model) || s(o.slug)
  return id ? { id, label: s(o.name) || id } : null
}
