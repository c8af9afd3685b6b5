import { ApiError, RawReply, badRequest, conflict, notFound, objectBody, str } from '../http.ts'
import type { ApiRouter, Ctx } from '../context.ts'
import type { UserRec } from '../store.ts'
import { hashPassword, randomToken, sha256, verifyPassword } from '../util.ts'
import { joinWorkspace, redeemInvite } from './workspaces.ts'

const EMAIL_RE = /^[^\s@]+@[^\s@]+\.[^\s@]+$/
const MIN_PASSWORD = 8
const RESET_LIFETIME_MS = 3600 * 1000
const PROVIDERS = new Set(['google', 'github', 'microsoft', 'apple'])

function checkPassword(password: string): void {
  if (password.length < MIN_PASSWORD) {
    throw badRequest(`Password must be at least ${MIN_PASSWORD} characters`, 'VALIDATION_ERROR')
  }
}

function createUser(ctx: Ctx, email: string, password: string, displayName: string): UserRec {
  const { app } = ctx
  const e = email.trim().toLowerCase()
  if (!EMAIL_RE.test(e)) throw badRequest('Invalid email address', 'VALIDATION_ERROR')
  checkPassword(password)
  if (app.store.userByEmail(e)) throw conflict('Email already registered')
  const user: UserRec = {
    id: app.store.id(),
    email: e,
    display_name: displayName.trim(),
    full_name: displayName.trim(),
    avatar_url: '',
    status: 'online',
    custom_status: '',
    timezone: 'UTC',
    locale: 'en',
    email_verified: false,
    is_bot: false,
    bot_app_id: null,
    password_hash: hashPassword(password),
    created: app.now(),
  }
  app.store.data.users.push(user)
  app.store.changed()
  return user
}

/**
 * The desktop callback must be the host's own loopback listener: anything else would let a crafted
 * sign-in link send fresh tokens to another site.
 */
export function loopbackRedirect(raw: string | null): URL {
  if (!raw) throw badRequest('desktop_redirect is required', 'VALIDATION_ERROR')
  let url: URL
  try {
    url = new URL(raw)
  } catch {
    throw badRequest('desktop_redirect is not a valid address', 'INVALID_REDIRECT')
  }
  const host = url.hostname
  if (
    url.protocol !== 'http:' ||
    (host !== '127.0.0.1' && host !== 'localhost') ||
    !url.port ||
    url.username ||
    url.password
  ) {
    throw badRequest(
      'desktop_redirect must be http://127.0.0.1:<port>/ or http://localhost:<port>/',
      'INVALID_REDIRECT',
    )
  }
  return url
}

export function registerAuth(r: ApiRouter): void {
  r.add(
    'POST',
    '/auth/login',
    async (ctx) => {
      const body = objectBody(await ctx.json())
      const email = str(body, 'email', { required: true, max: 320 })
      const password = str(body, 'password', { required: true, max: 1024 })
      ctx.app.stats.logins++
      const user = ctx.app.store.userByEmail(email)
      if (!user || !verifyPassword(password, user.password_hash)) {
        throw new ApiError(401, 'INVALID_CREDENTIALS', 'Invalid email or password')
      }
      return ctx.app.authResponse(user)
    },
    false,
  )

  r.add(
    'POST',
    '/auth/register',
    async (ctx) => {
      const body = objectBody(await ctx.json())
      const user = createUser(
        ctx,
        str(body, 'email', { required: true, max: 320 }),
        str(body, 'password', { required: true, max: 1024 }),
        str(body, 'display_name', { required: true, max: 80 }),
      )
      return ctx.app.authResponse(user)
    },
    false,
  )

  r.add(
    'POST',
    '/auth/register-invite',
    async (ctx) => {
      const body = objectBody(await ctx.json())
      const email = str(body, 'email', { required: true, max: 320 })
      const password = str(body, 'password', { required: true, max: 1024 })
      const displayName = str(body, 'display_name', { required: true, max: 80 })
      const code = str(body, 'invite_code', { required: true, max: 200 })
      // Check the invite before creating the account, so a bad code leaves nothing behind.
      const workspaceId = redeemInvite(ctx.app, code, email, true)
      const user = createUser(ctx, email, password, displayName)
      redeemInvite(ctx.app, code, email, false)
      joinWorkspace(ctx.app, workspaceId, user, 'member')
      return ctx.app.authResponse(user)
    },
    false,
  )

  r.add(
    'POST',
    '/auth/refresh',
    async (ctx) => {
      ctx.app.stats.refresh_calls++
      const body = objectBody(await ctx.json())
      return ctx.app.refresh(str(body, 'refresh_token', { required: true, max: 1000 }))
    },
    false,
  )

  r.add('POST', '/auth/logout', (ctx) => {
    ctx.app.endSession(ctx.sessionId)
    return null
  })

  r.add(
    'POST',
    '/auth/forgot-password',
    async (ctx) => {
      const body = objectBody(await ctx.json())
      const email = str(body, 'email', { required: true, max: 320 })
      const user = ctx.app.store.userByEmail(email)
      if (user && !user.is_bot) {
        const token = randomToken(24)
        ctx.app.store.data.reset_tokens[sha256(token)] = {
          user_id: user.id,
          expires_at: Date.now() + RESET_LIFETIME_MS,
        }
        ctx.app.store.data.outbox.push({
          to: user.email,
          subject: 'Reset your password',
          body: `Use this code to choose a new password: ${token}`,
          created: ctx.app.now(),
        })
        ctx.app.store.changed()
      }
      // The same answer whether or not the address is known.
      return { message: 'If that address is registered, a reset code has been sent' }
    },
    false,
  )

  r.add(
    'POST',
    '/auth/reset-password',
    async (ctx) => {
      const body = objectBody(await ctx.json())
      const token = str(body, 'token', { required: true, max: 200 })
      const password = str(body, 'new_password', { required: true, max: 1024 })
      const key = sha256(token)
      const rec = ctx.app.store.data.reset_tokens[key]
      const user = rec && Date.now() < rec.expires_at ? ctx.app.store.user(rec.user_id) : undefined
      if (!user) throw badRequest('Invalid or expired reset token', 'INVALID_TOKEN')
      checkPassword(password)
      delete ctx.app.store.data.reset_tokens[key]
      user.password_hash = hashPassword(password)
      ctx.app.endAllSessions(user.id)
      return { message: 'Password updated' }
    },
    false,
  )

  // The provider sign-in: the simulator has no provider, so it signs the browser in at once as the
  // account named by login_hint (default: the first seeded person) and sends it back to the desktop.
  r.add(
    'GET',
    '/auth/oauth/:provider',
    (ctx) => {
      if (!PROVIDERS.has(ctx.params.provider)) throw notFound('Unknown sign-in provider')
      const target = loopbackRedirect(ctx.query.get('desktop_redirect'))
      const hint = ctx.query.get('login_hint')
      const store = ctx.app.store
      const user = hint ? store.userByEmail(hint) : store.userByEmail(store.data.seeded_accounts[0] ?? '')
      if (!user || user.is_bot) throw notFound('No account for that sign-in')
      const tokens = ctx.app.issueTokens(user)
      target.searchParams.set('access_token', tokens.access_token)
      target.searchParams.set('refresh_token', tokens.refresh_token)
      return new RawReply(302, { Location: target.toString(), 'Cache-Control': 'no-store', 'Content-Length': 0 })
    },
    false,
  )
}
