// Connectors: the catalogue, the user's and the workspace's connections, connecting by API key or in
// the browser (one authorisation at a time, cancellable), disconnecting, agents' grants and the SSH key.
import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import {
  CancelConnectorOAuth,
  ConnectConnectorOAuth,
  DisconnectConnector,
  DisconnectWorkspaceConnector,
  GetConnectors,
  GetMyConnections,
  GetSSHKey,
  GetWorkspaceConnectors,
  GrantAgentConnectorAccess,
  RegenerateSSHKey,
  RevokeAgentConnectorAccess,
  SaveConnectorAPIKey,
  SaveWorkspaceConnectorAPIKey,
} from '../host/bindings'
import { errorText } from '../lib/errors'
import { useSessionStore } from './session'

export interface ConnectorDef {
  slug: string
  name: string
  description: string
  authType: 'oauth' | 'api_key'
  icon: string
  scopes: string[]
}

export interface Grant {
  id: string
  botAppId: string
}

export interface Connection {
  id: string
  slug: string
  name: string
  icon: string
  scope: string
  workspaceId: string
  keyHint: string
  status: string
  grants: Grant[]
}

const text = (v: unknown): string => (typeof v === 'string' ? v : typeof v === 'number' ? String(v) : '')

function listOf(reply: unknown, ...keys: string[]): Record<string, unknown>[] {
  if (Array.isArray(reply)) return reply.filter((x) => x && typeof x === 'object')
  const o = (reply ?? {}) as Record<string, unknown>
  for (const k of keys) if (Array.isArray(o[k])) return listOf(o[k])
  return []
}

export function readConnectors(reply: unknown): ConnectorDef[] {
  return listOf(reply, 'connectors', 'items')
    .map((c) => ({
      slug: text(c.slug),
      name: text(c.name) || text(c.slug),
      description: text(c.description),
      authType: (text(c.auth_type) === 'oauth' ? 'oauth' : 'api_key') as ConnectorDef['authType'],
      icon: text(c.icon),
      scopes: Array.isArray(c.scopes) ? c.scopes.map(text) : ['personal'],
    }))
    .filter((c) => c.slug !== '')
}

export function readConnections(reply: unknown): Connection[] {
  return listOf(reply, 'connections', 'items')
    .map((c) => ({
      id: text(c.id),
      slug: text(c.connector ?? c.slug),
      name: text(c.connector_name) || text(c.connector ?? c.slug),
      icon: text(c.icon),
      scope: text(c.scope) || 'personal',
      workspaceId: text(c.workspace_id),
      keyHint: text(c.key_hint),
      status: text(c.status) || 'active',
      grants: listOf(c.grants).map((g) => ({ id: text(g.id), botAppId: text(g.bot_app_id) })),
    }))
    .filter((c) => c.id !== '')
}

export const useConnectorsStore = defineStore('connectors', () => {
  const session = useSessionStore()
  const token = () => session.accessToken() ?? ''

  const catalogue = ref<ConnectorDef[]>([])
  const mine = ref<Connection[]>([])
  const workspace = ref<Connection[]>([])
  const sshKey = ref<{ publicKey: string; fingerprint: string } | null>(null)
  const loading = ref(false)
  const error = ref('')
  /** The connector whose browser authorisation is under way. */
  const authorising = ref('')
  let cancelled = false

  const connectedSlugs = computed(() => new Set(mine.value.map((c) => c.slug)))

  async function guard<T>(fn: () => Promise<T>, fallback: string): Promise<T | undefined> {
    error.value = ''
    try {
      return await fn()
    } catch (e) {
      error.value = errorText(e, fallback)
      return undefined
    }
  }

  async function load(workspaceId: string): Promise<void> {
    loading.value = true
    await guard(async () => {
      const [cat, conns] = await Promise.all([GetConnectors(token()), GetMyConnections(token())])
      catalogue.value = readConnectors(cat)
      mine.value = readConnections(conns)
      workspace.value = workspaceId ? readConnections(await GetWorkspaceConnectors(token(), workspaceId)) : []
    }, 'Could not load the connectors')
    loading.value = false
  }

  async function reloadMine(): Promise<void> {
    mine.value = readConnections(await GetMyConnections(token()))
  }

  async function saveKey(slug: string, key: string, workspaceId = ''): Promise<boolean> {
    const ok = await guard(async () => {
      if (workspaceId) {
        await SaveWorkspaceConnectorAPIKey(token(), workspaceId, slug, key)
        workspace.value = readConnections(await GetWorkspaceConnectors(token(), workspaceId))
      } else {
        await SaveConnectorAPIKey(token(), slug, key)
        await reloadMine()
      }
      return true
    }, 'Could not save the API key')
    return ok === true
  }

  /** Opens the authorisation in the browser and waits for its outcome (or a cancel). */
  async function connectInBrowser(slug: string): Promise<boolean> {
    if (authorising.value) return false
    authorising.value = slug
    cancelled = false
    try {
      const ok = await guard(async () => {
        await ConnectConnectorOAuth(token(), slug)
        await reloadMine()
        return true
      }, 'The authorisation failed')
      if (cancelled) error.value = ''
      return ok === true
    } finally {
      authorising.value = ''
    }
  }

  async function cancelBrowser(): Promise<void> {
    cancelled = true
    try {
      await CancelConnectorOAuth()
    } catch {
      /* an older host: the authorisation ends by its own time-out */
    }
  }

  async function disconnect(c: Connection): Promise<boolean> {
    const ok = await guard(async () => {
      if (c.scope === 'workspace') {
        await DisconnectWorkspaceConnector(token(), c.workspaceId, c.id)
        workspace.value = workspace.value.filter((x) => x.id !== c.id)
      } else {
        await DisconnectConnector(token(), c.id)
        mine.value = mine.value.filter((x) => x.id !== c.id)
      }
      return true
    }, 'Could not disconnect')
    return ok === true
  }

  async function grant(c: Connection, botAppId: string): Promise<void> {
    await guard(async () => {
      await GrantAgentConnectorAccess(token(), botAppId, c.id)
      await refreshConnection(c)
    }, 'Could not grant access')
  }

  async function revoke(c: Connection, g: Grant): Promise<void> {
    await guard(async () => {
      await RevokeAgentConnectorAccess(token(), g.botAppId, g.id)
      await refreshConnection(c)
    }, 'Could not revoke access')
  }

  async function refreshConnection(c: Connection): Promise<void> {
    if (c.scope === 'workspace') workspace.value = readConnections(await GetWorkspaceConnectors(token(), c.workspaceId))
    else await reloadMine()
  }

  function readKey(reply: unknown): void {
    const o = (reply ?? {}) as Record<string, unknown>
    sshKey.value = { publicKey: text(o.public_key), fingerprint: text(o.fingerprint) }
  }

  async function loadSSHKey(): Promise<void> {
    await guard(async () => readKey(await GetSSHKey(token())), 'Could not load the SSH key')
  }

  async function regenerateSSHKey(): Promise<void> {
    await guard(async () => readKey(await RegenerateSSHKey(token())), 'Could not regenerate the key')
  }

  return {
    catalogue,
    mine,
    workspace,
    sshKey,
    loading,
    error,
    authorising,
    connectedSlugs,
    load,
    saveKey,
    connectInBrowser,
    cancelBrowser,
    disconnect,
    grant,
    revoke,
    loadSSHKey,
    regenerateSSHKey,
  }
})
