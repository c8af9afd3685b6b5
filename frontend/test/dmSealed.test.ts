import { beforeEach, describe, expect, it } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { useChatStore } from '../src/stores/chat'
import { useEncryptionStore } from '../src/stores/encryption'
import type { DM } from '../src/lib/chat/shapes'

// The DM header's lock shows exactly when sending seals: a DM this page lists, of people only.
describe('which DMs are sealed', () => {
  beforeEach(() => {
    localStorage.clear()
    setActivePinia(createPinia())
  })

  const person = (user_id: string) => ({ user_id })
  const bot = (user_id: string) => ({ user_id, is_bot: true })
  const cases: [string, DM['members'] | undefined, string[] | null][] = [
    ['two people', [person('u1'), person('u2')], ['u1', 'u2']],
    ['a group of people', [person('u1'), person('u2'), person('u3')], ['u1', 'u2', 'u3']],
    ['a person and a bot', [person('u1'), bot('b1')], null],
    ['no members listed', [], null],
    ['members unknown', null, null],
    ['a DM the page does not list', undefined, null],
  ]
  it.each(cases)('%s', (_name, members, expected) => {
    const chat = useChatStore()
    if (members !== undefined) chat.dms = [{ id: 'd1', members } as DM]
    expect(useEncryptionStore().humanMembers('d1')).toEqual(expected)
  })
})
