import { beforeEach, describe, expect, it } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { useMailStore } from '../src/stores/mail'
import { installFakeHost } from './helpers'

type Email = {
  id: string
  threadId: string
  subject: string
  receivedAt: string
  keywords: Record<string, boolean>
  mailboxIds: Record<string, boolean>
}

/** A small JMAP account: enough of Mailbox, Email, Thread, Identity and submission to drive the store. */
function fakeJmap(roles: string[], emails: Email[]) {
  const mailboxes = roles.map((r) => ({ id: `mb-${r}`, name: r, role: r }))
  const posted: string[] = []
  const get = (ids: string[]) => emails.filter((e) => ids.includes(e.id))
  const answer = (body: { methodCalls: [string, any, string][] }) => {
    const out: [string, any, string][] = []
    const ref = (a: any) => {
      if (!a['#ids']) return a.ids
      const r = out.find((x) => x[2] === a['#ids'].resultOf)![1]
      return a['#ids'].path === '/ids' ? r.ids : r.list.flatMap((t: any) => t.emailIds)
    }
    for (const [name, a, id] of body.methodCalls) {
      posted.push(name)
      if (name === 'Mailbox/get')
        out.push([
          name,
          {
            list: mailboxes.map((m) => ({
              ...m,
              totalEmails: emails.filter((e) => e.mailboxIds[m.id]).length,
              unreadEmails: emails.filter((e) => e.mailboxIds[m.id] && !e.keywords.$seen).length,
            })),
          },
          id,
        ])
      else if (name === 'Email/query')
        out.push([
          name,
          {
            ids: emails
              .filter((e) => !a.filter?.inMailbox || e.mailboxIds[a.filter.inMailbox])
              .sort((x, y) => y.receivedAt.localeCompare(x.receivedAt))
              .slice(0, a.limit)
              .map((e) => e.id),
          },
          id,
        ])
      else if (name === 'Email/get') out.push([name, { list: get(ref(a)) }, id])
      else if (name === 'Thread/get')
        out.push([
          name,
          {
            list: a.ids.map((t: string) => ({
              id: t,
              emailIds: emails.filter((e) => e.threadId === t).map((e) => e.id),
            })),
          },
          id,
        ])
      else if (name === 'Email/set') {
        for (const d of a.destroy ?? [])
          emails.splice(
            emails.findIndex((e) => e.id === d),
            1,
          )
        for (const [eid, patch] of Object.entries<any>(a.update ?? {})) {
          const e = emails.find((x) => x.id === eid)!
          for (const [k, v] of Object.entries(patch)) {
            if (k === 'mailboxIds') e.mailboxIds = v as any
            else if (k.startsWith('keywords/')) {
              if (v) e.keywords[k.slice(9)] = true
              else delete e.keywords[k.slice(9)]
            }
          }
        }
        out.push([
          name,
          {
            updated: Object.fromEntries(Object.keys(a.update ?? {}).map((k) => [k, null])),
            created: a.create ? { draft1: { id: 'new1' } } : undefined,
          },
          id,
        ])
      } else if (name === 'Identity/get') out.push([name, { list: [{ id: 'ident1', email: 'me@x.test' }] }, id])
      else if (name === 'EmailSubmission/set') out.push([name, { created: { submission1: { id: 'sub1' } } }, id])
    }
    return JSON.stringify({ methodResponses: out })
  }
  const host = installFakeHost({
    'main.App.GetMailCredentials': () => ({ jmap_url: 'http://127.0.0.1:9', mail_address: 'me@x.test', password: 'p' }),
    'main.App.JmapProxy': (_b: string, path: string, _m: string, _a: string, body: string) =>
      path === '/jmap/session' ? JSON.stringify({ accounts: { acc: {} } }) : answer(JSON.parse(body)),
  })
  return { host, posted, emails }
}

const mail = (id: string, day: number, over: Partial<Email> = {}): Email => ({
  id,
  threadId: `t-${id}`,
  subject: `s${id}`,
  receivedAt: `2026-01-${String(day).padStart(2, '0')}T00:00:00Z`,
  keywords: {},
  mailboxIds: { 'mb-inbox': true },
  ...over,
})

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
