// The JSON shapes the server answers with. Keys follow the client's records; a few extra members
// (role, is_bot, member lists) ride along where the client reads replies raw.
import type { ChannelMemberRec, ChannelRec, MessageRec, Store, UserRec, WorkspaceRec } from './store.ts'

/** Files and generated pictures are stored by path; answers carry full addresses of this server. */
export function abs(store: Store, url: string): string {
  return url.startsWith('/') ? store.origin + url : url
}

export function userView(u: UserRec, store: Store) {
  return {
    id: u.id,
    email: u.email,
    display_name: u.display_name,
    full_name: u.full_name,
    avatar_url: abs(store, u.avatar_url),
    status: u.status,
    custom_status: u.custom_status,
    timezone: u.timezone,
    locale: u.locale,
    email_verified: u.email_verified,
    is_bot: u.is_bot,
  }
}

export function workspaceView(store: Store, w: WorkspaceRec, viewerId?: string) {
  const members = store.workspaceMembers(w.id)
  return {
    id: w.id,
    name: w.name,
    slug: w.slug,
    description: w.description,
    icon_url: abs(store, w.icon_url),
    owner: w.owner,
    created: w.created,
    member_count: members.length,
    role: viewerId ? (members.find((m) => m.user_id === viewerId)?.role ?? null) : null,
  }
}

export function channelView(store: Store, c: ChannelRec, viewerId?: string) {
  const members = store.channelMembers(c.id)
  const ws = store.workspace(c.workspace_id)
  return {
    id: c.id,
    workspace_id: c.workspace_id,
    workspace: ws?.slug ?? '',
    name: c.name,
    slug: c.slug,
    description: c.description,
    topic: c.topic,
    type: c.type,
    is_default: c.is_default,
    is_archived: c.is_archived,
    resources_enabled: c.resources_enabled,
    is_meeting: c.is_meeting,
    member_count: members.length,
    created_by: c.created_by,
    created: c.created,
    is_member: viewerId ? members.some((m) => m.user_id === viewerId) : false,
  }
}

export function channelMemberView(store: Store, m: ChannelMemberRec) {
  const u = store.user(m.user_id)
  return {
    id: m.id,
    user_id: m.user_id,
    email: u?.email ?? '',
    display_name: u?.display_name ?? '',
    avatar_url: abs(store, u?.avatar_url ?? ''),
    joined_at: m.joined_at,
    last_read_at: m.last_read_at,
    is_muted: m.is_muted,
    notify_settings: m.notify_settings,
    is_bot: u?.is_bot ?? false,
    status: u?.status ?? '',
  }
}

export function messageView(store: Store, m: MessageRec) {
  const u = store.user(m.user_id)
  return {
    id: m.id,
    channel_id: m.channel_id,
    user_id: m.user_id,
    content: m.is_deleted ? '' : m.content,
    type: m.type,
    created: m.created,
    modified: m.modified,
    edited_at: m.edited_at,
    edited_by: m.edited_by,
    parent_id: m.parent_id,
    is_deleted: m.is_deleted,
    encrypted: m.encrypted,
    key_version: m.key_version,
    reply_count: m.reply_count,
    latest_reply_at: m.latest_reply_at,
    bot_app_id: m.bot_app_id,
    ...(u ? { user: userView(u, store) } : {}),
    reactions: m.reactions,
    files: m.files,
    link_previews: m.link_previews,
    metadata: m.metadata,
    agent_working: m.agent_working,
    agent_steps: m.agent_steps,
    ...(m.agent_workers ? { agent_workers: m.agent_workers } : {}),
    ...(m.preview ? { preview: m.preview } : {}),
  }
}

/** A direct-message conversation as the DM list shows it. */
export function dmView(store: Store, c: ChannelRec) {
  const members = store.channelMembers(c.id).map((m) => {
    const u = store.user(m.user_id)
    return {
      user_id: m.user_id,
      is_bot: u?.is_bot ?? false,
      display_name: u?.display_name ?? '',
      email: u?.email ?? '',
      avatar_url: abs(store, u?.avatar_url ?? ''),
      status: u?.status ?? '',
    }
  })
  const msgs = store.channelMessages(c.id)
  const last = msgs.length ? msgs[msgs.length - 1] : null
  return {
    id: c.id,
    workspace_id: c.workspace_id,
    type: c.type,
    name: c.name,
    is_group: members.length > 2,
    members,
    created: c.created,
    last_message_at: last?.created ?? null,
  }
}
