// JMAP (RFC 8620 core, RFC 8621 mail) request bodies and reply readers for the mail view. Pure: the
// transport (the host's relay, or a direct fetch for blobs) lives in ./client.
export const CAPABILITIES = [
  'urn:ietf:params:jmap:core',
  'urn:ietf:params:jmap:mail',
  'urn:ietf:params:jmap:submission',
] as const

export type Invocation = [name: string, args: Record<string, unknown>, callId: string]

export interface JmapRequest {
  using: readonly string[]
  methodCalls: Invocation[]
}

export const LIST_PROPERTIES = [
  'id',
  'threadId',
  'subject',
  'from',
  'to',
  'cc',
  'receivedAt',
  'preview',
  'hasAttachment',
  'keywords',
  'mailboxIds',
] as const

export const FULL_PROPERTIES = [
  ...LIST_PROPERTIES,
  'messageId',
  'inReplyTo',
  'references',
  'textBody',
  'htmlBody',
  'attachments',
  // The fetched part values come back in this property only when it is asked for.
  'bodyValues',
] as const

export const BODY_PROPERTIES = ['partId', 'blobId', 'type', 'name', 'size', 'value'] as const

export const LIST_LIMIT = 50

export interface Address {
  name?: string | null
  email: string
}

export interface Mailbox {
  id: string
  name: string
  role: string | null
  totalEmails: number
  unreadEmails: number
  sortOrder: number
}

export interface ListEntry {
  id: string
  threadId: string
  subject: string
  from: Address[]
  to: Address[]
  cc: Address[]
  receivedAt: string
  preview: string
  hasAttachment: boolean
  keywords: Record<string, boolean>
  mailboxIds: Record<string, boolean>
}

export interface Attachment {
  blobId: string
  type: string
  name: string
  size: number
}

export interface OpenMessage extends ListEntry {
  messageId: string[]
  inReplyTo: string[]
  references: string[]
  text: string
  html: string
  attachments: Attachment[]
}

export interface Identity {
  id: string
  email: string
  name: string
}

export function jmapRequest(calls: Invocation[]): JmapRequest {
  return { using: [...CAPABILITIES], methodCalls: calls }
}

// ---- requests ---------------------------------------------------------------------------------

export function mailboxesRequest(accountId: string): JmapRequest {
  return jmapRequest([['Mailbox/get', { accountId }, '0']])
}

/** Newest first, at most 50; `filter` narrows (a mailbox, a search text). */
function queryAndGet(accountId: string, filter: Record<string, unknown> | null): JmapRequest {
  const query: Record<string, unknown> = {
    accountId,
    sort: [{ property: 'receivedAt', isAscending: false }],
    limit: LIST_LIMIT,
  }
  if (filter) query.filter = filter
  return jmapRequest([
    ['Email/query', query, '0'],
    [
      'Email/get',
      {
        accountId,
        '#ids': { resultOf: '0', name: 'Email/query', path: '/ids' },
        properties: [...LIST_PROPERTIES],
      },
      '1',
    ],
  ])
}

export function listRequest(accountId: string, mailboxId: string | null): JmapRequest {
  return queryAndGet(accountId, mailboxId ? { inMailbox: mailboxId } : null)
}

/** Full-text search over the whole account, or inside one mailbox when given. */
export function searchRequest(accountId: string, text: string, mailboxId: string | null = null): JmapRequest {
  const filter: Record<string, unknown> = { text: text.trim() }
  if (mailboxId) filter.inMailbox = mailboxId
  return queryAndGet(accountId, filter)
}

const fullGet = (accountId: string) => ({
  accountId,
  properties: [...FULL_PROPERTIES],
  fetchTextBodyValues: true,
  fetchHTMLBodyValues: true,
  bodyProperties: [...BODY_PROPERTIES],
})

export function messageRequest(accountId: string, emailId: string): JmapRequest {
  return jmapRequest([['Email/get', { ...fullGet(accountId), ids: [emailId] }, '0']])
}

export function threadRequest(accountId: string, threadId: string): JmapRequest {
  return jmapRequest([
    ['Thread/get', { accountId, ids: [threadId] }, '0'],
    [
      'Email/get',
      { ...fullGet(accountId), '#ids': { resultOf: '0', name: 'Thread/get', path: '/list/*/emailIds' } },
      '1',
    ],
  ])
}

/** Sets (true) or clears (false) one keyword such as $seen or $flagged. */
export function keywordRequest(accountId: string, emailId: string, keyword: string, on: boolean): JmapRequest {
  return jmapRequest([
    ['Email/set', { accountId, update: { [emailId]: { [`keywords/${keyword}`]: on ? true : null } } }, '0'],
  ])
}

/** A message belongs to the target mailbox alone afterwards. */
export function moveRequest(accountId: string, emailId: string, mailboxId: string): JmapRequest {
  return jmapRequest([['Email/set', { accountId, update: { [emailId]: { mailboxIds: { [mailboxId]: true } } } }, '0']])
}

export function destroyRequest(accountId: string, emailIds: string[]): JmapRequest {
  return jmapRequest([['Email/set', { accountId, destroy: emailIds }, '0']])
}

export function identityRequest(accountId: string): JmapRequest {
  return jmapRequest([['Identity/get', { accountId }, '0']])
}

export interface Draft {
  from: Address
  to: Address[]
  cc: Address[]
  subject: string
  text: string
  attachments: Attachment[]
  /** The message replied to (its headers give inReplyTo and references). */
  replyTo?: Pick<OpenMessage, 'messageId' | 'references'> | null
}

/** The Email/set `create` object of a composed message in `mailboxId` with `keywords`. */
export function emailCreate(
  draft: Draft,
  mailboxId: string,
  keywords: Record<string, boolean>,
): Record<string, unknown> {
  const email: Record<string, unknown> = {
    from: [draft.from],
    to: draft.to,
    subject: draft.subject,
    mailboxIds: { [mailboxId]: true },
    keywords,
    textBody: [{ partId: 'body1', type: 'text/plain' }],
    bodyValues: { body1: { value: draft.text } },
  }
  if (draft.cc.length > 0) email.cc = draft.cc
  const parent = draft.replyTo
  const first = parent?.messageId?.[0]
  if (first) {
    email.inReplyTo = [first]
    const refs = [...(parent?.references ?? [])]
    if (!refs.includes(first)) refs.push(first)
    email.references = refs
  }
  if (draft.attachments.length > 0) {
    email.attachments = draft.attachments.map((a) => ({
      blobId: a.blobId,
      type: a.type || 'application/octet-stream',
      name: a.name,
      size: a.size,
    }))
  }
  return email
}

/** Saves a draft in the Drafts mailbox; a previous version of it is replaced (mail is immutable). */
export function saveDraftRequest(
  accountId: string,
  draft: Draft,
  draftsId: string,
  replacing: string | null = null,
): JmapRequest {
  const args: Record<string, unknown> = {
    accountId,
    create: { draft1: emailCreate(draft, draftsId, { $draft: true, $seen: true }) },
  }
  if (replacing) args.destroy = [replacing]
  return jmapRequest([['Email/set', args, '0']])
}

/** Creates the message in Sent and submits it in the same request. */
export function sendRequest(accountId: string, draft: Draft, sentId: string, identityId: string): JmapRequest {
  return jmapRequest([
    ['Email/set', { accountId, create: { draft1: emailCreate(draft, sentId, { $seen: true }) } }, '0'],
    [
      'EmailSubmission/set',
      {
        accountId,
        create: { submission1: { emailId: '#draft1', identityId } },
        onSuccessUpdateEmail: { '#submission1': { 'keywords/$draft': null } },
      },
      '1',
    ],
  ])
}

// ---- replies ----------------------------------------------------------------------------------

type Obj = Record<string, unknown>
const obj = (v: unknown): Obj => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Obj) : {})
const str = (v: unknown): string => (typeof v === 'string' ? v : '')
const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0)
const strs = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [])
const flags = (v: unknown): Record<string, boolean> => {
  const out: Record<string, boolean> = {}
  for (const [k, x] of Object.entries(obj(v))) if (x === true) out[k] = true
  return out
}
const addresses = (v: unknown): Address[] =>
  Array.isArray(v)
    ? v
        .map(obj)
        .filter((a) => str(a.email) !== '')
        .map((a) => ({ name: str(a.name) || null, email: str(a.email) }))
    : []

/** The account: the first key of `accounts` in the session. */
export function sessionAccount(session: unknown): string {
  const first = Object.keys(obj(obj(session).accounts))[0]
  if (!first) throw new Error('Failed to connect to mail server')
  return first
}

/**
 * The method responses of a reply; a method-level error ("error" response) becomes a thrown
 * error with its description or type.
 */
export function responses(reply: unknown): Invocation[] {
  const list = obj(reply).methodResponses
  if (!Array.isArray(list)) throw new Error('Invalid JMAP response')
  const out = list.filter((r): r is Invocation => Array.isArray(r) && typeof r[0] === 'string') as Invocation[]
  for (const [name, args] of out) {
    if (name === 'error') {
      const a = obj(args)
      throw new Error(str(a.description) || str(a.type) || 'JMAP request failed')
    }
  }
  return out
}

/** The arguments of the response to `callId` (or the first one named `name`). */
export function responseOf(reply: unknown, name: string, callId?: string): Obj {
  const list = responses(reply)
  const hit = list.find((r) => r[0] === name && (callId === undefined || r[2] === callId))
  if (!hit) throw new Error(`Missing ${name} response`)
  return obj(hit[1])
}

export function readMailboxes(reply: unknown): Mailbox[] {
  const list = responseOf(reply, 'Mailbox/get').list
  return (Array.isArray(list) ? list : [])
    .map(obj)
    .filter((m) => str(m.id) !== '')
    .map((m) => ({
      id: str(m.id),
      name: str(m.name),
      role: str(m.role) || null,
      totalEmails: num(m.totalEmails),
      unreadEmails: num(m.unreadEmails),
      sortOrder: num(m.sortOrder),
    }))
}

const ROLE_ORDER = ['inbox', 'drafts', 'sent', 'archive', 'junk', 'trash']

/** Inbox first, then the other roles in their usual order, then by sortOrder and name. */
export function sortMailboxes(list: Mailbox[]): Mailbox[] {
  const rank = (m: Mailbox) => {
    const i = m.role ? ROLE_ORDER.indexOf(m.role) : -1
    return i < 0 ? ROLE_ORDER.length : i
  }
  return [...list].sort((a, b) => rank(a) - rank(b) || a.sortOrder - b.sortOrder || a.name.localeCompare(b.name))
}

export function mailboxByRole(list: Mailbox[], role: string): Mailbox | undefined {
  return list.find((m) => m.role === role)
}

function entry(e: Obj): ListEntry {
  return {
    id: str(e.id),
    threadId: str(e.threadId),
    subject: str(e.subject) || '(No subject)',
    from: addresses(e.from),
    to: addresses(e.to),
    cc: addresses(e.cc),
    receivedAt: str(e.receivedAt),
    preview: str(e.preview),
    hasAttachment: e.hasAttachment === true,
    keywords: flags(e.keywords),
    mailboxIds: flags(e.mailboxIds),
  }
}

function emailList(args: Obj): Obj[] {
  return (Array.isArray(args.list) ? args.list : []).map(obj).filter((e) => str(e.id) !== '')
}

/** The list from the query's Email/get, in the order the query gave. */
export function readList(reply: unknown): ListEntry[] {
  const list = emailList(responseOf(reply, 'Email/get')).map(entry)
  const ids = strs(responses(reply).find((r) => r[0] === 'Email/query')?.[1]?.ids)
  if (ids.length === 0) return list
  const rank = new Map(ids.map((id, i) => [id, i]))
  return list.sort((a, b) => (rank.get(a.id) ?? ids.length) - (rank.get(b.id) ?? ids.length))
}

function bodyText(parts: unknown, values: Obj): string {
  return (Array.isArray(parts) ? parts : [])
    .map(obj)
    .map((p) => str(obj(values[str(p.partId)]).value) || str(p.value))
    .filter((t) => t !== '')
    .join('\n')
}

function openMessage(e: Obj): OpenMessage {
  const values = obj(e.bodyValues)
  const textParts = Array.isArray(e.textBody) ? e.textBody.map(obj) : []
  const htmlParts = Array.isArray(e.htmlBody) ? e.htmlBody.map(obj) : []
  return {
    ...entry(e),
    messageId: strs(e.messageId),
    inReplyTo: strs(e.inReplyTo),
    references: strs(e.references),
    text: bodyText(
      textParts.filter((p) => str(p.type).startsWith('text/plain') || !str(p.type)),
      values,
    ),
    // An HTML body equal to the text parts means the message has no HTML of its own.
    html: bodyText(
      htmlParts.filter((p) => str(p.type).startsWith('text/html')),
      values,
    ),
    attachments: (Array.isArray(e.attachments) ? e.attachments : []).map(obj).map((a) => ({
      blobId: str(a.blobId),
      type: str(a.type) || 'application/octet-stream',
      name: str(a.name),
      size: num(a.size),
    })),
  }
}

export function readMessage(reply: unknown): OpenMessage | null {
  const e = emailList(responseOf(reply, 'Email/get'))[0]
  return e ? openMessage(e) : null
}

/** The messages of a thread, oldest first. */
export function readThread(reply: unknown): OpenMessage[] {
  return emailList(responseOf(reply, 'Email/get', '1'))
    .map(openMessage)
    .sort((a, b) => a.receivedAt.localeCompare(b.receivedAt))
}

export function readIdentity(reply: unknown): Identity {
  const list = responseOf(reply, 'Identity/get').list
  const first = (Array.isArray(list) ? list : []).map(obj).find((i) => str(i.id) !== '')
  if (!first) throw new Error('No email identity found')
  return { id: str(first.id), email: str(first.email), name: str(first.name) }
}

/** Throws the server's description of a failed create/update/destroy, or `fallback`. */
export function checkSet(args: Obj, key: string, kind: 'create' | 'update' | 'destroy', fallback: string): void {
  const field = kind === 'create' ? 'notCreated' : kind === 'update' ? 'notUpdated' : 'notDestroyed'
  const failed = obj(args[field])[key]
  if (failed !== undefined) throw new Error(str(obj(failed).description) || fallback)
  if (kind === 'create' && obj(args.created)[key] === undefined) throw new Error(fallback)
}

/** The id of the created draft1 of an Email/set reply. */
export function createdId(args: Obj, fallback: string): string {
  checkSet(args, 'draft1', 'create', fallback)
  return str(obj(obj(args.created).draft1).id)
}

/** Checks a send reply: the e-mail and then the submission. */
export function readSend(reply: unknown): void {
  const list = obj(reply).methodResponses
  if (!Array.isArray(list)) throw new Error('Failed to send email')
  // A failed method answers "error"; tell which step failed.
  const byId = (id: string) => list.find((r) => Array.isArray(r) && r[2] === id) as Invocation | undefined
  const email = byId('0')
  if (!email || email[0] !== 'Email/set') throw new Error(str(obj(email?.[1]).description) || 'Failed to create draft')
  createdId(obj(email[1]), 'Failed to create draft')
  const sub = byId('1')
  if (!sub || sub[0] !== 'EmailSubmission/set')
    throw new Error(str(obj(sub?.[1]).description) || 'Failed to send email')
  checkSet(obj(sub[1]), 'submission1', 'create', 'Failed to send email')
}

/** Whether a list entry matches a search text (subject, people, preview), for searching without the server. */
export function matchesText(e: ListEntry, text: string): boolean {
  const words = text.toLowerCase().split(/\s+/).filter(Boolean)
  const hay = [e.subject, e.preview, ...[...e.from, ...e.to, ...e.cc].flatMap((a) => [a.name ?? '', a.email])]
    .join(' ')
    .toLowerCase()
  return words.every((w) => hay.includes(w))
}

// ---- addresses and composing --------------------------------------------------------------------

export function formatAddress(a: Address): string {
  return a.name ? `${a.name} <${a.email}>` : a.email
}

/** "Ann <a@x>, b@y; c@z" into addresses; an entry without an "@" is rejected. */
export function parseAddresses(text: string): Address[] {
  const out: Address[] = []
  for (const raw of text.split(/[,;]/)) {
    const part = raw.trim()
    if (!part) continue
    const m = /^(.*)<([^<>\s]+)>$/.exec(part)
    const email = (m ? m[2] : part).trim()
    if (!/^[^@\s]+@[^@\s]+$/.test(email)) throw new Error(`Invalid address: ${part}`)
    const name = m ? m[1].trim().replace(/^"(.*)"$/, '$1') : ''
    out.push(name ? { name, email } : { email })
  }
  return out
}

const prefixed = (prefix: string, subject: string) =>
  new RegExp(`^${prefix}:`, 'i').test(subject.trim()) ? subject.trim() : `${prefix}: ${subject.trim()}`

export type ComposeMode = 'new' | 'reply' | 'replyAll' | 'forward'

export interface ComposeSeed {
  to: Address[]
  cc: Address[]
  subject: string
  text: string
  attachments: Attachment[]
  replyTo: OpenMessage | null
}

function quote(m: OpenMessage): string {
  const who = m.from[0] ? formatAddress(m.from[0]) : 'someone'
  const when = m.receivedAt ? new Date(m.receivedAt).toUTCString() : ''
  const body = (m.text || htmlToText(m.html)).replace(/\r\n/g, '\n')
  return (
    `\n\nOn ${when}, ${who} wrote:\n` +
    body
      .split('\n')
      .map((l) => `> ${l}`)
      .join('\n')
  )
}

/** Plain text of an HTML body for quoting (tags dropped, entities decoded by the parser). */
export function htmlToText(html: string): string {
  if (!html) return ''
  const doc = new DOMParser().parseFromString(html, 'text/html')
  return (doc.body?.textContent ?? '').trim()
}

const sameAddress = (a: Address, b: string) => a.email.toLowerCase() === b.toLowerCase()

/** What the composer starts with for a reply, reply-all or forward of `m` by `me`. */
export function composeSeed(mode: ComposeMode, m: OpenMessage | null, me: string): ComposeSeed {
  if (!m || mode === 'new') return { to: [], cc: [], subject: '', text: '', attachments: [], replyTo: null }
  if (mode === 'forward') {
    const head = [
      '',
      '',
      '---------- Forwarded message ----------',
      `From: ${m.from.map(formatAddress).join(', ')}`,
      `Date: ${m.receivedAt ? new Date(m.receivedAt).toUTCString() : ''}`,
      `Subject: ${m.subject}`,
      `To: ${m.to.map(formatAddress).join(', ')}`,
      '',
    ].join('\n')
    return {
      to: [],
      cc: [],
      subject: prefixed('Fwd', m.subject),
      text: head + (m.text || htmlToText(m.html)),
      attachments: m.attachments.map((a) => ({ ...a })),
      replyTo: null,
    }
  }
  const to = m.from.length > 0 ? [m.from[0]] : []
  let cc: Address[] = []
  if (mode === 'replyAll') {
    const seen = new Set([me.toLowerCase(), ...to.map((a) => a.email.toLowerCase())])
    cc = [...m.to, ...m.cc].filter((a) => {
      const k = a.email.toLowerCase()
      if (seen.has(k)) return false
      seen.add(k)
      return true
    })
    // Replying to one's own message answers its recipients.
    if (to.length > 0 && sameAddress(to[0], me) && cc.length > 0) return { ...replyBase(m), to: cc, cc: [] }
  }
  return { ...replyBase(m), to, cc }
}

function replyBase(m: OpenMessage): ComposeSeed {
  return { to: [], cc: [], subject: prefixed('Re', m.subject), text: quote(m), attachments: [], replyTo: m }
}
