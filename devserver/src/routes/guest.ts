// Guest access: administrators hand out guest invite links for chosen channels and watch (and block)
// the sessions that came of them; a guest without an account looks at an invite and claims it with a
// screen name, which gives a guest user, a session and a token pair.
import type { App } from '../app.ts'
import type { ApiRouter } from '../context.ts'
import { ApiError, badRequest, int, notFound, objectBody, str } from '../http.ts'
import type { Data, UserRec } from '../store.ts'
import { iso, randomToken } from '../util.ts'
import { abs } from '../views.ts'

export interface GuestInviteRec {
  id: string
  /** Admits whoever holds it; only its holder and the workspace's admins see it. */
  token: string
  workspace_id: string
  channel_ids: string[]
  label: string
  created_by: string
  max_uses: number
  uses: number
  expires_at: string | null
  revoked: boolean
  created: string
}

export interface GuestSessionRec {
  id: string
  invite_id: string
  workspace_id: string
  user_id: string
  /** The login session whose tokens the guest holds. */
  session_id: string
  screen_name: string
  email: string
  blocked: boolean
  blocked_at: string | null
  created: string
}

type GuestData = Data & { guest_invites?: GuestInviteRec[]; guest_sessions?: GuestSessionRec[] }

function invites(app: App): GuestInviteRec[] {
  const d = app.store.data as GuestData
  return (d.guest_invites ??= [])
}

function sessions(app: App): GuestSessionRec[] {
  const d = app.store.data as GuestData
  return (d.guest_sessions ??= [])
}

/** The guest session behind a login session, if it is one. */
export function guestSessionOf(app: App, sessionId: string): GuestSessionRec | undefined {
  return sessions(app).find((s) => s.session_id === sessionId)
}

function inviteView(app: App, i: GuestInviteRec) {
  return {
    ...i,
    url: `${app.store.origin}/guest/${i.token}`,
    channels: i.channel_ids.map((id) => ({ id, name: app.store.channel(id)?.name ?? '' })),
  }
}

function sessionView(app: App, s: GuestSessionRec) {
  return {
    id: s.id,
    invite_id: s.invite_id,
    workspace_id: s.workspace_id,
    user_id: s.user_id,
    screen_name: s.screen_name,
    email: s.email,
    blocked: s.blocked,
    blocked_at: s.blocked_at,
    created: s.created,
  }
}

/** A usable invite for the token, or the error a guest sees. */
function liveInvite(app: App, token: string): GuestInviteRec {
  const i = invites(app).find((x) => x.token === token)
  if (!i || i.revoked || !app.store.workspace(i.workspace_id)) throw notFound('This invite is no longer valid')
  if (i.expires_at && i.expires_at <= app.now()) throw new ApiError(410, 'INVITE_EXPIRED', 'This invite has expired')
  if (i.max_uses > 0 && i.uses >= i.max_uses)
    throw new ApiError(410, 'INVITE_EXPIRED', 'This invite has expired (no uses left)')
  return i
}

function channelIdsOf(app: App, workspaceId: string, body: Record<string, unknown>): string[] {
  const raw = body.channel_ids
  if (raw !== undefined && raw !== null && (!Array.isArray(raw) || raw.some((x) => typeof x !== 'string')))
    throw badRequest('channel_ids must be a list of channel ids', 'VALIDATION_ERROR')
  const ids = [...new Set((raw as string[] | null | undefined) ?? [])]
  if (ids.length === 0) throw badRequest('Choose at least one channel for the guest', 'VALIDATION_ERROR')
  for (const id of ids) {
    const ch = app.store.channel(id)
    if (!ch || ch.workspace_id !== workspaceId || ch.type === 'dm' || ch.is_archived)
      throw badRequest('channel_ids names a channel this workspace does not have', 'VALIDATION_ERROR')
  }
  return ids
}

export function registerGuest(r: ApiRouter): void {
  r.add('POST', '/workspaces/:id/guests/invites/', async (ctx) => {
    const { ws } = ctx.app.requireWorkspaceAdmin(ctx.params.id, ctx.user)
    const body = objectBody((await ctx.json()) ?? {})
    const channelIds = channelIdsOf(ctx.app, ws.id, body)
    const maxUses = int(body, 'max_uses', 0)
    const days = int(body, 'expires_in_days', 7)
    if (maxUses < 0 || maxUses > 10000) throw badRequest('max_uses must be between 0 and 10000', 'VALIDATION_ERROR')
    if (days < 0 || days > 365) throw badRequest('expires_in_days must be between 0 and 365', 'VALIDATION_ERROR')
    const invite: GuestInviteRec = {
      id: ctx.app.store.id(),
      token: randomToken(24),
      workspace_id: ws.id,
      channel_ids: channelIds,
      label: str(body, 'label', { max: 120 }),
      created_by: ctx.user.id,
      max_uses: maxUses,
      uses: 0,
      expires_at: days > 0 ? iso(Date.now() + days * 86400_000) : null,
      revoked: false,
      created: ctx.app.now(),
    }
    invites(ctx.app).push(invite)
    ctx.app.store.changed()
    return inviteView(ctx.app, invite)
  })

  r.add('GET', '/workspaces/:id/guests/invites/', (ctx) => {
    const { ws } = ctx.app.requireWorkspaceAdmin(ctx.params.id, ctx.user)
    return invites(ctx.app)
      .filter((i) => i.workspace_id === ws.id && !i.revoked)
      .map((i) => inviteView(ctx.app, i))
  })

  r.add('DELETE', '/workspaces/:id/guests/invites/:inviteId/', (ctx) => {
    const { ws } = ctx.app.requireWorkspaceAdmin(ctx.params.id, ctx.user)
    const i = invites(ctx.app).find((x) => x.workspace_id === ws.id && x.id === ctx.params.inviteId && !x.revoked)
    if (!i) throw notFound('Guest invite not found')
    i.revoked = true
    ctx.app.store.changed()
    return null
  })

  r.add('GET', '/workspaces/:id/guests/sessions/', (ctx) => {
    const { ws } = ctx.app.requireWorkspaceAdmin(ctx.params.id, ctx.user)
    return sessions(ctx.app)
      .filter((s) => s.workspace_id === ws.id)
      .map((s) => sessionView(ctx.app, s))
  })

  r.add('POST', '/workspaces/:id/guests/sessions/:sessionId/block/', (ctx) => {
    const { ws } = ctx.app.requireWorkspaceAdmin(ctx.params.id, ctx.user)
    const s = sessions(ctx.app).find((x) => x.workspace_id === ws.id && x.id === ctx.params.sessionId)
    if (!s) throw notFound('Guest session not found')
    if (!s.blocked) {
      s.blocked = true
      s.blocked_at = ctx.app.now()
      const login = ctx.app.store.data.sessions.find((x) => x.id === s.session_id)
      if (login) login.blocked = true
      ctx.app.endSession(s.session_id)
      ctx.app.realtime.disconnectUser(s.user_id)
    }
    return sessionView(ctx.app, s)
  })

  // The guest's side: no account, so no token.
  r.add(
    'GET',
    '/guests/invites/:token/',
    (ctx) => {
      const i = liveInvite(ctx.app, ctx.params.token)
      const ws = ctx.app.store.workspace(i.workspace_id)!
      const by = ctx.app.store.user(i.created_by)
      return {
        workspace_id: ws.id,
        workspace_name: ws.name,
        workspace_icon_url: abs(ctx.app.store, ws.icon_url),
        invited_by: by?.display_name ?? '',
        label: i.label,
        expires_at: i.expires_at,
        channels: i.channel_ids.map((id) => ({ id, name: ctx.app.store.channel(id)?.name ?? '' })),
      }
    },
    false,
  )

  r.add(
    'POST',
    '/guests/invites/:token/claim/',
    async (ctx) => {
      const body = objectBody(await ctx.json())
      const invite = liveInvite(ctx.app, ctx.params.token)
      const screenName = str(body, 'screen_name', { required: true, max: 80 }).trim()
      const email = str(body, 'email', { max: 320 }).trim().toLowerCase()
      if (email && !/^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(email))
        throw badRequest('Invalid email address', 'VALIDATION_ERROR')
      const app = ctx.app
      const now = app.now()
      const id = app.store.id()
      // A guest is a user of its own, never one that can sign in: the given address stays with the session.
      const user: UserRec = {
        id,
        email: `guest-${id}@guests.invalid`,
        display_name: screenName,
        full_name: screenName,
        avatar_url: '',
        status: 'online',
        custom_status: '',
        timezone: 'UTC',
        locale: 'en',
        email_verified: false,
        is_bot: false,
        bot_app_id: null,
        password_hash: null,
        created: now,
      }
      app.store.data.users.push(user)
      app.store.data.workspace_members.push({
        workspace_id: invite.workspace_id,
        user_id: user.id,
        role: 'guest',
        joined_at: now,
      })
      for (const chId of invite.channel_ids) {
        const ch = app.store.channel(chId)
        if (ch) app.addChannelMember(ch, user.id)
      }
      invite.uses++
      const auth = app.authResponse(user)
      const loginSession = app.store.data.sessions[app.store.data.sessions.length - 1]
      const session: GuestSessionRec = {
        id: app.store.id(),
        invite_id: invite.id,
        workspace_id: invite.workspace_id,
        user_id: user.id,
        session_id: loginSession.id,
        screen_name: screenName,
        email,
        blocked: false,
        blocked_at: null,
        created: now,
      }
      sessions(app).push(session)
      app.store.changed()
      return {
        ...auth.tokens,
        user: auth.user,
        workspace_id: invite.workspace_id,
        channel_ids: invite.channel_ids,
        session_id: session.id,
      }
    },
    false,
  )
}
