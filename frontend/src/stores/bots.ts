// The current workspace's bots: the list, create, edit, delete, channels, and the model catalogues
// their forms offer (each loaded on its own; a catalogue that fails is left out).
import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import * as api from '../lib/bots/api'
import { modelOption, readBot, readBots, type Bot } from '../lib/bots/records'
import { errorText } from '../lib/errors'
import { useChatStore } from './chat'
import { useSessionStore } from './session'

export interface BotForm {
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
}

export interface ModelCatalogues {
  gateway: { id: string; label: string }[]
  providers: { slug: string; name: string; hasKey: boolean; models: { id: string; label: string }[] }[]
  defaults: { id: string; label: string }[]
}

export const useBotsStore = defineStore('bots', () => {
  const session = useSessionStore()
  const chat = useChatStore()
  const token = () => session.accessToken()
  const bots = ref<Bot[]>([])
  const loading = ref(false)
  const error = ref('')
  const catalogues = ref<ModelCatalogues>({ gateway: [], providers: [], defaults: [] })
  let loadedFor = ''

  const byUserId = computed(() => new Map(bots.value.map((b) => [b.botUserId, b])))

  async function load(): Promise<void> {
    const ws = chat.currentWorkspaceId
    if (!ws) return
    if (loadedFor !== ws) bots.value = []
    loadedFor = ws
    loading.value = true
    error.value = ''
    try {
      const list = readBots(await api.ListWorkspaceBots(token(), ws))
      if (chat.currentWorkspaceId === ws) bots.value = list
    } catch (e) {
      error.value = errorText(e, 'Could not load the bots')
    } finally {
      loading.value = false
    }
  }

  function ensureLoaded(): void {
    if (chat.currentWorkspaceId && loadedFor !== chat.currentWorkspaceId && !loading.value) void load()
  }

  /** After workspace.bot_updated: only a list someone looked at is reloaded. */
  function reloadIfLoaded(workspaceId: string): void {
    if (loadedFor && loadedFor === workspaceId) void load()
  }

  async function loadCatalogues(): Promise<void> {
    const ws = chat.currentWorkspaceId
    const [gw, byok, prov] = await Promise.allSettled([
      api.GetLiteLLMModels(token(), ws),
      api.GetLLMProviderModels(token()),
      api.GetWorkspaceLLMProviders(token(), ws),
    ])
    const opts = (v: unknown) =>
      (Array.isArray(v) ? v : []).map(modelOption).filter((x): x is { id: string; label: string } => !!x)
    const gateway = gw.status === 'fulfilled' ? opts((gw.value as { models?: unknown })?.models) : []
    const b = byok.status === 'fulfilled' ? ((byok.value ?? {}) as Record<string, unknown>) : {}
    const keys = new Map<string, boolean>()
    if (prov.status === 'fulfilled')
      for (const p of ((prov.value as { providers?: unknown[] })?.providers ?? []) as Record<string, unknown>[])
        keys.set(String(p.slug ?? ''), p.has_key === true)
    const providers = ((Array.isArray(b.providers) ? b.providers : []) as Record<string, unknown>[]).map((p) => ({
      slug: String(p.slug ?? ''),
      name: String(p.name ?? p.slug ?? ''),
      hasKey: keys.get(String(p.slug ?? '')) ?? false,
      models: opts(p.models),
    }))
    catalogues.value = { gateway, providers, defaults: opts(b.default_models) }
  }

  function upsert(b: Bot | null): Bot | null {
    if (!b) return null
    const i = bots.value.findIndex((x) => x.id === b.id)
    if (i >= 0) bots.value.splice(i, 1, b)
    else bots.value.push(b)
    return b
  }

  async function create(f: BotForm): Promise<string> {
    const ws = chat.currentWorkspaceId
    const reply = (await api.CreateWorkspaceBot(
      token(),
      ws,
      f.name.trim(),
      f.systemPrompt,
      f.description,
      f.icon,
      f.visibility,
      f.sandboxSizeMB,
      f.llmModel,
      f.llmConnectorId,
      f.loopProfile,
      f.enableThinking,
    )) as Record<string, unknown> | null
    const id = String(reply?.bot_app_id ?? reply?.id ?? '')
    upsert(readBot(reply))
    return id
  }

  /** Writes every setting; the voice only when it was changed (else "__unset__"). */
  async function update(bot: Bot, f: BotForm): Promise<void> {
    const voiceChanged = f.kokoroVoice !== bot.kokoroVoice
    const autoTTS = f.autoTTS === bot.autoTTS ? '' : String(f.autoTTS)
    const reply = await api.UpdateWorkspaceBot(
      token(),
      chat.currentWorkspaceId,
      bot.id,
      f.name.trim() === bot.name ? '' : f.name.trim(),
      f.systemPrompt === bot.systemPrompt ? '' : f.systemPrompt,
      f.description === bot.description ? '' : f.description,
      f.icon === bot.icon ? '' : f.icon,
      f.visibility === bot.visibility ? '' : f.visibility,
      autoTTS,
      f.llmModel,
      f.llmConnectorId,
      voiceChanged ? f.kokoroVoice : '__unset__',
    )
    upsert(readBot(reply)) ?? (await load())
  }

  async function remove(bot: Bot): Promise<void> {
    await api.DeleteWorkspaceBot(token(), chat.currentWorkspaceId, bot.id)
    bots.value = bots.value.filter((b) => b.id !== bot.id)
  }

  async function channelsOf(bot: Bot): Promise<{ id: string; name: string }[]> {
    const r = (await api.ListWorkspaceBotChannels(token(), chat.currentWorkspaceId, bot.id)) as {
      channels?: { id: string; name: string }[]
    } | null
    return Array.isArray(r?.channels) ? r.channels : []
  }

  async function addToChannel(bot: Bot, channelId: string): Promise<void> {
    await api.AddWorkspaceBotToChannel(token(), chat.currentWorkspaceId, bot.id, channelId)
    if (!bot.channelIds.includes(channelId)) patch(bot.id, { channelIds: [...bot.channelIds, channelId] })
  }

  async function removeFromChannel(bot: Bot, channelId: string): Promise<void> {
    await api.RemoveWorkspaceBotFromChannel(token(), chat.currentWorkspaceId, bot.id, channelId)
    patch(bot.id, { channelIds: bot.channelIds.filter((c) => c !== channelId) })
  }

  /** Changes the page already knows of (a new picture, a voice set or removed). */
  function patch(id: string, change: Partial<Bot>): void {
    const b = bots.value.find((x) => x.id === id)
    if (b) Object.assign(b, change)
  }

  function inChannel(channelId: string): Bot[] {
    return bots.value.filter((b) => b.channelIds.includes(channelId))
  }

  return {
    bots,
    loading,
    error,
    catalogues,
    byUserId,
    load,
    ensureLoaded,
    reloadIfLoaded,
    loadCatalogues,
    create,
    update,
    remove,
    channelsOf,
    addToChannel,
    removeFromChannel,
    inChannel,
    patch,
  }
})
