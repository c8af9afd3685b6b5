// The personal assistant of a huddle, the parts without state: where its record is kept, its name
// and colour, the panel's entries, "@" routing, the "/clear" command, and picking an answer from a
// polled page of the direct message.
import type { KeyValueStore } from '../storage'
import { isObject } from '../widgets'

export const ADJECTIVES = ['Swift', 'Bright', 'Keen', 'Bold', 'Sharp', 'Quick', 'Warm', 'Calm', 'Wise', 'Cool']
export const ANIMALS = ['Falcon', 'Otter', 'Panda', 'Fox', 'Owl', 'Dolphin', 'Lynx', 'Hawk', 'Koala', 'Robin']
export const AGENT_COLORS = [
  '#e0565b',
  '#e8873a',
  '#d4b12f',
  '#5cb85c',
  '#2fa39a',
  '#3b8fd9',
  '#6a6fe0',
  '#9b59d0',
  '#d2569e',
  '#8a8f99',
]

export const TEXTS = {
  settingUp: 'Setting up your personal assistant...',
  setupFailed: 'Failed to set up your assistant. ',
  reopen: ' Close and reopen this panel to try again.',
  notLoggedIn: 'You are not logged in.',
  noWorkspace: 'No workspace selected.',
  guest: 'Guest accounts cannot create AI assistants. Ask the workspace admin for a full account.',
  unavailable: 'The server may be unavailable. Check your connection and try again.',
  restarting: 'The sandbox is still restarting — please wait a moment and try again.',
  notReady: "Your assistant isn't ready yet. Please try again in a moment.",
  sendFailed: 'Failed to send message. Please try again.',
  cleared: "Context cleared. I'm starting fresh — just type a message to continue.",
  chatCleared: "Chat cleared. I'm still here — just type a message to continue our conversation.",
  respinning: 'Respinning sandbox — restarting with a clean workspace...',
  respun: 'Sandbox respun! I have a fresh workspace now. Ask me to build something!',
  respinSlow: 'Sandbox is taking longer than expected to restart. You can try sending a message — it may be ready now.',
  retrying: 'Retrying assistant setup...',
} as const

export const greeting = (name: string) =>
  `Hey! I'm **${name}**, your personal AI assistant for this huddle. Just type a message, or use **@AgentName** to talk directly to other agents in your workspace.`
export const reachFailed = (name: string) => `Failed to reach **${name}**. Please try again.`
export const clearedFor = (name: string) => `Context cleared for **${name}**. They'll start fresh on the next message.`
export const respinFailed = (message: string) => `Failed to respin sandbox: ${message}. Please try again.`
export function agentNotFound(name: string, available: string[]): string {
  const list = available.length ? available.map((n) => `**${n}**`).join(', ') : 'none'
  return `Couldn't find agent **${name}**. Available agents: ${list}`
}

// ---- the remembered record ------------------------------------------------------------------

export interface AssistantRecord {
  user_id: string
  bot_app_id: string
  display_name: string
  avatar_url: string
}

export const storageKey = (ws: string, user: string, channel: string) => `huddle_agent_${ws}_${user}_${channel}`
/** The key of records kept before assistants were per channel. */
export const olderKey = (ws: string, user: string) => `huddle_agent_${ws}_${user}`

export function readRecord(v: unknown): AssistantRecord | null {
  if (!isObject(v) || typeof v.user_id !== 'string' || !v.user_id) return null
  const s = (x: unknown) => (typeof x === 'string' ? x : '')
  return {
    user_id: v.user_id,
    bot_app_id: s(v.bot_app_id),
    display_name: s(v.display_name),
    avatar_url: s(v.avatar_url),
  }
}

function parse(text: string | null): AssistantRecord | null {
  if (!text) return null
  try {
    return readRecord(JSON.parse(text))
  } catch {
    return null
  }
}

/** The record for the channel; one under the older key moves here (once: the older key goes). */
export function loadRecord(store: KeyValueStore, ws: string, user: string, channel: string): AssistantRecord | null {
  const key = storageKey(ws, user, channel)
  const own = parse(store.getItem(key))
  if (own) return own
  const old = olderKey(ws, user)
  const moved = parse(store.getItem(old))
  if (!moved) return null
  store.setItem(key, JSON.stringify(moved))
  store.removeItem(old)
  return moved
}

export function saveRecord(store: KeyValueStore, ws: string, user: string, channel: string, r: AssistantRecord): void {
  store.setItem(storageKey(ws, user, channel), JSON.stringify(r))
}

/** The record made from a `CreateAgent` reply, or null when it names no bot user. */
export function recordOfCreated(reply: unknown): AssistantRecord | null {
  if (!isObject(reply)) return null
  return readRecord({
    user_id: reply.bot_user_id,
    bot_app_id: typeof reply.id === 'string' ? reply.id : reply.bot_app_id,
    display_name: reply.name ?? reply.display_name,
    avatar_url: reply.avatar_url,
  })
}

// ---- name, colour, entries ------------------------------------------------------------------

export function assistantName(random: () => number = Math.random): string {
  const pick = (list: string[]) => list[Math.min(list.length - 1, Math.floor(random() * list.length))]
  return `Huddle · ${pick(ADJECTIVES)} ${pick(ANIMALS)}`
}

/** One of the ten colours, the same for the same name. */
export function agentColor(name: string): string {
  let h = 0
  for (const ch of name) h = (h * 31 + ch.codePointAt(0)!) >>> 0
  return AGENT_COLORS[h % AGENT_COLORS.length]
}

export function localId(now: number = Date.now(), random: () => number = Math.random): string {
  let s = ''
  for (let i = 0; i < 6; i++) s += Math.floor(random() * 36).toString(36)
  return `msg-${now}-${s}`
}

export interface PanelEntry {
  id: string
  role: 'user' | 'assistant'
  content: string
  timestamp: number
  agentName: string
  agentColor: string
  isWorking: boolean
  metadata: Record<string, unknown> | null
}

/** Adds the entry, or replaces the one with its id (a working entry that became the answer). */
export function upsertEntry(entries: PanelEntry[], e: PanelEntry): PanelEntry[] {
  const i = entries.findIndex((x) => x.id === e.id)
  if (i < 0) return [...entries, e]
  const next = entries.slice()
  next[i] = e
  return next
}

// ---- routing ----------------------------------------------------------------------------------

export interface BotMember {
  userId: string
  displayName: string
  botAppId: string
}

/** The workspace's bots from `GetWorkspaceMembers`. */
export function botsOf(members: unknown): BotMember[] {
  if (!Array.isArray(members)) return []
  const out: BotMember[] = []
  for (const m of members) {
    if (!isObject(m) || m.is_bot !== true || typeof m.user_id !== 'string' || !m.user_id) continue
    const name = typeof m.display_name === 'string' ? m.display_name : typeof m.name === 'string' ? m.name : ''
    out.push({ userId: m.user_id, displayName: name, botAppId: typeof m.bot_app_id === 'string' ? m.bot_app_id : '' })
  }
  return out
}

const WORD = /[\p{L}\p{N}_]/u

export interface Route {
  bot: BotMember
  /** The line without the mention; the whole line when nothing else was in it. */
  text: string
}

/**
 * The bot a line names with "@" and its display name (letter case ignored); of several, the longest
 * name wins, so "@Nova Prime" is not taken for "@Nova". `exclude` holds the user and the assistant.
 */
export function routeMention(line: string, bots: BotMember[], exclude: string[] = []): Route | null {
  const lower = line.toLowerCase()
  let best: { bot: BotMember; at: number; len: number } | null = null
  for (const bot of bots) {
    if (!bot.displayName || exclude.includes(bot.userId)) continue
    const needle = `@${bot.displayName.toLowerCase()}`
    for (let at = lower.indexOf(needle); at >= 0; at = lower.indexOf(needle, at + 1)) {
      const after = line.slice(at + needle.length, at + needle.length + 1)
      // "@Nova" inside "@Novak" names someone else.
      if (after && WORD.test(after)) continue
      if (!best || needle.length > best.len) best = { bot, at, len: needle.length }
      break
    }
  }
  if (!best) return null
  const rest = (line.slice(0, best.at) + ' ' + line.slice(best.at + best.len)).replace(/\s+/g, ' ').trim()
  return { bot: best.bot, text: rest || line.trim() }
}

/** "/clear" and what follows it ('' for the assistant itself), or null for any other line. */
export function parseClear(line: string): { target: string } | null {
  const t = line.trim()
  if (!t.startsWith('/clear')) return null
  return { target: t.slice('/clear'.length).trim().replace(/^@/, '').trim() }
}

/** The bot of that name (letter case ignored). */
export function findBot(name: string, bots: BotMember[], exclude: string[] = []): BotMember | null {
  const n = name.toLowerCase()
  return bots.find((b) => !exclude.includes(b.userId) && b.displayName.toLowerCase() === n) ?? null
}

// ---- answers ----------------------------------------------------------------------------------

export interface DMMessage {
  id: string
  user_id: string
  content: string
  agent_working: boolean
  created: string
}

export function dmMessageOf(v: unknown): DMMessage | null {
  if (!isObject(v) || typeof v.id !== 'string' || !v.id) return null
  return {
    id: v.id,
    user_id: typeof v.user_id === 'string' ? v.user_id : '',
    content: typeof v.content === 'string' ? v.content : '',
    agent_working: v.agent_working === true,
    created: typeof v.created === 'string' ? v.created : '',
  }
}

/** The messages of a page of the direct message, whatever envelope they came in. */
export function pageMessages(body: unknown): DMMessage[] {
  let v = body
  if (isObject(v) && 'data' in v) v = v.data
  if (isObject(v) && Array.isArray(v.messages)) v = v.messages
  if (!Array.isArray(v)) return []
  return v.map(dmMessageOf).filter((m): m is DMMessage => !!m)
}

/**
 * From a polled page (in any order), the first message after the sent one that comes from the agent,
 * is not working and has content. When the sent one is no longer on the page, its time stands in.
 */
export function pickAnswer(page: DMMessage[], sentId: string, sentAt: string, agentUserId: string): DMMessage | null {
  const ordered = page
    .map((m, i) => ({ m, i, t: Date.parse(m.created) }))
    .sort((a, b) => (a.t === b.t || isNaN(a.t) || isNaN(b.t) ? a.i - b.i : a.t - b.t))
    .map((x) => x.m)
  const at = ordered.findIndex((m) => m.id === sentId)
  let after: DMMessage[]
  if (at >= 0) after = ordered.slice(at + 1)
  else {
    const since = Date.parse(sentAt)
    if (isNaN(since)) return null
    after = ordered.filter((m) => Date.parse(m.created) >= since && m.id !== sentId)
  }
  return after.find((m) => m.user_id === agentUserId && !m.agent_working && m.content.trim() !== '') ?? null
}
