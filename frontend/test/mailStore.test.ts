import { beforeEach, describe, expect, it } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { useMailStore } from '../src/stores/mail'
import { fakeJmap, mail } from './mailFake'

describe('mail store', () => {
  beforeEach(() => setActivePinia(createPinia()))

  it('opens the inbox newest first; opening an unread message marks it read and lowers the count', async () => {
    const { posted } = fakeJmap(
      ['inbox', 'drafts', 'sent', 'trash'],
      [mail('a', 1, { threadId: 'T' }), mail('b', 3, { threadId: 'T', keywords: { $seen: true } }), mail('c', 2)],
    )
    const s = useMailStore()
    await s.init()
    expect(s.error).toBe('')
    expect(s.current?.role).toBe('inbox')
    expect(s.list.map((e) => e.id)).toEqual(['b', 'c', 'a'])
    expect(s.threads.map((t) => [t.id, t.count, t.unread])).toEqual([
      ['T', 2, true],
      ['t-c', 1, true],
    ])
    expect(s.current?.unreadEmails).toBe(2)
    await s.openMessage('a')
    expect(s.thread.map((m) => m.id)).toEqual(['a', 'b'])
    expect(s.current?.unreadEmails).toBe(1)
    expect(s.list.find((e) => e.id === 'a')?.keywords.$seen).toBe(true)
    expect(posted.filter((n) => n === 'Email/set')).toHaveLength(1)
  })

  it('delete moves to the Trash, and deletes for good from there', async () => {
    const { emails, posted } = fakeJmap(['inbox', 'trash'], [mail('a', 1)])
    const s = useMailStore()
    await s.init()
    expect(await s.remove('a')).toBe(true)
    expect(emails[0].mailboxIds).toEqual({ 'mb-trash': true })
    expect(s.list).toEqual([])
    await s.selectMailbox('mb-trash')
    expect(await s.remove('a')).toBe(true)
    expect(emails).toEqual([])
    expect(posted.filter((n) => n === 'Email/set')).toHaveLength(2)
  })

  const missing: [string, string[], (s: ReturnType<typeof useMailStore>) => Promise<unknown>, string][] = [
    [
      'send without Sent',
      ['inbox', 'drafts', 'trash'],
      (s) => s.send({ to: [{ email: 'b@x.test' }], cc: [], subject: 's', text: 't', attachments: [] }),
      'Sent mailbox not found',
    ],
    [
      'send without Drafts',
      ['inbox', 'sent'],
      (s) => s.send({ to: [{ email: 'b@x.test' }], cc: [], subject: 's', text: 't', attachments: [] }),
      'Drafts mailbox not found',
    ],
    ['delete without Trash', ['inbox'], (s) => s.remove('a'), 'Trash mailbox not found'],
  ]
  it.each(missing)('%s fails and sends nothing', async (_, roles, act, err) => {
    const { posted } = fakeJmap(roles, [mail('a', 1)])
    const s = useMailStore()
    await s.init()
    const before = posted.length
    await act(s)
    expect(s.error).toBe(err)
    expect(posted.length).toBe(before)
  })

  it('sends after reading the identity, in one request with the submission', async () => {
    const { host, posted } = fakeJmap(['inbox', 'drafts', 'sent'], [])
    const s = useMailStore()
    await s.init()
    const n = host.calls.length
    expect(await s.send({ to: [{ email: 'b@x.test' }], cc: [], subject: 's', text: 't', attachments: [] })).toBe(true)
    const bodies = host.calls
      .slice(n)
      .map((c) => JSON.parse(c.args[4] as string).methodCalls.map((m: unknown[]) => m[0]))
    expect(bodies.slice(0, 2)).toEqual([['Identity/get'], ['Email/set', 'EmailSubmission/set']])
    expect(posted).toContain('EmailSubmission/set')
  })
})
