// Reactions of a message: the chips the list shows, and how own toggles and live events
// change the list without doubling or losing one.
import type { Reaction } from '../../host/generated/bindings'

export interface Chip {
  emoji: string
  count: number
  mine: boolean
  users: string[]
}

/** One chip per emoji, in the order each emoji first appeared. */
export function chips(reactions: readonly Reaction[] | null | undefined, me: string): Chip[] {
  const out: Chip[] = []
  const at = new Map<string, Chip>()
  for (const r of reactions ?? []) {
    let c = at.get(r.emoji)
    if (!c) {
      c = { emoji: r.emoji, count: 0, mine: false, users: [] }
      at.set(r.emoji, c)
      out.push(c)
    }
    if (c.users.includes(r.user_id)) continue
    c.users.push(r.user_id)
    c.count++
    if (r.user_id === me) c.mine = true
  }
  return out
}

/** What a click on `emoji` does for the user `me`: take the own reaction back, or add one. */
export function toggleAction(
  reactions: readonly Reaction[] | null | undefined,
  emoji: string,
  me: string,
): 'add' | 'remove' {
  return (reactions ?? []).some((r) => r.emoji === emoji && r.user_id === me) ? 'remove' : 'add'
}

const TEMP = 'tmp:'

/** A stand-in for an own reaction until the server has answered. */
export function tempReaction(messageId: string, me: string, emoji: string): Reaction {
  return {
    id: `${TEMP}${messageId}:${emoji}`,
    message_id: messageId,
    user_id: me,
    emoji,
    created: new Date().toISOString(),
  }
}

/**
 * A confirmed reaction (the server's answer or a "reaction.add"): replaces a stand-in of the
 * same user and emoji; ignored when one with the same id is there.
 */
export function addReaction(reactions: readonly Reaction[] | null | undefined, r: Reaction): Reaction[] {
  const list = reactions ?? []
  const isTemp = r.id.startsWith(TEMP)
  if (isTemp && list.some((x) => x.user_id === r.user_id && x.emoji === r.emoji)) return list.slice()
  const kept = isTemp
    ? list
    : list.filter((x) => !(x.id.startsWith(TEMP) && x.user_id === r.user_id && x.emoji === r.emoji))
  if (kept.some((x) => x.id === r.id)) return kept.slice()
  return [...kept, r]
}

/** "reaction.remove" or an own removal: every reaction of that user with that emoji goes. */
export function removeReaction(
  reactions: readonly Reaction[] | null | undefined,
  userId: string,
  emoji: string,
): Reaction[] {
  return (reactions ?? []).filter((x) => !(x.user_id === userId && x.emoji === emoji))
}
