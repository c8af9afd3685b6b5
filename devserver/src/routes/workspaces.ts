import type { App } from '../app.ts'
import type { ApiRouter, Ctx } from '../context.ts'
import { ApiError, badRequest, conflict, forbidden, int, notFound, objectBody, str } from '../http.ts'
import type { ChannelRec, UserRec, WorkspaceMemberRec, WorkspaceRec } from '../store.ts'
import { iso, slugify } from '../util.ts'
import { abs, workspaceView } from '../views.ts'
import { readImageUpload } from './uploads.ts'

const ROLES = new Set(['admin', 'member', 'guest'])

export function memberView(app: App, m: WorkspaceMemberRec) {
  const u = app.store.user(m.user_id)
  return {
    id: m.user_id,
    user_id: m.user_id,
    workspace_id: m.workspace_id,
    role: m.role,
    joined_at: m.joined_at,
    email: u?.email ?? '',
    display_name: u?.display_name ?? '',
    full_name: u?.full_name ?? '',
    avatar_url: abs(app.store, u?.avatar_url ?? ''),
    status: u?.status ?? '',
    custom_status: u?.custom_status ?? '',
    is_bot: u?.is_bot ?? false,
  }
}

function uniqueSlug(app: App, name: string): string {
  const base = slugify(name)
  let slug = base
  for (let i = 2; app.store.data.workspaces.some((w) => w.slug === slug); i++) slug = `${base}-${i}`
  return slug
}

export function createChannel(
  app: App,
  ws: WorkspaceRec,
  creator: UserRec,
  fields: { name: string; description?: string; type: string; is_default?: boolean; topic?: string },
): ChannelRec {
  const ch: ChannelRec = {
    id: app.store.id(),
    workspace_id: ws.id,
    name: fields.name,
    slug: fields.type === 'dm' ? fields.name : slugify(fields.name),
    description: fields.description ?? '',
    topic: fields.topic ?? '',
    type: fields.type,
    is_default: fields.is_default ?? false,
    is_archived: false,
    resources_enabled: false,
    is_meeting: false,
    created_by: creator.id,
    created: app.now(),
  }
  app.store.data.channels.push(ch)
  app.addChannelMember(ch, creator.id)
  app.store.changed()
  return ch
}

export function createWorkspace(app: App, owner: UserRec, name: string, description: string): WorkspaceRec {
  const ws: WorkspaceRec = {
    id: app.store.id(),
    name,
    slug: uniqueSlug(app, name),
    description,
    icon_url: '',
    owner: owner.id,
    created: app.now(),
  }
  app.store.data.workspaces.push(ws)
  app.store.data.workspace_members.push({
    workspace_id: ws.id,
    user_id: owner.id,
    role: 'owner',
    joined_at: ws.created,
  })
  createChannel(app, ws, owner, {
    name: 'general',
    description: 'Everyone in the workspace',
    type: 'public',
    is_default: true,
  })
  return ws
}

/** Adds a person to a workspace and its default channels. */
export function joinWorkspace(app: App, workspaceId: string, user: UserRec, role: string): void {
  if (app.store.membership(workspaceId, user.id)) return
  app.store.data.workspace_members.push({ workspace_id: workspaceId, user_id: user.id, role, joined_at: app.now() })
  for (const ch of app.store.data.channels) {
    if (ch.workspace_id === workspaceId && ch.is_default) app.addChannelMember(ch, user.id)
  }
  app.store.changed()
}

/**
 * Checks a link-invite code or an e-mail invitation code and, unless `dryRun`, uses it up.
 * Returns the workspace it leads to.
 */
export function redeemInvite(app: App, code: string, email: string | null, dryRun: boolean): string {
  const link = app.store.data.invites.find((i) => i.code === code)
  if (link) {
    if (!app.store.workspace(link.workspace_id)) throw notFound('Invite not found')
    if (link.expires_at && link.expires_at <= app.now()) throw new ApiError(410, 'INVITE_EXPIRED', 'Invite has expired')
    if (link.max_uses > 0 && link.uses >= link.max_uses)
      throw new ApiError(410, 'INVITE_EXPIRED', 'Invite has expired (no uses left)')
    if (!dryRun) link.uses++
    return link.workspace_id
  }
  const mail = app.store.data.email_invites.find((i) => i.code === code && i.status === 'pending')
  if (mail && app.store.workspace(mail.workspace_id)) {
    if (email !== null && mail.email !== email.trim().toLowerCase())
      throw forbidden('This invite was sent to another address')
    if (!dryRun) mail.status = 'accepted'
    return mail.workspace_id
  }
  throw notFound('Invite not found')
}

function inviteView(app: App, i: App['store']['data']['invites'][number]) {
  return { ...i, url: `${app.store.origin}/invite/${i.code}` }
}

export function registerWorkspaces(r: ApiRouter): void {
  r.add('GET', '/workspaces/', (ctx) => {
    const mine = new Set(
      ctx.app.store.data.workspace_members.filter((m) => m.user_id === ctx.user.id).map((m) => m.workspace_id),
    )
    return {
      workspaces: ctx.app.store.data.workspaces
        .filter((w) => mine.has(w.id))
        .map((w) => workspaceView(ctx.app.store, w, ctx.user.id)),
    }
  })

  r.add('POST', '/workspaces/', async (ctx) => {
    const body = objectBody(await ctx.json())
    const name = str(body, 'name', { required: true, max: 80 }).trim()
    const ws = createWorkspace(ctx.app, ctx.user, name, str(body, 'description', { max: 500 }))
    return workspaceView(ctx.app.store, ws, ctx.user.id)
  })

  r.add('PUT', '/workspaces/:id/', async (ctx) => {
    const { ws } = ctx.app.requireWorkspaceAdmin(ctx.params.id, ctx.user)
    const body = objectBody(await ctx.json())
    if (body.name !== undefined) ws.name = str(body, 'name', { required: true, max: 80 }).trim()
    if (body.description !== undefined) ws.description = str(body, 'description', { max: 500 })
    ctx.app.store.changed()
    return workspaceView(ctx.app.store, ws, ctx.user.id)
  })

  r.add('DELETE', '/workspaces/:id/', (ctx) => {
    const { ws } = ctx.app.requireWorkspace(ctx.params.id, ctx.user)
    if (ws.owner !== ctx.user.id) throw forbidden('Only the owner can delete the workspace')
    const d = ctx.app.store.data
    for (const ch of d.channels.filter((c) => c.workspace_id === ws.id)) ctx.app.store.dropChannel(ch.id)
    d.workspace_members = d.workspace_members.filter((m) => m.workspace_id !== ws.id)
    d.invites = d.invites.filter((i) => i.workspace_id !== ws.id)
    d.email_invites = d.email_invites.filter((i) => i.workspace_id !== ws.id)
    d.workspaces = d.workspaces.filter((w) => w.id !== ws.id)
    ctx.app.dropUpload(ws.icon_url)
    ctx.app.store.changed()
    return null
  })

  r.add('POST', '/workspaces/:id/leave', (ctx) => {
    const { ws } = ctx.app.requireWorkspace(ctx.params.id, ctx.user)
    if (ws.owner === ctx.user.id) throw badRequest('The owner cannot leave the workspace')
    removeMember(ctx.app, ws, ctx.user.id)
    return null
  })

  r.add('PUT', '/workspaces/:id/icon', async (ctx) => {
    const { ws } = ctx.app.requireWorkspaceAdmin(ctx.params.id, ctx.user)
    const file = await readImageUpload(ctx, 'icon')
    ctx.app.dropUpload(ws.icon_url)
    ws.icon_url = ctx.app.saveUpload(file.name, file.mime, file.data)
    return workspaceView(ctx.app.store, ws, ctx.user.id)
  })

  r.add('DELETE', '/workspaces/:id/icon', (ctx) => {
    const { ws } = ctx.app.requireWorkspaceAdmin(ctx.params.id, ctx.user)
    ctx.app.dropUpload(ws.icon_url)
    ws.icon_url = ''
    ctx.app.store.changed()
    return workspaceView(ctx.app.store, ws, ctx.user.id)
  })

  r.add('GET', '/workspaces/:id/members', (ctx) => {
    ctx.app.requireWorkspace(ctx.params.id, ctx.user)
    return { members: ctx.app.store.workspaceMembers(ctx.params.id).map((m) => memberView(ctx.app, m)) }
  })

  r.add('PUT', '/workspaces/:id/members/:userId/', async (ctx) => {
    const { ws } = ctx.app.requireWorkspaceAdmin(ctx.params.id, ctx.user)
    const body = objectBody(await ctx.json())
    const role = str(body, 'role', { required: true, max: 20 })
    if (!ROLES.has(role)) throw badRequest('role must be one of admin, member, guest', 'VALIDATION_ERROR')
    const member = ctx.app.store.membership(ws.id, ctx.params.userId)
    if (!member) throw notFound('Member not found')
    if (member.user_id === ws.owner) throw forbidden("The owner's role cannot be changed")
    member.role = role
    ctx.app.store.changed()
    return memberView(ctx.app, member)
  })

  r.add('DELETE', '/workspaces/:id/members/:userId/', (ctx) => {
    const { ws } = ctx.app.requireWorkspaceAdmin(ctx.params.id, ctx.user)
    if (!ctx.app.store.membership(ws.id, ctx.params.userId)) throw notFound('Member not found')
    if (ctx.params.userId === ws.owner) throw forbidden('The owner cannot be removed')
    removeMember(ctx.app, ws, ctx.params.userId)
    return null
  })

  // Link invites.
  r.add('POST', '/workspaces/:id/invite', async (ctx) => {
    const { ws } = ctx.app.requireWorkspaceAdmin(ctx.params.id, ctx.user)
    const body = objectBody(await ctx.json())
    const maxUses = int(body, 'max_uses', 0)
    const days = int(body, 'expires_in_days', 7)
    if (maxUses < 0 || maxUses > 10000) throw badRequest('max_uses must be between 0 and 10000', 'VALIDATION_ERROR')
    if (days < 0 || days > 365) throw badRequest('expires_in_days must be between 0 and 365', 'VALIDATION_ERROR')
    const invite = {
      code: ctx.app.store.rng.code(12),
      workspace_id: ws.id,
      created_by: ctx.user.id,
      max_uses: maxUses,
      uses: 0,
      expires_at: days > 0 ? iso(Date.now() + days * 86400_000) : null,
      created: ctx.app.now(),
    }
    ctx.app.store.data.invites.push(invite)
    ctx.app.store.changed()
    return inviteView(ctx.app, invite)
  })

  r.add('GET', '/workspaces/:id/invites', (ctx) => {
    const { ws } = ctx.app.requireWorkspaceAdmin(ctx.params.id, ctx.user)
    return {
      invites: ctx.app.store.data.invites.filter((i) => i.workspace_id === ws.id).map((i) => inviteView(ctx.app, i)),
    }
  })

  r.add('DELETE', '/workspaces/:id/invites/:code/', (ctx) => {
    const { ws } = ctx.app.requireWorkspaceAdmin(ctx.params.id, ctx.user)
    const d = ctx.app.store.data
    const before = d.invites.length
    d.invites = d.invites.filter((i) => !(i.workspace_id === ws.id && i.code === ctx.params.code))
    if (d.invites.length === before) throw notFound('Invite not found')
    ctx.app.store.changed()
    return null
  })

  // E-mail invitations.
  r.add('POST', '/workspaces/:id/invite-email', async (ctx) => {
    const { ws } = ctx.app.requireWorkspaceAdmin(ctx.params.id, ctx.user)
    const body = objectBody(await ctx.json())
    const email = str(body, 'email', { required: true, max: 320 }).trim().toLowerCase()
    if (!/^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(email)) throw badRequest('Invalid email address', 'VALIDATION_ERROR')
    const message = str(body, 'message', { max: 2000 })
    const existing = ctx.app.store.userByEmail(email)
    if (existing && ctx.app.store.membership(ws.id, existing.id)) throw conflict('That person is already a member')
    const invite = {
      id: ctx.app.store.id(),
      workspace_id: ws.id,
      email,
      message,
      invited_by: ctx.user.id,
      status: 'pending',
      code: ctx.app.store.rng.code(16),
      created: ctx.app.now(),
    }
    ctx.app.store.data.email_invites.push(invite)
    ctx.app.store.data.outbox.push({
      to: email,
      subject: `${ctx.user.display_name} invited you to ${ws.name}`,
      body: `${message ? message + '\n\n' : ''}Join with the invite code ${invite.code}`,
      created: invite.created,
    })
    ctx.app.store.changed()
    // Someone who already has an account hears of it at once; their page reloads its workspaces.
    if (existing)
      ctx.app.realtime.toUser(existing.id, 'workspace.invite', {
        data: { workspace_id: ws.id, workspace_name: ws.name, invited_by: ctx.user.display_name },
      })
    const { code: _code, ...shown } = invite
    return shown
  })

  r.add('GET', '/workspaces/:id/email-invites', (ctx) => {
    const { ws } = ctx.app.requireWorkspaceAdmin(ctx.params.id, ctx.user)
    return {
      invites: ctx.app.store.data.email_invites
        .filter((i) => i.workspace_id === ws.id && i.status === 'pending')
        .map(({ code: _code, ...shown }) => shown),
    }
  })

  r.add('DELETE', '/workspaces/:id/email-invites/:inviteId/', (ctx) => {
    const { ws } = ctx.app.requireWorkspaceAdmin(ctx.params.id, ctx.user)
    const invite = ctx.app.store.data.email_invites.find(
      (i) => i.workspace_id === ws.id && i.id === ctx.params.inviteId,
    )
    if (!invite || invite.status !== 'pending') throw notFound('Invite not found')
    invite.status = 'revoked'
    ctx.app.store.changed()
    return null
  })

  r.add('POST', '/invites/:code/accept', (ctx: Ctx) => {
    // A member following the link again (say, after registering with it) is told so, not refused as
    // if the code were used up.
    const link = ctx.app.store.data.invites.find((i) => i.code === ctx.params.code)
    const member = link ? ctx.app.store.membership(link.workspace_id, ctx.user.id) : undefined
    const workspaceId = member ? member.workspace_id : redeemInvite(ctx.app, ctx.params.code, ctx.user.email, true)
    const already = !!ctx.app.store.membership(workspaceId, ctx.user.id)
    if (!already) {
      redeemInvite(ctx.app, ctx.params.code, ctx.user.email, false)
      joinWorkspace(ctx.app, workspaceId, ctx.user, 'member')
    }
    const ws = ctx.app.store.workspace(workspaceId)!
    return { workspace_id: ws.id, already_member: already, workspace: workspaceView(ctx.app.store, ws, ctx.user.id) }
  })
}

function removeMember(app: App, ws: WorkspaceRec, userId: string): void {
  const d = app.store.data
  d.workspace_members = d.workspace_members.filter((m) => !(m.workspace_id === ws.id && m.user_id === userId))
  const channelIds = new Set(d.channels.filter((c) => c.workspace_id === ws.id && c.type !== 'dm').map((c) => c.id))
  d.channel_members = d.channel_members.filter((m) => !(m.user_id === userId && channelIds.has(m.channel_id)))
  app.store.changed()
}
