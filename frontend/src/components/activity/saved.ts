// Messages saved for later: kept on this device per user, newest first.
import { ref } from 'vue'
import { storage } from '../../lib/storage'
import type { Message } from '../../lib/chat/shapes'

export interface SavedItem {
  message_id: string
  channel_id: string
  parent_id: string | null
  author: string
  preview: string
  created: string
  saved_at: number
}

const PREFIX = 'dalvo:saved-for-later:'
const MAX = 200

function keyFor(userId: string): string {
  return PREFIX + userId
}

function parse(text: string | null): SavedItem[] {
  try {
    const v: unknown = JSON.parse(text ?? '[]')
    if (!Array.isArray(v)) return []
    return v.filter(
      (x): x is SavedItem =>
        !!x && typeof x === 'object' && typeof x.message_id === 'string' && typeof x.channel_id === 'string',
    )
  } catch {
    return []
  }
}

const items = ref<SavedItem[]>([])
let owner = ''

/** The saved list of this user (loaded on first use). */
export function savedFor(userId: string) {
  if (owner !== userId) {
    owner = userId
    items.value = userId ? parse(storage.getItem(keyFor(userId))) : []
  }
  const write = () => storage.setItem(keyFor(userId), JSON.stringify(items.value))
  return {
    items,
    has: (messageId: string) => items.value.some((x) => x.message_id === messageId),
    toggle(m: Message, author: string): boolean {
      if (items.value.some((x) => x.message_id === m.id)) {
        items.value = items.value.filter((x) => x.message_id !== m.id)
        write()
        return false
      }
      const preview = m.encrypted ? '🔒 Encrypted message' : (m.content ?? '').slice(0, 280)
      items.value = [
        {
          message_id: m.id,
          channel_id: m.channel_id,
          parent_id: m.parent_id,
          author,
          preview,
          created: m.created,
          saved_at: Date.now(),
        },
        ...items.value,
      ].slice(0, MAX)
      write()
      return true
    },
    remove(messageId: string): void {
      items.value = items.value.filter((x) => x.message_id !== messageId)
      write()
    },
  }
}
