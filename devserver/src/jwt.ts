import { createHmac, timingSafeEqual } from 'node:crypto'

export interface AccessClaims {
  user_id: string
  sub: string
  sid: string
  iat: number
  exp: number
  typ: 'access'
}

export type VerifyResult = { ok: true; claims: AccessClaims } | { ok: false; reason: 'invalid' | 'expired' }

const HEADER = Buffer.from(JSON.stringify({ alg: 'HS256', typ: 'JWT' })).toString('base64url')

function sign(input: string, secret: string): string {
  return createHmac('sha256', secret).update(input).digest('base64url')
}

export function signAccessToken(
  userId: string,
  sessionId: string,
  ttlSeconds: number,
  secret: string,
  nowMs = Date.now(),
): string {
  const iat = Math.floor(nowMs / 1000)
  // Rounded up, so a token lives at least its whole lifetime (a one-second token is not dead at once).
  const exp = Math.ceil(nowMs / 1000) + ttlSeconds
  const claims: AccessClaims = { user_id: userId, sub: userId, sid: sessionId, iat, exp, typ: 'access' }
  const body = Buffer.from(JSON.stringify(claims)).toString('base64url')
  return `${HEADER}.${body}.${sign(`${HEADER}.${body}`, secret)}`
}

export function verifyAccessToken(token: string, secret: string, nowMs = Date.now()): VerifyResult {
  const parts = token.split('.')
  if (parts.length !== 3) return { ok: false, reason: 'invalid' }
  const [header, body, signature] = parts
  const want = Buffer.from(sign(`${header}.${body}`, secret))
  const got = Buffer.from(signature)
  if (want.length !== got.length || !timingSafeEqual(want, got)) return { ok: false, reason: 'invalid' }
  let claims: AccessClaims
  try {
    const head = JSON.parse(Buffer.from(header, 'base64url').toString('utf8'))
    if (head?.alg !== 'HS256') return { ok: false, reason: 'invalid' }
    claims = JSON.parse(Buffer.from(body, 'base64url').toString('utf8'))
  } catch {
    return { ok: false, reason: 'invalid' }
  }
  if (
    typeof claims !== 'object' ||
    claims === null ||
    claims.typ !== 'access' ||
    typeof claims.user_id !== 'string' ||
    typeof claims.sid !== 'string' ||
    typeof claims.exp !== 'number'
  ) {
    return { ok: false, reason: 'invalid' }
  }
  if (nowMs / 1000 >= claims.exp) return { ok: false, reason: 'expired' }
  return { ok: true, claims }
}
