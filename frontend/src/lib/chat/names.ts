// Names the views show for people, channels and conversations, and the invite code in a link.
import type { Channel, DM, WorkspaceMember } from './shapes'

export interface Person {
  user_id: string
  display_name?: string
  full_name?: string
  email?: string
  avatar_url?: string
  status?: string
  is_bot?: boolean
}

export function personName(p: Partial<Person> | null | undefined, fallback = 'Someone'): string {
  if (!p) return fallback
  return (p.display_name || p.full_name || (p.email ? p.email.split('@')[0] : '') || fallback) as string
}

export function initials(name: string): string {
  const parts = name.trim().split(/\s+/).filter(Boolean)
  const s = parts.length > 1 ? parts[0]![0]! + parts[1]![0]! : (parts[0] ?? '?').slice(0, 2)
  return s.toUpperCase()
}

/** The other people of a DM (all of them for a DM with oneself). */
export function dmPartners(dm: DM, me: string): Person[] {
  const all = (dm.members ?? []) as Person[]
  const others = all.filter((m) => m.user_id !== me)
  return others.length ? others : all
}

export function dmLabel(dm: DM, me: string, members: ReadonlyMap<string, WorkspaceMember>): string {
  const names = dmPartners(dm, me).map((p) => personName({ ...members.get(p.user_id), ...stripEmpty(p) }))
  return names.join(', ') || 'Direct message'
}

function stripEmpty(p: Person): Partial<Person> {
  const o: Partial<Person> = {}
  for (const [k, v] of Object.entries(p))
    if (v !== '' && v !== undefined && v !== null) (o as Record<string, unknown>)[k] = v
  return o
}

export function channelLabel(c: Pick<Channel, 'name'> | null | undefined): string {
  return c ? `#${c.name}` : '#unknown'
}

/** The code out of a pasted invite link ("…/invite/CODE", "?code=CODE") or the bare code. */
export function inviteCodeFrom(input: string): string {
  const t = input.trim()
  if (!t) return ''
  const m = t.match(/\/invite\/([^/?#\s]+)/i)
  if (m) return decodeURIComponent(m[1]!)
  try {
    const u = new URL(t)
    const q = u.searchParams.get('code') ?? u.searchParams.get('invite')
    if (q) return q
    const last = u.pathname.split('/').filter(Boolean).pop()
    return last ? decodeURIComponent(last) : ''
  } catch {
    return t
  }
}

/** A channel name as the platform wants it: lower case, words joined by hyphens. */
export function channelNameFrom(input: string): string {
  return input
    .trim()
    .replace(/^#/, '')
    .toLowerCase()
    .replace(/\s+/g, '-')
    .replace(/[^\p{L}\p{N}_-]/gu, '')
    .slice(0, 80)
}
