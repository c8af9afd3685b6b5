// A small JMAP account behind a fake host: enough of Mailbox, Email, Thread, Identity and submission
// to drive the mail store and view.
import { installFakeHost } from './helpers'

export type Email = {
  id: string
  threadId: string
  subject: string
  receivedAt: string
  keywords: Record<string, boolean>
  mailboxIds: Record<string, boolean>
  from?: { email: string; name?: string }[]
}

/** A small JMAP account: enough of Mailbox, Email, Thread, Identity and submission to drive the store. */
export function fakeJmap(roles: string[], emails: Email[]) {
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

export const mail = (id: string, day: number, over: Partial<Email> = {}): Email => ({
  id,
  threadId: `t-${id}`,
  subject: `s${id}`,
  receivedAt: `2026-01-${String(day).padStart(2, '0')}T00:00:00Z`,
  keywords: {},
  mailboxIds: { 'mb-inbox': true },
  ...over,
})
