// Calendar: the link to an outside calendar and its events, per user. The outside provider is played by a consent
// page of our own, opened in the system browser: approving links the calendar and sends the browser back with
// "calendar_connected=true". Events keep the members the client sends (title, all_day, start_time, end_time,
// description, location, attendee_emails) and carry id, start and end for the client's lists.
import type { App } from '../app.ts'
import type { ApiRouter, Ctx } from '../context.ts'
import { ApiError, RawReply, badRequest, notFound } from '../http.ts'
import type { Store } from '../store.ts'
import { isPlainObject, randomToken } from '../util.ts'

export const PROVIDER = 'google'
const CONSENT_TTL_MS = 10 * 60 * 1000
const MAX_FORM_BYTES = 4096
const MAX_EVENTS_PER_USER = 5000
const EMAIL = /^[^\s@<>",]+@[^\s@<>",]+\.[^\s@<>",]+$/

export interface CalendarLinkRec {
  user_id: string
  provider: string
  account_email: string
  connected_at: string
}

export interface CalendarEventRec {
  id: string
  user_id: string
  title: string
  description: string
  location: string
  all_day: boolean
  start_time: string
  end_time: string
  attendee_emails: string[]
  created: string
  updated: string
}

interface PendingConsent {
  id: string
  user_id: string
  expires: number
}

interface CalendarData {
  links: Record<string, CalendarLinkRec>
  events: CalendarEventRec[]
  pending: PendingConsent[]
}

export function calendarOf(store: Store): CalendarData {
  const d = store.data as { calendar?: CalendarData }
  return (d.calendar ??= { links: {}, events: [], pending: [] })
}

/** The event as the client reads it. */
export function eventView(e: CalendarEventRec) {
  return {
    id: e.id,
    title: e.title,
    description: e.description,
    location: e.location,
    all_day: e.all_day,
    start_time: e.start_time,
    end_time: e.end_time,
    start: e.start_time,
    end: e.end_time,
    attendee_emails: e.attendee_emails,
    attendees: e.attendee_emails.map((email) => ({ email, response_status: 'needsAction' })),
    created: e.created,
    updated: e.updated,
  }
}

function requireLink(ctx: Ctx): CalendarLinkRec {
  const link = calendarOf(ctx.app.store).links[ctx.user.id]
  if (!link) throw new ApiError(409, 'CALENDAR_NOT_CONNECTED', 'Calendar not connected: reconnect your calendar')
  return link
}

function time(v: unknown, key: string): string {
  if (typeof v !== 'string' || !v.trim() || v.length > 64 || Number.isNaN(Date.parse(v)))
    throw badRequest(`${key} must be a date or time`, 'VALIDATION_ERROR')
  return v.trim()
}

function text(v: unknown, key: string, max: number): string {
  if (v === null || v === undefined) return ''
  if (typeof v !== 'string') throw badRequest(`${key} must be a string`, 'VALIDATION_ERROR')
  if (v.length > max) throw badRequest(`${key} is longer than ${max} characters`, 'VALIDATION_ERROR')
  return v
}

function emails(v: unknown): string[] {
  if (v === null || v === undefined) return []
  if (!Array.isArray(v) || v.length > 100) throw badRequest('attendee_emails must be a list of up to 100 addresses')
  return v.map((x) => {
    if (typeof x !== 'string' || !EMAIL.test(x.trim()) || x.length > 254)
      throw badRequest(`not an e-mail address: ${JSON.stringify(x)}`, 'VALIDATION_ERROR')
    return x.trim()
  })
}

/** Applies the members present in `body` to `e` (all required on creation) and checks the result. */
function apply(e: CalendarEventRec, body: Record<string, unknown>, creating: boolean): void {
  const has = (k: string) => creating || k in body
  if (has('title')) {
    const title = text(body.title, 'title', 1000).trim()
    if (!title) throw badRequest('title must not be empty', 'VALIDATION_ERROR')
    e.title = title
  }
  if (has('start_time')) e.start_time = time(body.start_time, 'start_time')
  if (has('end_time')) e.end_time = time(body.end_time, 'end_time')
  if (has('all_day')) {
    if (body.all_day !== undefined && body.all_day !== null && typeof body.all_day !== 'boolean')
      throw badRequest('all_day must be true or false', 'VALIDATION_ERROR')
    e.all_day = body.all_day === true
  }
  if (has('description')) e.description = text(body.description, 'description', 8000)
  if (has('location')) e.location = text(body.location, 'location', 1000)
  if (has('attendee_emails')) e.attendee_emails = emails(body.attendee_emails)
  if (Date.parse(e.end_time) < Date.parse(e.start_time))
    throw badRequest('end_time must not be before start_time', 'VALIDATION_ERROR')
}

async function eventBody(ctx: Ctx): Promise<Record<string, unknown>> {
  const body = await ctx.json()
  if (!isPlainObject(body)) throw badRequest('Event data must be a JSON object', 'VALIDATION_ERROR')
  return body
}

function ownEvent(ctx: Ctx): CalendarEventRec {
  const e = calendarOf(ctx.app.store).events.find((x) => x.id === ctx.params.id && x.user_id === ctx.user.id)
  if (!e) throw notFound('Event not found')
  return e
}

const esc = (s: string) =>
  s.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]!)

function page(status: number, body: string): RawReply {
  return new RawReply(
    status,
    {
      'Content-Type': 'text/html; charset=utf-8',
      'Cache-Control': 'no-store',
      'Content-Security-Policy':
        "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'",
      'X-Frame-Options': 'DENY',
    },
    `<!DOCTYPE html><html lang="en"><head><meta charset="utf-8"><title>Calendar access</title>
<style>body{font-family:system-ui,sans-serif;background:#f1f3f4;display:flex;align-items:center;justify-content:center;min-height:100vh;margin:0}
main{background:#fff;border-radius:10px;padding:28px 32px;max-width:440px;box-shadow:0 6px 24px rgba(0,0,0,.08)}
h1{font-size:1.2rem}button{font:inherit;padding:8px 18px;margin-right:8px;border-radius:6px;border:1px solid #888;cursor:pointer}
.allow{background:#1a73e8;color:#fff;border-color:#1a73e8}</style></head><body><main>${body}</main></body></html>`,
  )
}

function takePending(app: App, id: string): PendingConsent | null {
  const cal = calendarOf(app.store)
  const now = Date.now()
  cal.pending = cal.pending.filter((p) => p.expires > now)
  return cal.pending.find((p) => p.id === id) ?? null
}

const consentPath = (id: string) => `/api/v1/calendar/consent/${id}`

export function registerCalendar(r: ApiRouter): void {
  r.add('GET', '/calendar/status', (ctx) => {
    const link = calendarOf(ctx.app.store).links[ctx.user.id]
    return link
      ? { connected: true, provider: link.provider, email: link.account_email, connected_at: link.connected_at }
      : { connected: false, provider: PROVIDER, email: null, connected_at: null }
  })

  r.add('GET', '/calendar/connect', (ctx) => {
    const cal = calendarOf(ctx.app.store)
    const now = Date.now()
    cal.pending = cal.pending.filter((p) => p.expires > now && p.user_id !== ctx.user.id)
    const p: PendingConsent = { id: randomToken(18), user_id: ctx.user.id, expires: now + CONSENT_TTL_MS }
    cal.pending.push(p)
    ctx.app.store.changed()
    return { url: ctx.app.store.origin + consentPath(p.id), provider: PROVIDER }
  })

  // The provider's consent page, in the user's browser (no bearer token there): the link itself is the secret.
  r.add(
    'GET',
    '/calendar/consent/:id',
    (ctx) => {
      const p = takePending(ctx.app, ctx.params.id)
      if (!p) return page(404, '<h1>Link expired</h1><p>Ask zavik for a new link to connect your calendar.</p>')
      const who = ctx.app.store.user(p.user_id)
      return page(
        200,
        `<h1>Calendar (simulated provider)</h1>
<p><strong>zavik</strong> wants to see, create, change and delete events in the calendar of
${esc(who?.email ?? 'your account')}.</p>
<form method="post" action="${consentPath(p.id)}">
<button class="allow" name="decision" value="allow" type="submit">Allow</button>
<button name="decision" value="deny" type="submit">Cancel</button>
</form>`,
      )
    },
    false,
  )

  r.add(
    'POST',
    '/calendar/consent/:id',
    async (ctx) => {
      const p = takePending(ctx.app, ctx.params.id)
      if (!p) return page(404, '<h1>Link expired</h1><p>Ask zavik for a new link to connect your calendar.</p>')
      const decision = new URLSearchParams((await ctx.raw(MAX_FORM_BYTES)).toString('utf8')).get('decision')
      if (decision !== 'allow' && decision !== 'deny') return page(400, '<h1>Choose Allow or Cancel</h1>')
      const cal = calendarOf(ctx.app.store)
      cal.pending = cal.pending.filter((x) => x !== p)
      const user = ctx.app.store.user(p.user_id)
      if (decision === 'allow' && user) {
        cal.links[p.user_id] = {
          user_id: p.user_id,
          provider: PROVIDER,
          account_email: user.email,
          connected_at: ctx.app.now(),
        }
      }
      ctx.app.store.changed()
      const ok = decision === 'allow' && !!user
      return new RawReply(
        303,
        { Location: `/api/v1/calendar/connected?calendar_connected=${ok}`, 'Cache-Control': 'no-store' },
        '',
      )
    },
    false,
  )

  // Where the provider sends the browser back.
  r.add(
    'GET',
    '/calendar/connected',
    (ctx) =>
      ctx.query.get('calendar_connected') === 'true'
        ? page(200, '<h1>Calendar connected</h1><p>You can close this tab and return to zavik.</p>')
        : page(200, '<h1>Calendar not connected</h1><p>You can close this tab and return to zavik.</p>'),
    false,
  )

  r.add('DELETE', '/calendar/disconnect', (ctx) => {
    delete calendarOf(ctx.app.store).links[ctx.user.id]
    ctx.app.store.changed()
    return { disconnected: true }
  })

  r.add('POST', '/calendar/events/create', async (ctx) => {
    const body = await eventBody(ctx)
    requireLink(ctx)
    const cal = calendarOf(ctx.app.store)
    if (cal.events.filter((e) => e.user_id === ctx.user.id).length >= MAX_EVENTS_PER_USER)
      throw badRequest('Too many events', 'LIMIT_REACHED')
    const now = ctx.app.now()
    const e: CalendarEventRec = {
      id: ctx.app.store.id(),
      user_id: ctx.user.id,
      title: '',
      description: '',
      location: '',
      all_day: false,
      start_time: '',
      end_time: '',
      attendee_emails: [],
      created: now,
      updated: now,
    }
    apply(e, body, true)
    cal.events.push(e)
    ctx.app.store.changed()
    return eventView(e)
  })

  r.add('PATCH', '/calendar/events/:id', async (ctx) => {
    const body = await eventBody(ctx)
    requireLink(ctx)
    const e = ownEvent(ctx)
    const next = { ...e, attendee_emails: [...e.attendee_emails] }
    apply(next, body, false)
    Object.assign(e, next, { updated: ctx.app.now() })
    ctx.app.store.changed()
    return eventView(e)
  })

  r.add('DELETE', '/calendar/events/:id/delete', (ctx) => {
    requireLink(ctx)
    const e = ownEvent(ctx)
    const cal = calendarOf(ctx.app.store)
    cal.events = cal.events.filter((x) => x !== e)
    ctx.app.store.changed()
    return { deleted: true, id: e.id }
  })

  r.add('GET', '/calendar/events/list', (ctx) => {
    requireLink(ctx)
    const min = Date.parse(time(ctx.query.get('time_min'), 'time_min'))
    const max = Date.parse(time(ctx.query.get('time_max'), 'time_max'))
    if (max < min) throw badRequest('time_max must not be before time_min', 'VALIDATION_ERROR')
    const events = calendarOf(ctx.app.store)
      .events.filter((e) => e.user_id === ctx.user.id)
      .filter((e) => {
        const s = Date.parse(e.start_time)
        const end = Date.parse(e.end_time)
        // Overlaps [min, max); an event without length counts at its start.
        return s < max && (end > min || (end === s && s >= min))
      })
      .sort((a, b) => Date.parse(a.start_time) - Date.parse(b.start_time) || a.id.localeCompare(b.id))
      .map(eventView)
    return { events, time_min: ctx.query.get('time_min'), time_max: ctx.query.get('time_max') }
  })
}
