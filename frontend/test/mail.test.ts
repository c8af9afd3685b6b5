import { describe, expect, it } from 'vitest'
import * as J from '../src/lib/mail/jmap'
import { basicAuth, MailClient, type MailHost } from '../src/lib/mail/client'

const A = 'u1'
const USING = ['urn:ietf:params:jmap:core', 'urn:ietf:params:jmap:mail', 'urn:ietf:params:jmap:submission']
const reply = (...r: unknown[][]) => ({ methodResponses: r, sessionState: 's' })

describe('JMAP requests', () => {
  const cases: [string, J.JmapRequest, unknown[]][] = [
    ['mailboxes', J.mailboxesRequest(A), [['Mailbox/get', { accountId: A }, '0']]],
    [
      'list a mailbox: newest 50, ids by back-reference',
      J.listRequest(A, 'mb-in'),
      [
        [
          'Email/query',
          {
            accountId: A,
            filter: { inMailbox: 'mb-in' },
            sort: [{ property: 'receivedAt', isAscending: false }],
            limit: 50,
          },
          '0',
        ],
        [
          'Email/get',
          {
            accountId: A,
            '#ids': { resultOf: '0', name: 'Email/query', path: '/ids' },
            properties: [...J.LIST_PROPERTIES],
          },
          '1',
        ],
      ],
    ],
    [
      'search',
      J.searchRequest(A, '  invoice '),
      [
        ['Email/query', expect.objectContaining({ filter: { text: 'invoice' }, limit: 50 }), '0'],
        ['Email/get', expect.objectContaining({ '#ids': { resultOf: '0', name: 'Email/query', path: '/ids' } }), '1'],
      ],
    ],
    [
      'thread by back-reference to its e-mail ids',
      J.threadRequest(A, 't1'),
      [
        ['Thread/get', { accountId: A, ids: ['t1'] }, '0'],
        [
          'Email/get',
          expect.objectContaining({
            '#ids': { resultOf: '0', name: 'Thread/get', path: '/list/*/emailIds' },
            fetchTextBodyValues: true,
            fetchHTMLBodyValues: true,
            bodyProperties: ['partId', 'blobId', 'type', 'name', 'size', 'value'],
          }),
          '1',
        ],
      ],
    ],
    [
      'mark read',
      J.keywordRequest(A, 'e1', '$seen', true),
      [['Email/set', { accountId: A, update: { e1: { 'keywords/$seen': true } } }, '0']],
    ],
    [
      'unflag',
      J.keywordRequest(A, 'e1', '$flagged', false),
      [['Email/set', { accountId: A, update: { e1: { 'keywords/$flagged': null } } }, '0']],
    ],
    [
      'move',
      J.moveRequest(A, 'e1', 'mb-x'),
      [['Email/set', { accountId: A, update: { e1: { mailboxIds: { 'mb-x': true } } } }, '0']],
    ],
    ['destroy', J.destroyRequest(A, ['e1']), [['Email/set', { accountId: A, destroy: ['e1'] }, '0']]],
  ]
  it.each(cases)('%s', (_, req, calls) => {
    expect(req.using).toEqual(USING)
    expect(req.methodCalls).toEqual(calls)
  })

  it('opens one message with every property and body values', () => {
    const [[name, args]] = J.messageRequest(A, 'e9').methodCalls
    expect(name).toBe('Email/get')
    expect(args).toMatchObject({ ids: ['e9'], fetchTextBodyValues: true, fetchHTMLBodyValues: true })
    expect(args.properties).toEqual(
      expect.arrayContaining([
        'messageId',
        'inReplyTo',
        'references',
        'textBody',
        'htmlBody',
        'attachments',
        'mailboxIds',
      ]),
    )
  })
})

describe('composing', () => {
  const base: J.Draft = {
    from: { email: 'alice@zavik.test' },
    to: [{ email: 'bob@zavik.test' }],
    cc: [],
    subject: 'Hi',
    text: 'hello',
    attachments: [],
  }
  const refsCases: [string, string[], string[], string[]][] = [
    ['adds the parent id to its references', ['<p@x>'], ['<r0@x>'], ['<r0@x>', '<p@x>']],
    ['does not add it twice', ['<p@x>'], ['<r0@x>', '<p@x>'], ['<r0@x>', '<p@x>']],
    ['starts references from the parent alone', ['<p@x>', '<q@x>'], [], ['<p@x>']],
  ]
  it.each(refsCases)('reply %s', (_, messageId, references, want) => {
    const e = J.emailCreate({ ...base, replyTo: { messageId, references } }, 'sent', { $seen: true })
    expect(e.inReplyTo).toEqual([messageId[0]])
    expect(e.references).toEqual(want)
  })

  it('sends: e-mail in Sent with $seen, plain body part, attachments by blob, then the submission', () => {
    const req = J.sendRequest(
      A,
      { ...base, attachments: [{ blobId: 'B1', type: '', name: 'a.bin', size: 3 }] },
      'mb-sent',
      'id1',
    )
    const [[n0, set, c0], [n1, sub, c1]] = req.methodCalls
    expect([n0, c0, n1, c1]).toEqual(['Email/set', '0', 'EmailSubmission/set', '1'])
    const email = (set.create as Record<string, Record<string, unknown>>).draft1
    expect(email).toMatchObject({
      from: [{ email: 'alice@zavik.test' }],
      to: [{ email: 'bob@zavik.test' }],
      subject: 'Hi',
      mailboxIds: { 'mb-sent': true },
      keywords: { $seen: true },
      textBody: [{ partId: 'body1', type: 'text/plain' }],
      bodyValues: { body1: { value: 'hello' } },
      attachments: [{ blobId: 'B1', type: 'application/octet-stream', name: 'a.bin', size: 3 }],
    })
    expect(email.inReplyTo).toBeUndefined()
    expect(sub).toMatchObject({ create: { submission1: { emailId: '#draft1', identityId: 'id1' } } })
  })

  it('saves a draft in Drafts with $draft, replacing its older version', () => {
    const [[, args]] = J.saveDraftRequest(A, base, 'mb-drafts', 'old').methodCalls
    expect(args.destroy).toEqual(['old'])
    expect((args.create as any).draft1).toMatchObject({
      mailboxIds: { 'mb-drafts': true },
      keywords: { $draft: true, $seen: true },
    })
  })

  const sendReplies: [string, unknown, string | null][] = [
    [
      'both created',
      reply(
        ['Email/set', { created: { draft1: { id: 'E' } } }, '0'],
        ['EmailSubmission/set', { created: { submission1: { id: 'S' } } }, '1'],
      ),
      null,
    ],
    [
      'draft refused with a description',
      reply(
        ['Email/set', { notCreated: { draft1: { type: 'invalidProperties', description: 'bad to' } } }, '0'],
        ['error', { type: 'invalidResultReference' }, '1'],
      ),
      'bad to',
    ],
    [
      'draft refused bare',
      reply(['Email/set', { notCreated: { draft1: { type: 'x' } } }, '0']),
      'Failed to create draft',
    ],
    [
      'submission refused',
      reply(
        ['Email/set', { created: { draft1: { id: 'E' } } }, '0'],
        [
          'EmailSubmission/set',
          { notCreated: { submission1: { type: 'forbiddenFrom', description: 'not yours' } } },
          '1',
        ],
      ),
      'not yours',
    ],
    [
      'submission missing',
      reply(['Email/set', { created: { draft1: { id: 'E' } } }, '0'], ['EmailSubmission/set', {}, '1']),
      'Failed to send email',
    ],
  ]
  it.each(sendReplies)('send reply: %s', (_, r, err) => {
    if (err === null) expect(() => J.readSend(r)).not.toThrow()
    else expect(() => J.readSend(r)).toThrow(err)
  })

  const me = 'me@x.test'
  const msg = (over: Partial<J.OpenMessage>): J.OpenMessage => ({
    id: 'e1',
    threadId: 't',
    subject: 'Plan',
    from: [{ email: 'ann@x.test', name: 'Ann' }],
    to: [{ email: me }, { email: 'cy@x.test' }],
    cc: [{ email: 'dee@x.test' }],
    receivedAt: '2026-01-02T10:00:00Z',
    preview: '',
    hasAttachment: false,
    keywords: {},
    mailboxIds: {},
    messageId: ['<m@x>'],
    inReplyTo: [],
    references: [],
    text: 'line1\nline2',
    html: '',
    attachments: [{ blobId: 'b', type: 'text/plain', name: 'n.txt', size: 1 }],
    ...over,
  })
  const seeds: [J.ComposeMode, Partial<J.OpenMessage>, string[], string[], string, number][] = [
    ['reply', {}, ['ann@x.test'], [], 'Re: Plan', 0],
    ['replyAll', {}, ['ann@x.test'], ['cy@x.test', 'dee@x.test'], 'Re: Plan', 0],
    [
      'replyAll',
      { from: [{ email: 'ME@x.test' }], to: [{ email: 'cy@x.test' }], cc: [] },
      ['cy@x.test'],
      [],
      'Re: Plan',
      0,
    ],
    ['reply', { subject: 'RE: Plan' }, ['ann@x.test'], [], 'RE: Plan', 0],
    ['forward', {}, [], [], 'Fwd: Plan', 1],
  ]
  it.each(seeds)('%s seed %#', (mode, over, to, cc, subject, attachments) => {
    const s = J.composeSeed(mode, msg(over), me)
    expect(s.to.map((a) => a.email)).toEqual(to)
    expect(s.cc.map((a) => a.email)).toEqual(cc)
    expect(s.subject).toBe(subject)
    expect(s.attachments).toHaveLength(attachments)
    if (mode !== 'forward') expect(s.text).toContain('> line2')
  })

  it.each([
    ['Ann <a@x.y>, b@y.z; "C D" <c@z.w>', ['a@x.y', 'b@y.z', 'c@z.w']],
    ['  ', []],
  ])('parses addresses %s', (text, want) => {
    expect(J.parseAddresses(text).map((a) => a.email)).toEqual(want)
  })
  it('rejects an address without @', () => expect(() => J.parseAddresses('bob')).toThrow('Invalid address: bob'))
})

describe('JMAP replies', () => {
  it('reads mailboxes with defaults and sorts by role', () => {
    const r = reply([
      'Mailbox/get',
      {
        list: [
          { id: 't', name: 'Trash', role: 'trash', totalEmails: 1, unreadEmails: 0, sortOrder: 5 },
          { id: 'x', name: 'Projects' },
          { id: 'i', name: 'Inbox', role: 'inbox', totalEmails: 3, unreadEmails: 2 },
        ],
      },
      '0',
    ])
    const list = J.readMailboxes(r)
    expect(list[1]).toEqual({ id: 'x', name: 'Projects', role: null, totalEmails: 0, unreadEmails: 0, sortOrder: 0 })
    expect(J.sortMailboxes(list).map((m) => m.id)).toEqual(['i', 't', 'x'])
  })

  it('a method error becomes its description', () => {
    expect(() => J.readMailboxes(reply(['error', { type: 'accountNotFound' }, '0']))).toThrow('accountNotFound')
    expect(() => J.readList(reply(['error', { type: 'x', description: 'too big' }, '0']))).toThrow('too big')
  })

  it('reads a list entry with "(No subject)" and a full message with body values and attachments', () => {
    const [e] = J.readList(
      reply(
        ['Email/query', { ids: ['e1'] }, '0'],
        ['Email/get', { list: [{ id: 'e1', threadId: 't1', keywords: { $seen: true } }] }, '1'],
      ),
    )
    expect(e).toMatchObject({ subject: '(No subject)', keywords: { $seen: true }, from: [] })
    const m = J.readMessage(
      reply([
        'Email/get',
        {
          list: [
            {
              id: 'e1',
              subject: 'S',
              messageId: ['<a@b>'],
              textBody: [{ partId: '1', type: 'text/plain' }],
              htmlBody: [{ partId: '2', type: 'text/html' }],
              bodyValues: { '1': { value: 'plain' }, '2': { value: '<p>rich</p>' } },
              attachments: [{ blobId: 'B', name: 'f.pdf', size: 10 }],
            },
          ],
        },
        '0',
      ]),
    )
    expect(m).toMatchObject({
      text: 'plain',
      html: '<p>rich</p>',
      messageId: ['<a@b>'],
      attachments: [{ blobId: 'B', type: 'application/octet-stream', name: 'f.pdf', size: 10 }],
    })
  })

  it('orders a thread oldest first', () => {
    const t = J.readThread(
      reply(
        ['Thread/get', { list: [{ id: 't', emailIds: ['b', 'a'] }] }, '0'],
        [
          'Email/get',
          {
            list: [
              { id: 'b', receivedAt: '2026-01-02T00:00:00Z' },
              { id: 'a', receivedAt: '2026-01-01T00:00:00Z' },
            ],
          },
          '1',
        ],
      ),
    )
    expect(t.map((m) => m.id)).toEqual(['a', 'b'])
  })

  it('the account is the first key of accounts; the first identity is used', () => {
    expect(J.sessionAccount({ accounts: { acc1: {}, acc2: {} } })).toBe('acc1')
    expect(() => J.sessionAccount({ accounts: {} })).toThrow('Failed to connect to mail server')
    expect(() => J.readIdentity(reply(['Identity/get', { list: [] }, '0']))).toThrow('No email identity found')
    expect(J.readIdentity(reply(['Identity/get', { list: [{ id: 'i1', email: 'a@b' }] }, '0'])).id).toBe('i1')
  })
})

describe('mail client', () => {
  const creds = { jmap_url: 'http://127.0.0.1:8080//', mail_address: 'bob@zavik.test', password: 'pw' }
  const session = JSON.stringify({ accounts: { bobacct: {} } })

  function fakeHost(script: { credentials: unknown[]; proxy: (auth: string, path: string) => string }) {
    const calls: string[] = []
    const host: MailHost = {
      credentials: async () => {
        calls.push('credentials')
        const next = script.credentials.shift()
        if (next instanceof Error) throw next
        return next
      },
      provision: async () => void calls.push('provision'),
      proxy: async (base, path, method, auth, body) => {
        calls.push(`${method} ${base}${path}${body ? ' +body' : ''}`)
        return script.proxy(auth, path)
      },
    }
    return { host, calls }
  }

  it('provisions on "not provisioned", then falls back to the local part on 401', async () => {
    const { host, calls } = fakeHost({
      credentials: [new Error('mailbox not provisioned'), creds],
      proxy: (auth) => {
        if (auth !== basicAuth('bob', 'pw')) throw new Error('JMAP 401: Unauthorized')
        return session
      },
    })
    const c = new MailClient(host)
    await c.connect()
    expect(c.accountId).toBe('bobacct')
    expect(calls).toEqual([
      'credentials',
      'provision',
      'credentials',
      'GET http://127.0.0.1:8080/jmap/session',
      'GET http://127.0.0.1:8080/jmap/session',
    ])
    expect(c.auth).toBe(basicAuth('bob', 'pw'))
  })

  it.each([
    [
      'a second 401',
      () => {
        throw new Error('JMAP 401: no')
      },
      'Failed to connect to mail server',
    ],
    ['a session that is not JSON', () => 'oops', 'Failed to connect to mail server'],
    [
      'a server error passes through',
      () => {
        throw new Error('JMAP 500: boom')
      },
      'JMAP 500: boom',
    ],
  ])('connect fails on %s', async (_, proxy, err) => {
    const { host } = fakeHost({ credentials: [creds, creds], proxy })
    await expect(new MailClient(host).connect()).rejects.toThrow(err)
  })

  it('asks the API root for the session where the server has no /jmap/session, and keeps that path', async () => {
    const { host, calls } = fakeHost({
      credentials: [creds],
      proxy: (_auth, path) => {
        if (path === '/jmap/session') throw new Error('JMAP 404: Not Found')
        return path === '/jmap/' ? session : ''
      },
    })
    const c = new MailClient(host)
    await c.connect()
    expect(c.accountId).toBe('bobacct')
    expect(calls.slice(1)).toEqual(['GET http://127.0.0.1:8080/jmap/session', 'GET http://127.0.0.1:8080/jmap/'])
  })

  it('repeats a call once after 403 with fresh access data', async () => {
    let n = 0
    const { host, calls } = fakeHost({
      credentials: [creds, { ...creds, password: 'new' }],
      proxy: (auth, path) => {
        if (path === '/jmap/session') return session
        if (n++ === 0) throw new Error('JMAP 403: forbidden')
        expect(auth).toBe(basicAuth('bob@zavik.test', 'new'))
        return JSON.stringify(reply(['Mailbox/get', { list: [] }, '0']))
      },
    })
    const c = new MailClient(host)
    await c.connect()
    await c.call(J.mailboxesRequest(c.accountId))
    expect(calls.filter((x) => x === 'credentials')).toHaveLength(2)
    expect(calls.filter((x) => x.startsWith('POST http://127.0.0.1:8080/jmap/ +body'))).toHaveLength(2)
  })

  it('uploads and downloads straight to the server with its error texts', async () => {
    const seen: { url: string; init: RequestInit }[] = []
    const answers = [
      new Response(JSON.stringify({ blobId: 'G1', type: 'image/png', size: 4 }), { status: 201 }),
      new Response('quota', { status: 413 }),
      new Response(new Uint8Array([1, 2, 3])),
      new Response('', { status: 404 }),
    ]
    const fetcher = (async (url: string, init: RequestInit) => {
      seen.push({ url, init })
      return answers.shift()!
    }) as unknown as typeof fetch
    const { host } = fakeHost({ credentials: [creds], proxy: () => session })
    const c = new MailClient(host, fetcher)
    await c.connect()
    const file = new File([new Uint8Array([9, 9, 9, 9])], 'p.png', { type: 'image/png' })
    expect(await c.upload(file)).toEqual({ blobId: 'G1', type: 'image/png', name: 'p.png', size: 4 })
    expect(seen[0].url).toBe('http://127.0.0.1:8080/jmap/upload/bobacct/')
    expect(seen[0].init.headers).toEqual({
      'Content-Type': 'image/png',
      Authorization: basicAuth('bob@zavik.test', 'pw'),
    })
    await expect(c.upload(new File(['x'], 'x'))).rejects.toThrow('Upload failed (413): quota')
    expect((seen[1].init.headers as Record<string, string>)['Content-Type']).toBe('application/octet-stream')
    const blob = await c.download({ blobId: 'G1', name: 'a b/c.txt', type: 'text/plain' })
    expect(new Uint8Array(await blob.arrayBuffer())).toEqual(new Uint8Array([1, 2, 3]))
    expect(seen[2].url).toBe('http://127.0.0.1:8080/jmap/download/bobacct/G1/a%20b%2Fc.txt?accept=text%2Fplain')
    await expect(c.download({ blobId: 'G2', name: '', type: '' })).rejects.toThrow('Download failed (404)')
    expect(seen[3].url).toContain('/G2/attachment?accept=application%2Foctet-stream')
  })
})
