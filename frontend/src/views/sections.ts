// The sections of the main shell beside chat (boards, activity, settings pages, ...). Each
// section adds one entry here: its routes open inside the shell, its view is loaded on first
// visit, and sections with a nav entry are listed in the sidebar.
import type { Component } from 'vue'

export interface SectionDef {
  /** Stable id, also the route meta's `section`. */
  id: string
  /** Sidebar label; omit for sections reached only by link. */
  label?: string
  /** A short glyph shown before the label. */
  icon?: string
  /** Paths (with their route names) that open this section. */
  routes: { path: string; name: string }[]
  view: () => Promise<Component | { default: Component }>
}

export const sections: SectionDef[] = [
  {
    id: 'notifications',
    label: 'Activity',
    icon: '◔',
    routes: [{ path: '/activity', name: 'activity' }],
    view: () => import('./ActivityView.vue'),
  },
  {
    id: 'threads',
    label: 'Threads',
    icon: '≡',
    routes: [{ path: '/threads', name: 'threads' }],
    view: () => import('./ThreadsView.vue'),
  },
  {
    id: 'later',
    label: 'Later',
    icon: '☆',
    routes: [{ path: '/later', name: 'later' }],
    view: () => import('./LaterView.vue'),
  },
  {
    id: 'board',
    label: 'Boards',
    icon: '▦',
    routes: [
      { path: '/board', name: 'board' },
      { path: '/board/:boardId', name: 'board-detail' },
    ],
    view: () => import('./BoardView.vue'),
  },
  {
    id: 'canvas',
    label: 'Canvases',
    icon: '✎',
    routes: [{ path: '/canvas', name: 'canvas' }],
    view: () => import('./CanvasView.vue'),
  },
  {
    id: 'files',
    label: 'Files',
    icon: '▤',
    routes: [{ path: '/files', name: 'files' }],
    view: () => import('./DrivesView.vue'),
  },
  {
    id: 'mail',
    label: 'Mail',
    icon: '✉',
    routes: [
      { path: '/mail', name: 'mail' },
      { path: '/w/:workspaceSlug/mail', name: 'workspace-mail' },
    ],
    view: () => import('./Mail.vue'),
  },
  {
    id: 'calendar',
    label: 'Calendar',
    icon: '◷',
    routes: [{ path: '/calendar', name: 'calendar' }],
    view: () => import('./Calendar.vue'),
  },
  {
    id: 'huddles',
    label: 'Huddles',
    icon: '☏',
    routes: [{ path: '/huddles', name: 'huddles' }],
    view: () => import('./Huddles.vue'),
  },
  {
    id: 'agents',
    label: 'Agents',
    icon: '◆',
    routes: [{ path: '/agents', name: 'agents' }],
    view: () => import('./AgentsView.vue'),
  },
  {
    id: 'apps',
    label: 'Apps',
    icon: '✦',
    routes: [{ path: '/apps', name: 'apps' }],
    view: () => import('./AppsView.vue'),
  },
  {
    id: 'voice-profile',
    routes: [{ path: '/voice-profile', name: 'voice-profile' }],
    view: () => import('./VoiceProfileView.vue'),
  },
  {
    id: 'devices',
    routes: [{ path: '/devices', name: 'devices' }],
    view: () => import('./DevicesView.vue'),
  },
  {
    id: 'connectors',
    label: 'Connectors',
    icon: '⌁',
    routes: [
      { path: '/connectors', name: 'connectors' },
      { path: '/connectors/:tab', name: 'connectors-tab' },
    ],
    view: () => import('./ConnectorsView.vue'),
  },
  {
    id: 'settings',
    label: 'Settings',
    icon: '⚙',
    routes: [
      { path: '/app-settings', name: 'app-settings' },
      { path: '/theme', name: 'theme' },
      { path: '/api-tokens', name: 'api-tokens' },
    ],
    view: () => import('./settings/SettingsView.vue'),
  },
]

export function sectionById(id: unknown): SectionDef | undefined {
  return typeof id === 'string' ? sections.find((s) => s.id === id) : undefined
}
