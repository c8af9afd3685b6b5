// The views of a channel beside its messages (files, resources, ...). Each adds one entry here:
// the tab appears when `shown` says so, and its component is loaded on first open with the
// channel's id as its `channelId` prop.
import { defineAsyncComponent, type Component } from 'vue'
import type { Channel, DM } from '../../lib/chat/shapes'
import { terminalShown } from '../agents/terminalTab'

export interface ChannelTabContext {
  channel: Channel | null
  dm: DM | null
  isDM: boolean
}

export interface ChannelTabDef {
  id: string
  label: string
  shown: (ctx: ChannelTabContext) => boolean
  view: () => Promise<Component | { default: Component }>
}

export const channelTabs: ChannelTabDef[] = [
  {
    id: 'chats',
    label: 'Chats',
    shown: (c) => !c.isDM,
    view: () => import('../apps/BotChatsTab.vue'),
  },
  { id: 'files', label: 'Files', shown: () => true, view: () => import('../files/FilesTab.vue') },
  {
    id: 'resources',
    label: 'Resources',
    shown: (c) => !c.isDM && !!c.channel?.resources_enabled,
    view: () => import('../resources/ResourcesTab.vue'),
  },
  { id: 'huddles', label: 'Huddles', shown: () => true, view: () => import('../huddle/HuddlesTab.vue') },
  { id: 'meeting', label: 'Meeting', shown: () => true, view: () => import('../huddle/MeetingTab.vue') },
  { id: 'sharepad', label: 'Share pad', shown: (c) => !c.isDM, view: () => import('../huddle/SharePadTab.vue') },
  {
    id: 'terminal',
    label: 'Terminal',
    shown: terminalShown,
    view: () => import('../agents/SandboxTerminalTab.vue'),
  },
]

const loaded = new Map<string, Component>()
/** The tab's component, made once so that switching back keeps it loaded. */
export function channelTabView(id: string): Component | null {
  const def = channelTabs.find((t) => t.id === id)
  if (!def) return null
  let c = loaded.get(id)
  if (!c) loaded.set(id, (c = defineAsyncComponent(def.view)))
  return c
}
