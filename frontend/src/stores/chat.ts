// Workspaces, their channels, direct messages and members, who is online, and the unread
// counts, for the main shell.
import { defineStore } from 'pinia'
import { computed, ref, shallowRef, watch } from 'vue'
import {
  AddChannelMember,
  CloseDM,
  CreateChannel,
  CreateDM,
  CreateWorkspace,
  GetChannelMembers,
  GetChannelUnreadSummary,
  GetChannels,
  GetDMs,
  GetWorkspaceMembers,
  GetWorkspaceUnreadSummary,
  GetWorkspaces,
  JoinChannel,
  JoinWorkspaceByInvite,
  LeaveChannel,
  MarkChannelRead,
  RemoveChannelMember,
} from '../host/bindings'
import type { ChannelMember, Workspace } from '../host/bindings'
import type { Channel, DM, WorkspaceMember } from '../lib/chat/shapes'
import { UnreadBook } from '../lib/chat/unread'
import { channelNameFrom, inviteCodeFrom } from '../lib/chat/names'
import { errorText } from '../lib/errors'
import { storage } from '../lib/storage'
import { LAST_WORKSPACE_KEY } from './prefs'
import { useSessionStore } from './session'

/**
 * The signed-in user's own presence: they are here while the page runs, so what the platform lists
 * for them (a stored "offline", a stale presence) never shows; only a status they chose to show
 * instead (away, busy, do not disturb) does.
 */
export function ownPresence(chosen: string | null | undefined): string {
  return chosen === 'away' || chosen === 'busy' || chosen === 'dnd' ? chosen : 'online'
}

export const useChatStore = defineStore('chat', () => {
  const session = useSessionStore()
  const token = () => session.accessToken()

  const workspaces = ref<Workspace[]>([])
  const workspacesLoaded = ref(false)
  const workspacesError = ref('')
  const currentWorkspaceId = ref('')
  const channels = ref<Channel[]>([])
  /** Channels the user belongs to (from the channel unread summary, which lists exactly those). */
  const joined = ref<Set<string>>(new Set())
  const dms = ref<DM[]>([])
  const members = shallowRef<WorkspaceMember[]>([])
  const workspaceLoading = ref(false)
  const workspaceError = ref('')
  const presence = ref<Record<string, string>>({})
  const channelMembers = ref<Record<string, ChannelMember[]>>({})

  const book = new UnreadBook()
  const unreadTick = ref(0)
  /** While the lists shown are the start cache's: when they were saved (0 once the platform has answered). */
  const cachedAt = ref(0)
  const bump = () => unreadTick.value++

  const currentWorkspace = computed(() => workspaces.value.find((w) => w.id === currentWorkspaceId.value) ?? null)
  const membersById = computed(() => new Map(members.value.map((m) => [m.user_id, m])))

  function channelUnread(id: string): number {
    void unreadTick.value
    return book.channel(id)
  }
  function workspaceUnread(id: string): number {
    void unreadTick.value
    return book.workspace(id)
  }
  function channelMentions(id: string): number {
    void unreadTick.value
    return book.mentions.get(id) ?? 0
  }

  async function loadWorkspaces(): Promise<Workspace[]> {
    workspacesError.value = ''
    try {
      workspaces.value = (await GetWorkspaces(token())) ?? []
    } catch (e) {
      workspacesError.value = errorText(e, 'Could not load your workspaces')
      throw e
    } finally {
      workspacesLoaded.value = true
    }
    GetWorkspaceUnreadSummary(token())
      .then((s) => {
        book.applyWorkspaceSummary(s)
        bump()
      })
      .catch((e) => console.warn('[chat] workspace unread summary:', errorText(e)))
    return workspaces.value
  }

  function workspaceBySlug(slug: string): Workspace | undefined {
    return workspaces.value.find((w) => w.slug === slug) ?? workspaces.value.find((w) => w.id === slug)
  }

  /** Loads a workspace's channels, DMs, members and unread counts and makes it current. */
  async function selectWorkspace(id: string, force = false): Promise<void> {
    if (!force && id === currentWorkspaceId.value && !workspaceError.value && !cachedAt.value) return
    currentWorkspaceId.value = id
    storage.setItem(LAST_WORKSPACE_KEY, id)
    workspaceLoading.value = true
    workspaceError.value = ''
    const t = token()
    const [ch, dm, mem, unread] = await Promise.allSettled([
      GetChannels(t, id),
      GetDMs(t, id),
      GetWorkspaceMembers(t, id),
      GetChannelUnreadSummary(t, id),
    ])
    if (currentWorkspaceId.value !== id) return
    workspaceLoading.value = false
    // Unreachable while the cached lists show: they stay, still marked as possibly stale.
    if (ch.status === 'rejected' && cachedAt.value) return
    cachedAt.value = 0
    if (ch.status === 'fulfilled') channels.value = ch.value ?? []
    else {
      channels.value = []
      workspaceError.value = errorText(ch.reason, 'Could not load the channels')
    }
    dms.value = dm.status === 'fulfilled' ? (dm.value ?? []) : []
    if (dm.status === 'rejected') console.warn('[chat] DMs:', errorText(dm.reason))
    members.value = mem.status === 'fulfilled' ? (mem.value ?? []) : []
    if (mem.status === 'rejected') console.warn('[chat] members:', errorText(mem.reason))
    if (unread.status === 'fulfilled') {
      book.applyChannelSummary(unread.value)
      joined.value = new Set((unread.value ?? []).map((e) => e.channel_id))
      bump()
    } else {
      // Without the summary, trust what the channel records say, else assume membership.
      joined.value = new Set(channels.value.filter((c) => c.is_member !== false).map((c) => c.id))
    }
    for (const m of members.value) {
      if (m.status && !presence.value[m.user_id]) presence.value[m.user_id] = m.status
    }
    setPresence(session.user?.id ?? '', '')
  }

  async function reloadDMs(): Promise<void> {
    const id = currentWorkspaceId.value
    if (!id) return
    try {
      const list = (await GetDMs(token(), id)) ?? []
      if (id === currentWorkspaceId.value) dms.value = list
    } catch (e) {
      console.warn('[chat] DMs:', errorText(e))
    }
  }

  function isJoined(channelId: string): boolean {
    return joined.value.has(channelId)
  }

  function channel(id: string): Channel | undefined {
    return channels.value.find((c) => c.id === id)
  }

  function dm(id: string): DM | undefined {
    return dms.value.find((d) => d.id === id)
  }

  function defaultChannel(): Channel | undefined {
    const mine = channels.value.filter((c) => joined.value.has(c.id) && !c.is_archived)
    return mine.find((c) => c.is_default) ?? mine.find((c) => c.name === 'general') ?? mine[0] ?? channels.value[0]
  }

  async function createWorkspace(name: string, description: string): Promise<Workspace> {
    const w = await CreateWorkspace(token(), name.trim(), description.trim())
    workspaces.value = [...workspaces.value.filter((x) => x.id !== w.id), w]
    return w
  }

  /** Joins by a code or a pasted link; answers the workspace joined. */
  async function joinWorkspace(codeOrLink: string): Promise<Workspace | null> {
    const code = inviteCodeFrom(codeOrLink)
    if (!code) throw new Error('Enter an invite code or link.')
    const r = (await JoinWorkspaceByInvite(token(), code)) ?? {}
    await loadWorkspaces()
    const wid = typeof r.workspace_id === 'string' ? r.workspace_id : ((r.workspace as Workspace | undefined)?.id ?? '')
    return workspaces.value.find((w) => w.id === wid) ?? null
  }

  async function createChannel(name: string, description: string, type: string): Promise<Channel> {
    const wid = currentWorkspaceId.value
    const c = await CreateChannel(token(), wid, channelNameFrom(name), description.trim(), type || 'public')
    channels.value = [...channels.value.filter((x) => x.id !== c.id), c]
    joined.value = new Set([...joined.value, c.id])
    return c
  }

  async function joinChannel(id: string): Promise<void> {
    await JoinChannel(token(), id)
    joined.value = new Set([...joined.value, id])
  }

  async function leaveChannel(id: string): Promise<void> {
    await LeaveChannel(token(), id)
    const next = new Set(joined.value)
    next.delete(id)
    joined.value = next
    book.markRead(id, currentWorkspaceId.value)
    bump()
    // A private channel one has left is no longer visible.
    const c = channel(id)
    if (c && c.type === 'private') channels.value = channels.value.filter((x) => x.id !== id)
  }

  /** Opens (or creates) the DM with these people. */
  async function openDM(userIds: string[]): Promise<DM> {
    const d = await CreateDM(token(), currentWorkspaceId.value, userIds)
    if (!dms.value.some((x) => x.id === d.id)) dms.value = [...dms.value, d]
    else dms.value = dms.value.map((x) => (x.id === d.id ? { ...x, ...d } : x))
    return d
  }

  async function closeDM(id: string): Promise<void> {
    await CloseDM(token(), id)
    dms.value = dms.value.filter((d) => d.id !== id)
    book.markRead(id, currentWorkspaceId.value)
    bump()
  }

  async function loadChannelMembers(id: string): Promise<ChannelMember[]> {
    const list = (await GetChannelMembers(token(), id)) ?? []
    channelMembers.value = { ...channelMembers.value, [id]: list }
    return list
  }

  async function addChannelMember(channelId: string, userId: string): Promise<void> {
    const m = await AddChannelMember(token(), channelId, userId)
    const list = channelMembers.value[channelId] ?? []
    channelMembers.value = { ...channelMembers.value, [channelId]: [...list.filter((x) => x.user_id !== m.user_id), m] }
    const c = channel(channelId)
    if (c) c.member_count = (channelMembers.value[channelId] ?? []).length
  }

  async function removeChannelMember(channelId: string, userId: string): Promise<void> {
    await RemoveChannelMember(token(), channelId, userId)
    const list = (channelMembers.value[channelId] ?? []).filter((x) => x.user_id !== userId)
    channelMembers.value = { ...channelMembers.value, [channelId]: list }
    const c = channel(channelId)
    if (c) c.member_count = list.length
    if (userId === session.user?.id) {
      const next = new Set(joined.value)
      next.delete(channelId)
      joined.value = next
    }
  }

  let readTimers = new Map<string, ReturnType<typeof setTimeout>>()
  /** Clears the channel's count here and on the server (soon, when `soon` is set). */
  function markRead(channelId: string, soon = false): void {
    const had = book.channel(channelId)
    book.markRead(channelId, currentWorkspaceId.value)
    if (had) bump()
    const isMember = joined.value.has(channelId) || dms.value.some((d) => d.id === channelId)
    if (!isMember) return
    clearTimeout(readTimers.get(channelId))
    const send = () => {
      readTimers.delete(channelId)
      MarkChannelRead(token(), channelId).catch((e) => console.warn('[chat] MarkChannelRead:', errorText(e)))
    }
    if (soon) readTimers.set(channelId, setTimeout(send, 1500))
    else send()
  }

  /** A new message counted for the badge and the lists; false when it was counted already. */
  function countUnread(opts: {
    channelId?: string
    workspaceId?: string
    messageId?: string
    open?: boolean
  }): boolean {
    const counted = book.add(opts)
    if (counted) bump()
    return counted
  }

  function setPresence(userId: string, status: string): void {
    if (!userId) return
    if (userId === session.user?.id) status = ownPresence(session.user?.status)
    if (presence.value[userId] !== status) presence.value = { ...presence.value, [userId]: status }
  }
  // A status the user picks shows at once.
  watch(
    () => [session.user?.id, session.user?.status],
    () => setPresence(session.user?.id ?? '', ''),
  )

  /** The lists of the last session, shown until the platform answers. */
  function showCached(s: {
    savedAt: number
    workspaces: unknown[]
    workspaceId: string
    channels: unknown[]
    dms: unknown[]
    joined: string[]
    unread: { channels: Record<string, number>; mentions: Record<string, number>; workspaces: Record<string, number> }
  }): void {
    if (workspacesLoaded.value && workspaces.value.length > 0) return
    workspaces.value = s.workspaces as Workspace[]
    workspacesLoaded.value = true
    currentWorkspaceId.value = s.workspaceId
    channels.value = s.channels as Channel[]
    dms.value = s.dms as DM[]
    joined.value = new Set(s.joined)
    book.channels = new Map(Object.entries(s.unread.channels))
    book.mentions = new Map(Object.entries(s.unread.mentions))
    book.workspaces = new Map(Object.entries(s.unread.workspaces))
    bump()
    cachedAt.value = s.savedAt
  }

  function unreadCounts() {
    return book.snapshot()
  }

  function reset(): void {
    cachedAt.value = 0
    workspaces.value = []
    workspacesLoaded.value = false
    currentWorkspaceId.value = ''
    channels.value = []
    dms.value = []
    members.value = []
    joined.value = new Set()
    presence.value = {}
    channelMembers.value = {}
    for (const t of readTimers.values()) clearTimeout(t)
    readTimers = new Map()
  }

  return {
    workspaces,
    workspacesLoaded,
    workspacesError,
    currentWorkspaceId,
    currentWorkspace,
    channels,
    joined,
    dms,
    members,
    membersById,
    workspaceLoading,
    workspaceError,
    presence,
    channelMembers,
    unreadTick,
    channelUnread,
    channelMentions,
    workspaceUnread,
    loadWorkspaces,
    workspaceBySlug,
    selectWorkspace,
    reloadDMs,
    isJoined,
    channel,
    dm,
    defaultChannel,
    createWorkspace,
    joinWorkspace,
    createChannel,
    joinChannel,
    leaveChannel,
    openDM,
    closeDM,
    loadChannelMembers,
    addChannelMember,
    removeChannelMember,
    markRead,
    countUnread,
    setPresence,
    cachedAt,
    showCached,
    unreadCounts,
    reset,
  }
})
