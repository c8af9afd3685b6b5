// Invitation codes and guest tokens: taking them out of what a user pastes, remembering a code across
// sign-in or registration, and the links and labels the administration screens show.
import { KEYS, type KeyValueStore } from '../storage'
import { safeRedirect } from '../redirect'

// Codes the platform hands out are URL-safe; anything else is a typo or a pasted fragment.
const CODE = /^[A-Za-z0-9._~-]{3,200}$/

function decode(s: string): string {
  try {
    return decodeURIComponent(s)
  } catch {
    return s
  }
}

/**
 * The code in a pasted link ("…/invite/CODE", "…?code=CODE", "…?invite=CODE") or a bare code;
 * `kind` "guest" reads "…/guest/TOKEN" instead. The empty text when there is no usable code.
 */
export function parseInviteCode(input: unknown, kind: 'invite' | 'guest' = 'invite'): string {
  if (typeof input !== 'string') return ''
  const t = input.trim()
  if (!t) return ''
  const seg = kind === 'guest' ? 'guest' : '(?:invite|workspace-admin-invite)'
  const m = new RegExp(`/${seg}/([^/?#\\s]+)`, 'i').exec(t)
  let code = m ? decode(m[1]!) : ''
  if (!code && /^[a-z][a-z0-9+.-]*:\/\//i.test(t)) {
    try {
      const u = new URL(t)
      code = u.searchParams.get('code') ?? u.searchParams.get('invite') ?? u.searchParams.get('token') ?? ''
    } catch {
      code = ''
    }
  } else if (!code && !t.includes('/')) {
    code = t
  }
  return CODE.test(code) ? code : ''
}

/** Where a signed-out visitor of an invitation goes: the code waits in storage, the sign-in comes back here. */
export function rememberPendingInvite(store: KeyValueStore, code: string): void {
  const c = parseInviteCode(code)
  if (c) store.setItem(KEYS.pendingInviteCode, c)
}

export function pendingInvite(store: KeyValueStore): string {
  return parseInviteCode(store.getItem(KEYS.pendingInviteCode) ?? '')
}

export function clearPendingInvite(store: KeyValueStore, code?: string): void {
  if (code === undefined || store.getItem(KEYS.pendingInviteCode) === code) store.removeItem(KEYS.pendingInviteCode)
}

/** The accept page of a code. */
export function invitePath(code: string): string {
  return `/invite/${encodeURIComponent(code)}`
}

/**
 * Where a finished sign-in goes: an explicit redirect wins; without one, a waiting invitation is
 * opened so the user can accept it; otherwise the stored target or "/".
 */
export function afterSignIn(redirect: unknown, store: KeyValueStore, stored: string | null = null): string {
  const explicit = Array.isArray(redirect) ? redirect[0] : redirect
  if (typeof explicit === 'string' && explicit !== '') return safeRedirect(explicit)
  const code = pendingInvite(store)
  if (code) return invitePath(code)
  return safeRedirect(stored)
}

/** The sign-in and registration routes of a signed-out visitor of `path`, with the code to carry. */
export function signInRoutes(path: string, code: string) {
  return {
    signIn: { path: '/login', query: { redirect: path } },
    register: { path: '/register', query: { redirect: path, invite: code } },
  }
}

/** The text a failed acceptance shows. */
export function acceptError(message: string): string {
  if (/expired/i.test(message)) return 'This invite has expired.'
  if (/not found|no longer valid/i.test(message)) return 'This invite is no longer valid.'
  return message || 'Could not accept the invite.'
}

export function inviteLink(origin: string, code: string): string {
  return `${origin}${invitePath(code)}`
}

export function guestLink(origin: string, token: string): string {
  return `${origin}/guest/${encodeURIComponent(token)}`
}

/** "3 of 10 uses", "2 uses" (no limit). */
export function usesLabel(uses: unknown, max: unknown): string {
  const u = typeof uses === 'number' ? uses : 0
  const m = typeof max === 'number' ? max : 0
  const noun = (n: number) => (n === 1 ? 'use' : 'uses')
  return m > 0 ? `${u} of ${m} ${noun(m)}` : `${u} ${noun(u)}`
}

/** "never expires", "expired", "expires in 3 days", "expires in 5 hours". */
export function expiryLabel(expiresAt: unknown, now = Date.now()): string {
  if (typeof expiresAt !== 'string' || !expiresAt) return 'never expires'
  const t = Date.parse(expiresAt)
  if (Number.isNaN(t)) return 'never expires'
  const left = t - now
  if (left <= 0) return 'expired'
  const hours = Math.ceil(left / 3600_000)
  if (hours < 48) return `expires in ${hours} hour${hours === 1 ? '' : 's'}`
  const days = Math.round(left / 86400_000)
  return `expires in ${days} days`
}

/** Where a finished registration goes: one made with an invitation has joined already, so not back to its page. */
export function afterRegistration(redirect: unknown, usedCode: string): string {
  const target = safeRedirect(redirect)
  if (usedCode && /^\/(invite\/|workspace-admin-invite(\?|$))/.test(target)) return '/'
  return target
}
