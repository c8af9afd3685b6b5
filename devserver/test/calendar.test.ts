import assert from 'node:assert/strict'
import { test } from 'node:test'
import { startTestServer, type TestServer } from './helpers.ts'

/** The browser's part of the link: open the consent page, press a button, follow the redirect. */
async function consent(t: TestServer, url: string, decision: string) {
  assert.ok(url.startsWith(t.srv.apiBase + '/calendar/consent/'), url)
  const pageRes = await fetch(url)
  assert.equal(pageRes.status, 200)
  assert.match(pageRes.headers.get('content-security-policy') ?? '', /default-src 'none'/)
  const html = await pageRes.text()
  const action = /<form method="post" action="([^"]+)"/.exec(html)![1]
  const res = await fetch(t.srv.origin + action, {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: `decision=${decision}`,
    redirect: 'manual',
  })
  return res
}

async function linked(t: TestServer, email: string) {
  const token = (await t.login(email)).tokens.access_token as string
  const url = (await t.api('GET', '/calendar/connect', { token })).body.data.url
  const res = await consent(t, url, 'allow')
  assert.equal(res.status, 303)
  return token
}

test('linking through the consent page: deny, allow, single use, status, disconnect', async () => {
  const t = await startTestServer()
  const token = (await t.login('alice@zavik.test')).tokens.access_token
  assert.deepEqual((await t.api('GET', '/calendar/status', { token })).body.data.connected, false)

  const denied = await consent(t, (await t.api('GET', '/calendar/connect', { token })).body.data.url, 'deny')
  assert.equal(denied.status, 303)
  assert.match(denied.headers.get('location')!, /calendar_connected=false$/)
  assert.equal((await t.api('GET', '/calendar/status', { token })).body.data.connected, false)

  const url = (await t.api('GET', '/calendar/connect', { token })).body.data.url
  const allowed = await consent(t, url, 'allow')
  assert.match(allowed.headers.get('location')!, /calendar_connected=true$/)
  const back = await fetch(new URL(allowed.headers.get('location')!, t.srv.origin))
  assert.match(await back.text(), /Calendar connected/)
  const status = (await t.api('GET', '/calendar/status', { token })).body.data
  assert.equal(status.connected, true)
  assert.equal(status.email, 'alice@zavik.test')
  // The link works once; a made-up one never.
  assert.equal((await fetch(url)).status, 404)
  assert.equal((await fetch(t.srv.apiBase + '/calendar/consent/not-a-link')).status, 404)
  // Bob is not linked by Alice's consent.
  const bob = (await t.login('bob@zavik.test')).tokens.access_token
  assert.equal((await t.api('GET', '/calendar/status', { token: bob })).body.data.connected, false)

  assert.equal((await t.api('DELETE', '/calendar/disconnect', { token })).status, 200)
  assert.equal((await t.api('GET', '/calendar/status', { token })).body.data.connected, false)
  const list = await t.api('GET', '/calendar/events/list?time_min=2026-01-01T00:00:00Z&time_max=2026-02-01T00:00:00Z', {
    token,
  })
  assert.equal(list.status, 409)
  assert.match(list.body.error.message, /reconnect/)
  assert.equal((await t.api('GET', '/calendar/status')).status, 401)
})

test('events: create, list by range, update, delete, per user', async () => {
  const t = await startTestServer()
  const token = await linked(t, 'alice@zavik.test')
  const bob = await linked(t, 'bob@zavik.test')
  const create = (body: unknown, tk = token) => t.api('POST', '/calendar/events/create', { token: tk, body })

  const made = await create({
    title: '  Design review ',
    all_day: false,
    start_time: '2026-03-10T09:00:00+01:00',
    end_time: '2026-03-10T10:30:00+01:00',
    description: 'Agenda',
    location: 'Room 4',
    attendee_emails: ['bob@zavik.test'],
  })
  assert.equal(made.status, 200, JSON.stringify(made.body))
  const ev = made.body.data
  assert.equal(ev.title, 'Design review')
  assert.equal(ev.start, '2026-03-10T09:00:00+01:00')
  assert.equal(ev.end, '2026-03-10T10:30:00+01:00')
  assert.deepEqual(ev.attendee_emails, ['bob@zavik.test'])
  const allDay = (await create({ title: 'Offsite', all_day: true, start_time: '2026-03-20', end_time: '2026-03-21' }))
    .body.data
  await create({ title: 'Bob only', start_time: '2026-03-10T08:00:00Z', end_time: '2026-03-10T09:00:00Z' }, bob)

  const list = async (min: string, max: string, tk = token) =>
    (
      await t.api(
        'GET',
        `/calendar/events/list?time_min=${encodeURIComponent(min)}&time_max=${encodeURIComponent(max)}`,
        { token: tk },
      )
    ).body.data.events.map((e: any) => e.title)
  assert.deepEqual(await list('2026-03-01T00:00:00Z', '2026-04-07T00:00:00Z'), ['Design review', 'Offsite'])
  // The offset in the query survives: 09:00+01:00 is 08:00Z, so a range ending 08:00Z leaves it out.
  assert.deepEqual(await list('2026-03-10T00:00:00+00:00', '2026-03-10T08:00:00+00:00'), [])
  assert.deepEqual(await list('2026-03-10T08:15:00Z', '2026-03-10T08:20:00Z'), ['Design review'])
  assert.deepEqual(await list('2026-03-01T00:00:00Z', '2026-04-01T00:00:00Z', bob), ['Bob only'])

  const patched = await t.api('PATCH', `/calendar/events/${ev.id}`, {
    token,
    body: { title: 'Design review (moved)', start_time: '2026-03-11T09:00:00Z', end_time: '2026-03-11T10:00:00Z' },
  })
  assert.equal(patched.status, 200)
  assert.equal(patched.body.data.location, 'Room 4', 'members not sent stay')
  assert.equal(patched.body.data.start, '2026-03-11T09:00:00Z')
  // Bob can neither change nor delete Alice's event.
  assert.equal((await t.api('PATCH', `/calendar/events/${ev.id}`, { token: bob, body: { title: 'x' } })).status, 404)
  assert.equal((await t.api('DELETE', `/calendar/events/${ev.id}/delete`, { token: bob })).status, 404)

  assert.equal((await t.api('DELETE', `/calendar/events/${allDay.id}/delete`, { token })).status, 200)
  assert.deepEqual(await list('2026-03-01T00:00:00Z', '2026-04-07T00:00:00Z'), ['Design review (moved)'])
  assert.equal((await t.api('DELETE', `/calendar/events/${allDay.id}/delete`, { token })).status, 404)
})

test('event data is checked', async () => {
  const t = await startTestServer()
  const token = await linked(t, 'alice@zavik.test')
  const base = { title: 'T', start_time: '2026-03-10T09:00:00Z', end_time: '2026-03-10T10:00:00Z' }
  const cases: [string, unknown, RegExp][] = [
    ['a JSON null', null, /JSON object/],
    ['a list', [], /JSON object/],
    ['an empty title', { ...base, title: '   ' }, /title/],
    ['no start', { ...base, start_time: undefined }, /start_time/],
    ['a bad time', { ...base, end_time: 'soon' }, /end_time/],
    ['an end before the start', { ...base, end_time: '2026-03-10T08:00:00Z' }, /before/],
    ['a bad attendee', { ...base, attendee_emails: ['not-an-address'] }, /e-mail/],
    ['all_day as text', { ...base, all_day: 'yes' }, /all_day/],
  ]
  for (const [name, body, want] of cases) {
    const raw = body === null ? 'null' : JSON.stringify(body)
    const r = await t.api('POST', '/calendar/events/create', {
      token,
      raw,
      headers: { 'Content-Type': 'application/json' },
    })
    assert.equal(r.status, 400, name)
    assert.match(r.body.error.message, want, name)
  }
  const made = (await t.api('POST', '/calendar/events/create', { token, body: base })).body.data
  const bad = await t.api('PATCH', `/calendar/events/${made.id}`, { token, body: { end_time: '2026-03-10T08:00:00Z' } })
  assert.equal(bad.status, 400)
  const after = await t.api(
    'GET',
    '/calendar/events/list?time_min=2026-03-10T00:00:00Z&time_max=2026-03-11T00:00:00Z',
    {
      token,
    },
  )
  assert.equal(after.body.data.events[0].end, base.end_time, 'a refused change changes nothing')
  const range = await t.api('GET', '/calendar/events/list?time_min=x&time_max=2026-03-11T00:00:00Z', { token })
  assert.equal(range.status, 400)
})
