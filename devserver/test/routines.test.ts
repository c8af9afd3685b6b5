import assert from 'node:assert/strict'
import { test } from 'node:test'
import { cronMatches, nextRuns, parseCron, routinesOf } from '../src/routines.ts'
import { demoIds, joinSocket, push, startTestServer, waitFor, type TestServer } from './helpers.ts'

async function setup(t: TestServer) {
  const token = (await t.login('alice@zavik.test')).tokens.access_token
  const ids = await demoIds(t, token)
  const agents = (await t.api('GET', `/workspaces/${ids.ws.id}/bots/`, { token })).body.data.bots
  const ada = agents.find((a: any) => a.name === 'Ada')
  const base = `/workspaces/${ids.ws.id}/bots/routines/`
  const create = (body: object) => t.api('POST', base, { token, body })
  return { token, ...ids, ada, base, create }
}

const local = (y: number, mo: number, d: number, h: number, mi: number) => new Date(y, mo - 1, d, h, mi)

test('schedules: fields, ranges, steps and lists; day of month or day of week; the next runs', () => {
  const ok: [string, Date, boolean][] = [
    ['0 9 * * 1-5', local(2026, 12, 14, 9, 0), true], // a Monday
    ['0 9 * * 1-5', local(2026, 12, 13, 9, 0), false], // a Sunday
    ['*/15 * * * *', local(2026, 12, 13, 7, 45), true],
    ['*/15 * * * *', local(2026, 12, 13, 7, 46), false],
    ['5,10 8-9 * * *', local(2026, 12, 13, 9, 10), true],
    ['0 0 * * 7', local(2026, 12, 13, 0, 0), true], // 7 is Sunday as well
    ['0 0 1 * 1', local(2026, 12, 14, 0, 0), true], // both days restricted: either matches
    ['0 0 1 * 1', local(2026, 12, 15, 0, 0), false],
  ]
  for (const [expr, at, want] of ok) {
    const c = parseCron(expr)
    assert.ok(typeof c !== 'string', expr)
    assert.equal(cronMatches(c, at), want, `${expr} at ${at}`)
  }
  for (const bad of ['', '* * * *', '60 * * * *', '* 24 * * *', '* * 0 * *', '5-1 * * * *', '*/0 * * * *', 'a * * * *'])
    assert.equal(typeof parseCron(bad), 'string', bad)

  const next = nextRuns('0 9 * * 1-5', local(2026, 12, 11, 10, 0), 3) // a Friday after nine
  assert.deepEqual(
    next.map((d) => [d.getDate(), d.getHours(), d.getMinutes()]),
    [
      [14, 9, 0],
      [15, 9, 0],
      [16, 9, 0],
    ],
  )
})

test('routines are created, listed, read, updated and deleted; bad fields are refused', async () => {
  const t = await startTestServer()
  const { token, ws, byName, ada, base, create } = await setup(t)
  const general = byName('general')

  const created = await create({
    name: 'Morning digest',
    prompt: 'Summarise yesterday',
    bot_user_id: ada.id,
    trigger_type: 'schedule',
    schedule_preset: 'weekdays',
    output_channel_id: general.id,
  })
  assert.equal(created.status, 200, JSON.stringify(created.body))
  const r = created.body.data.routine
  assert.equal(r.schedule_cron, '0 9 * * 1-5', 'a preset reads as its expression')
  assert.deepEqual(r.bot_app, {
    id: ada.id,
    name: 'Ada',
    bot_user_id: ada.bot_user_id,
    avatar_url: r.bot_app.avatar_url,
  })
  assert.deepEqual(r.output_channel, { id: general.id, name: 'general', type: 'public' })
  assert.equal(r.is_active, true)
  assert.match(r.api_token, /^rt_/)
  assert.equal(r.next_runs.length, 3)

  const list = (await t.api('GET', base, { token })).body.data.routines
  assert.deepEqual(
    list.map((x: any) => x.id),
    [r.id],
  )
  const patched = await t.api('PATCH', `${base}${r.id}/`, {
    token,
    body: { name: 'Evening digest', schedule_cron: '0 18 * * *', is_active: false, bot_app_id: ada.id },
  })
  assert.equal(patched.status, 200, JSON.stringify(patched.body))
  const detail = (await t.api('GET', `${base}${r.id}/`, { token })).body.data.routine
  assert.deepEqual(
    [detail.name, detail.schedule_cron, detail.is_active, detail.prompt],
    ['Evening digest', '0 18 * * *', false, 'Summarise yesterday'],
  )

  const valid = { name: 'x', prompt: 'y', bot_user_id: ada.id, trigger_type: 'api' }
  const refusals: [string, object, number, RegExp][] = [
    ['no name', { ...valid, name: '' }, 400, /name is required/],
    ['no prompt', { ...valid, prompt: ' ' }, 400, /prompt is required/],
    ['unknown trigger', { ...valid, trigger_type: 'cron' }, 400, /trigger_type/],
    ['unknown agent', { ...valid, bot_user_id: 'nope' }, 400, /not an agent/],
    ['schedule without one', { ...valid, trigger_type: 'schedule' }, 400, /schedule_cron or schedule_preset/],
    ['bad expression', { ...valid, trigger_type: 'schedule', schedule_cron: '61 * * * *' }, 400, /minute/],
    ['unknown preset', { ...valid, trigger_type: 'schedule', schedule_preset: 'monthly' }, 400, /preset/],
    ['event without channel', { ...valid, trigger_type: 'channel_event' }, 400, /listen_channel_id/],
    ['channel of nobody', { ...valid, output_channel_id: 'nope' }, 404, /Channel not found/],
  ]
  for (const [what, body, status, message] of refusals) {
    const res = await create(body)
    assert.equal(res.status, status, what)
    assert.match(res.body.error.message, message, what)
  }
  const guest = (await t.login('frank@zavik.test')).tokens.access_token
  assert.equal((await t.api('GET', base, { token: guest })).status, 403)
  const other = (await t.api('GET', '/workspaces/', { token })).body.data.workspaces.find((w: any) => w.id !== ws.id)
  assert.equal((await t.api('GET', `/workspaces/${other.id}/bots/routines/${r.id}/`, { token })).status, 404)

  assert.equal((await t.api('DELETE', `${base}${r.id}/`, { token })).status, 200)
  assert.equal((await t.api('GET', `${base}${r.id}/`, { token })).status, 404)
})

test('firing a routine posts its run into the output channel, named in the metadata, and keeps its history', async () => {
  const t = await startTestServer({ agentDelayMs: 10 })
  const { token, byName, ada, base, create } = await setup(t)
  const general = byName('general')
  const s = await joinSocket(t.srv, '/ws', 'chat:lobby', token)
  await push(s.channel, 'subscribe', { channel_id: general.id })
  const r = (
    await create({
      name: 'Roadmap check',
      prompt: 'What is on the roadmap?',
      bot_user_id: ada.id,
      trigger_type: 'api',
      output_channel_id: general.id,
    })
  ).body.data.routine

  const fired = await t.api('POST', `${base}${r.id}/fire/`, { token })
  assert.equal(fired.status, 200)
  assert.equal(fired.body.data.run.status, 'running')
  assert.equal(fired.body.data.run.trigger, 'manual')
  const final = await waitFor(
    () =>
      s.events.find(
        (e) =>
          e.event === 'message.update' && e.payload.data.metadata?.routine_id === r.id && !e.payload.data.agent_working,
      ),
    5000,
    'the final post',
  )
  const m = final.payload.data
  assert.equal(m.channel_id, general.id)
  assert.equal(m.user_id, ada.bot_user_id)
  assert.equal(m.metadata.routine_name, 'Roadmap check')
  assert.equal(m.metadata.prompt, 'What is on the roadmap?')
  assert.ok(m.content.startsWith('🔄 Routine: Roadmap check\n'), m.content)
  assert.ok(m.content.includes('```present'), 'the answer holds its widget')
  const first = s.events.find((e) => e.event === 'message.new' && e.payload.data.id === m.id)
  assert.equal(first?.payload.data.agent_working, true, 'the run shows as working first')

  const detail = (await t.api('GET', `${base}${r.id}/`, { token })).body.data.routine
  const runs = detail.runs
  assert.equal(runs.length, 1)
  assert.deepEqual([runs[0].status, runs[0].message_id, runs[0].channel_id], ['completed', m.id, general.id])
  assert.ok(detail.last_run_at)

  // A suspended agent cannot run it.
  await t.api('POST', `/sandboxes/${ada.sandbox_id}/suspend/`, { token })
  const refused = await t.api('POST', `${base}${r.id}/fire/`, { token })
  assert.equal(refused.status, 409)
  assert.match(refused.body.error.message, /suspended/)
})

test('schedules fire in their minute, once; a keyword in the watched channel fires its routine', async () => {
  const t = await startTestServer({ agentDelayMs: 5 })
  const { token, byName, ada, base, create } = await setup(t)
  const random = byName('random')
  const general = byName('general')
  const sched = (
    await create({
      name: 'Quarter hour',
      prompt: 'status',
      bot_user_id: ada.id,
      trigger_type: 'schedule',
      schedule_cron: '*/15 * * * *',
      output_channel_id: random.id,
    })
  ).body.data.routine
  const paused = (
    await create({
      name: 'Paused',
      prompt: 'status',
      bot_user_id: ada.id,
      trigger_type: 'schedule',
      schedule_cron: '*/15 * * * *',
      output_channel_id: random.id,
    })
  ).body.data.routine
  await t.api('PATCH', `${base}${paused.id}/`, { token, body: { is_active: false } })
  const rs = routinesOf(t.srv.app)

  assert.deepEqual(rs.tick(local(2026, 12, 13, 10, 14)), [], 'not its minute')
  const fired = rs.tick(local(2026, 12, 13, 10, 15))
  assert.deepEqual(
    fired.map((x) => [x.routine_id, x.trigger]),
    [[sched.id, 'schedule']],
  )
  assert.deepEqual(rs.tick(local(2026, 12, 13, 10, 15)), [], 'once per minute')

  const kw = (
    await create({
      name: 'Incident helper',
      prompt: 'Collect the facts',
      bot_user_id: ada.id,
      trigger_type: 'channel_event',
      listen_channel_id: general.id,
      listen_keyword: 'Outage',
      output_channel_id: random.id,
    })
  ).body.data.routine
  const runsOf = async () => (await t.api('GET', `${base}${kw.id}/`, { token })).body.data.routine.runs
  await t.api('POST', `/channels/${general.id}/messages/`, { token, body: { content: 'all quiet' } })
  await t.api('POST', `/channels/${random.id}/messages/`, { token, body: { content: 'an outage elsewhere' } })
  assert.equal((await runsOf()).length, 0)
  await t.api('POST', `/channels/${general.id}/messages/`, { token, body: { content: 'We have an OUTAGE' } })
  const runs = await runsOf()
  assert.deepEqual(
    runs.map((x: any) => [x.trigger, x.channel_id]),
    [['keyword', random.id]],
  )
})
