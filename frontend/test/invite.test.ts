import { describe, expect, it } from 'vitest'
import {
  acceptError,
  afterRegistration,
  afterSignIn,
  clearPendingInvite,
  expiryLabel,
  parseInviteCode,
  pendingInvite,
  rememberPendingInvite,
  usesLabel,
} from '../src/lib/invite/code'
import { KEYS, type KeyValueStore } from '../src/lib/storage'

function memStore(init: Record<string, string> = {}): KeyValueStore & { map: Map<string, string> } {
  const map = new Map(Object.entries(init))
  return {
    map,
    getItem: (k) => map.get(k) ?? null,
    setItem: (k, v) => void map.set(k, v),
    removeItem: (k) => void map.delete(k),
  }
}

describe('parseInviteCode', () => {
  it.each([
    ['AbC123xyz', 'AbC123xyz'],
    ['  AbC123xyz\n', 'AbC123xyz'],
    ['http://127.0.0.1:5173/invite/AbC123xyz', 'AbC123xyz'],
    ['https://zavik.example/invite/AbC123xyz?utm=1#x', 'AbC123xyz'],
    ['zavik://app/invite/Ab%2DC', 'Ab-C'],
    ['https://zavik.example/join?code=Q7w-_.~', 'Q7w-_.~'],
    ['https://zavik.example/workspace-admin-invite?invite=ADM1N', 'ADM1N'],
    ['/invite/Short1', 'Short1'],
    ['', ''],
    ['ab', ''],
    ['two words', ''],
    ['https://zavik.example/invite/', ''],
    ['<script>', ''],
    ['https://zavik.example/somewhere/else', ''],
  ])('%j → %j', (input, want) => {
    expect(parseInviteCode(input)).toBe(want)
  })

  it('reads guest tokens from guest links only in guest mode', () => {
    const link = 'http://127.0.0.1:9/guest/TOKEN_0123456789abcdef'
    expect(parseInviteCode(link, 'guest')).toBe('TOKEN_0123456789abcdef')
    expect(parseInviteCode(link)).toBe('')
    expect(parseInviteCode(42)).toBe('')
  })
})

describe('a pending invitation across sign-in and registration', () => {
  it('is remembered by a signed-out visit and opened after a sign-in without its own target', () => {
    const s = memStore()
    rememberPendingInvite(s, 'https://x.example/invite/CODE123')
    expect(s.map.get(KEYS.pendingInviteCode)).toBe('CODE123')
    expect(afterSignIn(undefined, s)).toBe('/invite/CODE123')
    expect(afterSignIn('', s, '/board')).toBe('/invite/CODE123')
  })

  it('gives way to an explicit redirect, which stays inside the app', () => {
    const s = memStore({ [KEYS.pendingInviteCode]: 'CODE123' })
    expect(afterSignIn('/invite/CODE123', s)).toBe('/invite/CODE123')
    expect(afterSignIn(['/channel/c1'], s)).toBe('/channel/c1')
    expect(afterSignIn('//evil.example/x', s)).toBe('/')
  })

  it('after a registration that used the code, does not return to its accept page', () => {
    expect(afterRegistration('/invite/CODE123', 'CODE123')).toBe('/')
    expect(afterRegistration('/workspace-admin-invite?code=A1B2C', 'A1B2C')).toBe('/')
    expect(afterRegistration('/invite/CODE123', '')).toBe('/invite/CODE123')
    expect(afterRegistration('/board', 'CODE123')).toBe('/board')
  })

  it('without one falls back to the stored target', () => {
    const s = memStore()
    expect(afterSignIn(undefined, s, '/profile')).toBe('/profile')
    expect(afterSignIn(undefined, s)).toBe('/')
  })

  it('ignores a stored value that is no code, and is cleared once used', () => {
    const s = memStore({ [KEYS.pendingInviteCode]: '../../etc' })
    expect(pendingInvite(s)).toBe('')
    expect(afterSignIn(undefined, s)).toBe('/')
    rememberPendingInvite(s, 'not a code')
    expect(s.map.get(KEYS.pendingInviteCode)).toBe('../../etc')
    rememberPendingInvite(s, 'GOOD1')
    clearPendingInvite(s, 'OTHER')
    expect(pendingInvite(s)).toBe('GOOD1')
    clearPendingInvite(s, 'GOOD1')
    expect(pendingInvite(s)).toBe('')
  })
})

describe('labels', () => {
  it.each([
    ['Invite has expired (no uses left)', 'This invite has expired.'],
    ['Invite not found', 'This invite is no longer valid.'],
    ['You are already here', 'You are already here'],
    ['', 'Could not accept the invite.'],
  ])('acceptError(%j)', (msg, want) => expect(acceptError(msg)).toBe(want))

  it('counts uses and time left', () => {
    expect(usesLabel(3, 10)).toBe('3 of 10 uses')
    expect(usesLabel(1, 0)).toBe('1 use')
    expect(usesLabel(undefined, 1)).toBe('0 of 1 use')
    const now = Date.parse('2026-01-01T00:00:00Z')
    expect(expiryLabel(null, now)).toBe('never expires')
    expect(expiryLabel('2025-12-31T00:00:00Z', now)).toBe('expired')
    expect(expiryLabel('2026-01-01T01:00:00Z', now)).toBe('expires in 1 hour')
    expect(expiryLabel('2026-01-08T00:00:00Z', now)).toBe('expires in 7 days')
  })
})
