import assert from 'node:assert/strict'
import { existsSync } from 'node:fs'
import { test } from 'node:test'
import { cyrusUnavailable, mailOf } from '../src/routes/mail.ts'
import { startTestServer } from './helpers.ts'

const why = cyrusUnavailable()
if (why) console.log(`# mail tests against Cyrus skipped: ${why}`)

const USING = ['urn:ietf:params:jmap:core', 'urn:ietf:params:jmap:mail', 'urn:ietf:params:jmap:submission']

interface Creds {
  jmap_url: string
  mail_address: string
  password: string
}

const basic = (c: Creds, user = c.mail_address) => 'Basic ' + Buffer.from(`${user}:${c.password}`).toString('base64')

async function jmap(c: Creds, calls: unknown[]): Promise<any[]> {
  const res = await fetch(c.jmap_url + '/jmap/', {
    method: 'POST',
    headers: { Authorization: basic(c), 'Content-Type': 'application/json' },
    body: JSON.stringify({ using: USING, methodCalls: calls }),
  })
  assert.equal(res.status, 200, await res.clone().text())
  return ((await res.json()) as any).methodResponses
}

test('without a mail server: not provisioned, and provisioning says why', async () => {
  const t = await startTestServer()
  const { tokens } = await t.login('alice@zavik.test')
  const token = tokens.access_token
  const creds = await t.api('GET', '/mail/jmap-token', { token })
  assert.equal(creds.status, 404)
  assert.match(creds.body.error.message, /not provisioned/)
  const prov = await t.api('POST', '/mail/provision', { token, body: {} })
  assert.equal(prov.status, 503)
  assert.match(prov.body.error.message, /mail server/)
  assert.equal((await t.api('POST', '/mail/provision', { body: {} })).status, 401)
})

test('mailboxes on a real Cyrus: provision, session, delivery between users', { skip: why ?? false }, async () => {
  const t = await startTestServer({ mail: true })
  const dir = mailOf(t.srv.app).cyrus!.dir
  const login = async (email: string) => (await t.login(email)).tokens.access_token as string
  const alice = await login('alice@zavik.test')
  const bob = await login('bob@zavik.test')

  assert.equal((await t.api('GET', '/mail/jmap-token', { token: alice })).status, 404)
  // Two provisions at once make one mailbox with one password.
  const [p1, p2] = await Promise.all([
    t.api('POST', '/mail/provision', { token: alice, body: {} }),
    t.api('POST', '/mail/provision', { token: alice, body: {} }),
  ])
  assert.equal(p1.status, 200, JSON.stringify(p1.body))
  assert.deepEqual(p2.body.data, p1.body.data)
  const a: Creds = (await t.api('GET', '/mail/jmap-token', { token: alice })).body.data
  assert.deepEqual(a, { ...p1.body.data })
  assert.equal(a.mail_address, 'alice@zavik.test')
  assert.match(a.jmap_url, /^http:\/\/127\.0\.0\.1:\d+$/)

  // The session as the client asks for it, and with a wrong password.
  const session = await fetch(a.jmap_url + '/jmap/session', { headers: { Authorization: basic(a) } })
  assert.equal(session.status, 200)
  const s: any = await session.json()
  for (const cap of USING) assert.ok(cap in s.capabilities, cap)
  assert.deepEqual(Object.keys(s.accounts), ['alice@zavik.test'])
  const wrong = await fetch(a.jmap_url + '/jmap/session', {
    headers: { Authorization: basic({ ...a, password: 'not-it' }) },
  })
  assert.equal(wrong.status, 401)

  const b: Creds = (await t.api('POST', '/mail/provision', { token: bob, body: {} })).body.data
  const acc = a.mail_address
  const [boxes, ids] = await jmap(a, [
    ['Mailbox/get', { accountId: acc }, '0'],
    ['Identity/get', { accountId: acc }, '1'],
  ])
  const role = Object.fromEntries(boxes[1].list.map((m: any) => [m.role, m.id]))
  for (const r of ['inbox', 'drafts', 'sent', 'trash', 'junk']) assert.ok(role[r], `no ${r} mailbox`)
  assert.equal(ids[1].list[0].email, acc)

  const sent = await jmap(a, [
    [
      'Email/set',
      {
        accountId: acc,
        create: {
          draft1: {
            from: [{ email: acc }],
            to: [{ email: b.mail_address }],
            subject: 'Quarterly numbers',
            bodyStructure: { partId: 'body1', type: 'text/plain' },
            bodyValues: { body1: { value: 'See you at noon.' } },
            mailboxIds: { [role.sent]: true },
            keywords: { $seen: true },
          },
        },
      },
      '0',
    ],
    ['EmailSubmission/set', { accountId: acc, create: { submission1: { emailId: '#draft1', identityId: acc } } }, '1'],
  ])
  assert.ok(sent[0][1].created?.draft1, JSON.stringify(sent[0]))
  assert.ok(sent[1][1].created?.submission1, JSON.stringify(sent[1]))

  let got: any[] = []
  for (let i = 0; i < 50 && !got.length; i++) {
    const r = await jmap(b, [
      ['Email/query', { accountId: b.mail_address }, '0'],
      [
        'Email/get',
        {
          accountId: b.mail_address,
          '#ids': { resultOf: '0', name: 'Email/query', path: '/ids' },
          properties: ['subject', 'from', 'keywords'],
        },
        '1',
      ],
    ])
    got = r[1][1].list
    if (!got.length) await new Promise((res) => setTimeout(res, 200))
  }
  assert.equal(got.length, 1, 'the message reached bob')
  assert.equal(got[0].subject, 'Quarterly numbers')
  assert.equal(got[0].from[0].email, acc)
  assert.equal(got[0].keywords.$seen, undefined)

  // A registered user whose local part is taken gets another address in the mail domain.
  const reg = await t.api('POST', '/auth/register', {
    body: { email: 'Alice@elsewhere.example', password: 'other-alice-pw', display_name: 'Other Alice' },
  })
  assert.equal(reg.status, 200)
  const other = (await t.api('POST', '/mail/provision', { token: reg.body.data.tokens.access_token, body: {} })).body
    .data
  assert.equal(other.mail_address, 'alice2@zavik.test')

  await t.srv.close()
  assert.equal(existsSync(dir), false, 'the Cyrus directory is removed on close')
})
