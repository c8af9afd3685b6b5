// Administration of the current workspace: its settings, members and roles, invite links, e-mail
// invitations, guest invites and guest sessions, and leaving or deleting it.
import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import {
  BlockGuestSession,
  CreateGuestInvite,
  CreateWorkspaceInvite,
  DeleteWorkspace,
  DeleteWorkspaceIcon,
  GetEmailInvites,
  GetGuestInvites,
  GetGuestSessions,
  GetWorkspaceInvites,
  GetWorkspaceMembers,
  InviteByEmail,
  LeaveWorkspace,
  RemoveWorkspaceMember,
  RevokeEmailInvite,
  RevokeGuestInvite,
  RevokeWorkspaceInvite,
  UpdateMemberRole,
  UpdateWorkspace,
  UploadWorkspaceIcon,
  type Workspace,
} from '../host/bindings'
import type { WorkspaceMember } from '../lib/chat/shapes'
import { useChatStore } from './chat'
import { useSessionStore } from './session'

export type Role = 'owner' | 'admin' | 'member' | 'guest'
export const ASSIGNABLE_ROLES: Role[] = ['admin', 'member', 'guest']

export interface LinkInvite {
  code: string
  max_uses?: number
  uses?: number
  expires_at?: string | null
  [k: string]: unknown
}
export interface EmailInvite {
  id: string
  email: string
  status?: string
  created?: string
  [k: string]: unknown
}
export interface GuestInvite {
  id: string
  token: string
  channel_ids?: string[]
  channels?: { id: string; name: string }[]
  label?: string
  max_uses?: number
  uses?: number
  expires_at?: string | null
  [k: string]: unknown
}
export interface GuestSession {
  id: string
  screen_name?: string
  email?: string
  blocked?: boolean
  created?: string
  [k: string]: unknown
}

function list<T>(v: unknown): T[] {
  return Array.isArray(v) ? (v as T[]) : []
}

export const useAdminStore = defineStore('admin', () => {
  const session = useSessionStore()
  const chat = useChatStore()
  const token = () => session.accessToken()

  const members = ref<WorkspaceMember[]>([])
  const invites = ref<LinkInvite[]>([])
  const emailInvites = ref<EmailInvite[]>([])
  const guestInvites = ref<GuestInvite[]>([])
  const guestSessions = ref<GuestSession[]>([])

  /** The signed-in user's role in a workspace, from the workspace's owner and its member list. */
  function roleIn(w: Workspace | null | undefined, list: WorkspaceMember[] = chat.members): Role | '' {
    const me = session.user?.id ?? ''
    if (!w || !me) return ''
    if (w.owner === me) return 'owner'
    const r = list.find((m) => m.user_id === me)?.role
    return r === 'admin' || r === 'member' || r === 'guest' || r === 'owner' ? r : ''
  }
  const myRole = computed(() => roleIn(chat.currentWorkspace))
  const canAdmin = computed(() => myRole.value === 'owner' || myRole.value === 'admin')
  const isGuest = computed(() => myRole.value === 'guest')

  const wid = () => {
    const id = chat.currentWorkspaceId
    if (!id) throw new Error('No workspace is open.')
    return id
  }

  async function loadMembers(): Promise<void> {
    members.value = list<WorkspaceMember>(await GetWorkspaceMembers(token(), wid()))
  }
  async function loadInvites(): Promise<void> {
    const id = wid()
    const [links, mails] = await Promise.all([GetWorkspaceInvites(token(), id), GetEmailInvites(token(), id)])
    invites.value = list<LinkInvite>(links)
    emailInvites.value = list<EmailInvite>(mails)
  }
  async function loadGuests(): Promise<void> {
    const id = wid()
    const [inv, sess] = await Promise.all([GetGuestInvites(token(), id), GetGuestSessions(token(), id)])
    guestInvites.value = list<GuestInvite>(inv)
    guestSessions.value = list<GuestSession>(sess)
  }

  function mergeWorkspace(id: string, change: Partial<Workspace>): void {
    chat.workspaces = chat.workspaces.map((w) => (w.id === id ? { ...w, ...change } : w))
  }

  async function saveSettings(name: string, description: string): Promise<void> {
    const id = wid()
    const n = name.trim()
    if (!n) throw new Error('Give the workspace a name.')
    const r = (await UpdateWorkspace(token(), id, { name: n, description: description.trim() })) as Partial<Workspace>
    mergeWorkspace(id, { name: r?.name ?? n, description: r?.description ?? description.trim() })
  }

  /** False when the user cancelled the file dialog. */
  async function uploadIcon(): Promise<boolean> {
    const id = wid()
    const r = (await UploadWorkspaceIcon(token(), id)) as Partial<Workspace> | null
    if (!r) return false
    mergeWorkspace(id, { icon_url: String(r.icon_url ?? '') })
    return true
  }

  async function removeIcon(): Promise<void> {
    const id = wid()
    await DeleteWorkspaceIcon(token(), id)
    mergeWorkspace(id, { icon_url: '' })
  }

  async function setRole(userId: string, role: Role): Promise<void> {
    await UpdateMemberRole(token(), wid(), userId, role)
    members.value = members.value.map((m) => (m.user_id === userId ? { ...m, role } : m))
  }

  async function removeMember(userId: string): Promise<void> {
    await RemoveWorkspaceMember(token(), wid(), userId)
    members.value = members.value.filter((m) => m.user_id !== userId)
  }

  async function createInvite(maxUses: number, expiresInDays: number): Promise<LinkInvite> {
    const inv = (await CreateWorkspaceInvite(token(), wid(), maxUses, expiresInDays)) as LinkInvite
    if (inv?.code) invites.value = [...invites.value, inv]
    return inv
  }

  async function revokeInvite(code: string): Promise<void> {
    await RevokeWorkspaceInvite(token(), wid(), code)
    invites.value = invites.value.filter((i) => i.code !== code)
  }

  async function inviteByEmail(email: string): Promise<void> {
    const e = email.trim()
    if (!/^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(e)) throw new Error('Enter a valid e-mail address.')
    const inv = (await InviteByEmail(token(), wid(), e, '')) as EmailInvite
    if (inv?.id) emailInvites.value = [...emailInvites.value, inv]
  }

  async function revokeEmailInvite(id: string): Promise<void> {
    await RevokeEmailInvite(token(), wid(), id)
    emailInvites.value = emailInvites.value.filter((i) => i.id !== id)
  }

  async function createGuestInvite(opts: {
    channelIds: string[]
    maxUses: number
    expiresInDays: number
    label?: string
  }): Promise<GuestInvite> {
    if (opts.channelIds.length === 0) throw new Error('Choose at least one channel for the guest.')
    const inv = (await CreateGuestInvite(token(), wid(), {
      channel_ids: opts.channelIds,
      max_uses: opts.maxUses,
      expires_in_days: opts.expiresInDays,
      label: opts.label ?? '',
    })) as GuestInvite
    if (inv?.id) guestInvites.value = [...guestInvites.value, inv]
    return inv
  }

  async function revokeGuestInvite(id: string): Promise<void> {
    await RevokeGuestInvite(token(), wid(), id)
    guestInvites.value = guestInvites.value.filter((i) => i.id !== id)
  }

  async function blockGuest(id: string): Promise<void> {
    const r = (await BlockGuestSession(token(), wid(), id)) as Partial<GuestSession> | null
    guestSessions.value = guestSessions.value.map((s) => (s.id === id ? { ...s, ...(r ?? {}), blocked: true } : s))
  }

  /** Leaves or deletes the current workspace; answers the workspace to open next, if any. */
  async function leaveOrDelete(kind: 'leave' | 'delete'): Promise<Workspace | null> {
    const id = wid()
    if (kind === 'leave') await LeaveWorkspace(token(), id)
    else await DeleteWorkspace(token(), id)
    chat.currentWorkspaceId = ''
    const rest = await chat.loadWorkspaces()
    return rest.find((w) => w.id !== id) ?? null
  }

  return {
    members,
    invites,
    emailInvites,
    guestInvites,
    guestSessions,
    myRole,
    canAdmin,
    isGuest,
    roleIn,
    loadMembers,
    loadInvites,
    loadGuests,
    saveSettings,
    uploadIcon,
    removeIcon,
    setRole,
    removeMember,
    createInvite,
    revokeInvite,
    inviteByEmail,
    revokeEmailInvite,
    createGuestInvite,
    revokeGuestInvite,
    blockGuest,
    leaveOrDelete,
  }
})
