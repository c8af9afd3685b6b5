// The user's identifier inside the access token (a JSON Web Token): `user_id`, else `sub`.

function base64UrlDecode(s: string): string {
  let b = s.replace(/-/g, '+').replace(/_/g, '/')
  while (b.length % 4) b += '='
  const bin = atob(b)
  const bytes = Uint8Array.from(bin, (c) => c.charCodeAt(0))
  return new TextDecoder('utf-8', { fatal: true }).decode(bytes)
}

export function userIdFromToken(token: string | null | undefined): string | null {
  if (!token) return null
  const parts = token.split('.')
  if (parts.length < 2 || !parts[1]) return null
  let claims: unknown
  try {
    claims = JSON.parse(base64UrlDecode(parts[1]))
  } catch {
    return null
  }
  if (!claims || typeof claims !== 'object') return null
  const c = claims as Record<string, unknown>
  for (const v of [c.user_id, c.sub]) {
    if (typeof v === 'string' && v !== '') return v
    if (typeof v === 'number' && Number.isFinite(v)) return String(v)
  }
  return null
}
