import assert from 'node:assert/strict'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { test } from 'node:test'
import { demoIds, joinSocket, push, sleep, startTestServer, waitFor, type TestServer } from './helpers.ts'

async function setup(t: TestServer, email = 'alice@zavik.test') {
  const login = await t.login(email)
  const token = login.tokens.access_token
  const ids = await demoIds(t, token)
  const base = `/workspaces/${ids.ws.id}/bots/`
  const list = async () => (await t.api('GET', base, { token })).body.data.bots
  const ada = (await list()).find((a: any) => a.name === 'Ada')
  return { token, user: login.user, ...ids, base, list, ada }
}

/** Every workspace.bot_updated the user socket hears, as [event, status]. */
async function botEvents(t: TestServer, token: string, userId: string) {
  const s = await joinSocket(t.srv, '/ws/user', `user_notifications:${userId}`, token)
  return (botAppId: string) =>
    s.events
      .filter((e) => e.event === 'workspace.bot_updated' && e.payload.data.bot_app_id === botAppId)
      .map((e) => [e.payload.data.event, e.payload.data.status])
}

test('an agent is created as a bot user with a sandbox and a DM, and becomes running; bad input is refused', async () => {
  const t = await startTestServer({ agentDelayMs: 20 })
  const { token, user, base, list, byName, ws } = await setup(t)
  const seen = await botEvents(t, token, user.id)
  const general = byName('general')

  const res = await t.api('POST', base, {
    token,
    body: {
      name: 'Scout',
      description: 'Finds things',
      webhook_url: '',
      llm_model: '',
      is_huddle_agent: false,
      sandbox_size_mb: 512,
      loop_profile: 'coder',
      source_channel_id: general.id,
    },
  })
  assert.equal(res.status, 200, JSON.stringify(res.body))
  const a = res.body.data
  for (const k of ['id', 'bot_user_id', 'name', 'avatar_url', 'sandbox_id']) assert.ok(k in a, k)
  assert.deepEqual([a.name, a.status, a.sandbox_size_mb, a.loop_profile], ['Scout', 'creating', 512, 'coder'])
  assert.ok(a.dm_channel_id, 'the creator has a DM with the agent')

  await waitFor(() => seen(a.id).some(([, s]) => s === 'running'), 3000, 'running')
  assert.deepEqual(seen(a.id), [
    ['created', 'creating'],
    ['ready', 'running'],
  ])
  assert.equal((await list()).find((x: any) => x.id === a.id).status, 'running')
  const members = (await t.api('GET', `/channels/${general.id}/members`, { token })).body.data
  assert.ok(JSON.stringify(members).includes(a.bot_user_id), 'the agent joined its source channel')
  const dms = (await t.api('GET', `/workspaces/${ws.id}/dms/`, { token })).body.data
  assert.ok(dms.some((d: any) => d.id === a.dm_channel_id && d.members.some((m: any) => m.user_id === a.bot_user_id)))

  const profiles = (await t.api('GET', `${base}profiles/`, { token })).body.data.profiles
  assert.ok(profiles.coder && profiles.default)

  const refusals: [string, object, number][] = [
    ['no name', { name: ' ' }, 400],
    ['unknown profile', { name: 'x', loop_profile: 'turbo' }, 400],
    ['size not an integer', { name: 'x', sandbox_size_mb: 1.5 }, 400],
    ['size too large', { name: 'x', sandbox_size_mb: 1 << 20 }, 400],
    ['huddle flag not a flag', { name: 'x', is_huddle_agent: 'yes' }, 400],
    ['webhook not http', { name: 'x', webhook_url: 'file:///etc/passwd' }, 400],
    ['source channel unknown', { name: 'x', source_channel_id: 'nope' }, 404],
  ]
  for (const [what, body, status] of refusals) {
    const r = await t.api('POST', base, { token, body })
    assert.equal(r.status, status, `${what}: ${JSON.stringify(r.body)}`)
  }
  const guest = (await t.login('frank@zavik.test')).tokens.access_token
  assert.equal((await t.api('POST', base, { token: guest, body: { name: 'x' } })).status, 403)
  assert.deepEqual((await t.api('GET', base, { token: guest })).body.data.bots, [])
})

test('suspend, resume, restart, respin and delete take effect and are announced', async () => {
  const t = await startTestServer({ agentDelayMs: 150 })
  const { token, user, base, list, ada } = await setup(t)
  const seen = await botEvents(t, token, user.id)
  const sb = `/sandboxes/${ada.sandbox_id}`
  const state = async () => (await list()).find((x: any) => x.id === ada.id)?.status

  assert.equal((await t.api('POST', `${sb}/suspend/`, { token })).body.data.status, 'suspended')
  assert.equal(await state(), 'suspended')
  assert.equal((await t.api('POST', `${sb}/restart/`, { token })).body.data.status, 'stopped')
  await waitFor(() => seen(ada.id).some(([e]) => e === 'restarted'), 3000, 'restarted')
  assert.equal((await t.api('POST', `${sb}/suspend/`, { token })).status, 200)
  assert.equal((await t.api('POST', `${sb}/resume/`, { token })).body.data.status, 'running')
  assert.equal((await t.api('POST', `${sb}/resume/`, { token })).status, 200, 'resuming a running sandbox is fine')

  const respin = await t.api('POST', `${base}${ada.id}/respin/`, { token })
  assert.equal(respin.status, 202)
  assert.equal(respin.body.data.status, 'pending')
  assert.equal((await t.api('GET', `${base}${ada.id}/respin/`, { token })).body.data.status, 'pending')
  assert.equal((await t.api('POST', `${sb}/suspend/`, { token })).status, 409, 'no suspend while being created')
  await waitFor(() => seen(ada.id).some(([e]) => e === 'respun'), 3000, 'respun')
  assert.equal((await t.api('GET', `${base}${ada.id}/respin/`, { token })).body.data.status, 'running')

  assert.deepEqual(seen(ada.id), [
    ['suspended', 'suspended'],
    ['restarting', 'stopped'],
    ['restarted', 'running'],
    ['suspended', 'suspended'],
    ['resumed', 'running'],
    ['respinning', 'creating'],
    ['respun', 'running'],
  ])

  assert.equal((await t.api('DELETE', `${base}${ada.id}/`, { token })).status, 200)
  assert.deepEqual(seen(ada.id).at(-1), ['deleted', 'stopped'])
  assert.equal(await state(), undefined)
  assert.equal((await t.api('GET', `${base}${ada.id}/`, { token })).status, 404)
  assert.equal((await t.api('POST', `${sb}/resume/`, { token })).status, 404)
  assert.equal((await t.api('GET', `${sb}/preview/`, { token })).status, 404)
})

test('a mention in a channel runs a build with two live workers and a preview page that changes; stopping one worker, then all', async () => {
  const t = await startTestServer({ agentDelayMs: 250 })
  const { token, base, byName, ada } = await setup(t)
  const general = byName('general')
  const s = await joinSocket(t.srv, '/ws', 'chat:lobby', token)
  await push(s.channel, 'subscribe', { channel_id: general.id })
  const fromAda = () =>
    s.events
      .filter((e) => e.event.startsWith('message.') && e.payload.data.user_id === ada.bot_user_id)
      .map((e) => e.payload.data)

  await t.api('POST', `/channels/${general.id}/messages/`, { token, body: { content: '@agent build a landing page' } })
  const working = await waitFor(
    () =>
      fromAda().find((m) => m.agent_workers?.length === 2 && m.agent_workers.every((w: any) => w.steps.length >= 1)),
    5000,
    'two workers',
  )
  assert.equal(working.agent_working, true)
  assert.deepEqual(working.preview, { url: working.preview.url, active: true, sandbox_id: ada.sandbox_id })
  for (const w of working.agent_workers) {
    assert.equal(w.status, 'running')
    assert.ok(w.worker_id && w.started_at)
  }

  // The preview: the address in the message needs access, the one the binding gives carries it.
  const pv = (await t.api('GET', `/sandboxes/${ada.sandbox_id}/preview/`, { token })).body.data
  assert.equal(pv.url, working.preview.url)
  assert.equal((await fetch(pv.url)).status, 403)
  const html = await fetch(pv.preview_url)
  assert.equal(html.status, 200)
  assert.match(html.headers.get('content-type') ?? '', /text\/html/)
  assert.match(html.headers.get('content-security-policy') ?? '', /default-src 'none'/)
  const pageState = async () => (await fetch(pv.preview_url + '&format=json')).json() as Promise<any>
  const v1 = (await pageState()).version
  let p2: any = null
  for (let i = 0; i < 60 && !(p2?.version > v1); i++) {
    await sleep(50)
    p2 = await pageState()
  }
  assert.ok(p2.version > v1, 'the page changes while the agent works')
  assert.equal(p2.building, true)

  // Stop one worker: it is cancelled, the other goes on.
  const [w1, w2] = working.agent_workers.map((w: any) => w.worker_id)
  const one = await t.api('POST', `${base}${ada.id}/interrupt/`, {
    token,
    body: { channel_id: general.id, worker_id: w1 },
  })
  assert.deepEqual(one.body.data, { interrupted: true, channel_id: general.id, worker_id: w1 })
  const byId = (m: any, id: string) => m.agent_workers?.find((w: any) => w.worker_id === id)
  const after1 = await waitFor(() => fromAda().find((m) => byId(m, w1)?.status === 'cancelled'), 2000, 'cancelled')
  assert.equal(byId(after1, w1).status, 'cancelled')
  assert.equal(byId(after1, w2).status, 'running')
  assert.equal(after1.agent_working, true)
  const stepsOf2 = byId(after1, w2).steps.length
  await waitFor(() => byId(fromAda().at(-1), w2).steps.length > stepsOf2, 3000, 'the other worker goes on')
  assert.equal(byId(fromAda().at(-1), w1).steps.length, byId(after1, w1).steps.length, 'the stopped one does not')

  // Stop everything: the message stops working and nothing moves afterwards.
  const all = await t.api('POST', `${base}${ada.id}/interrupt/`, { token, body: { channel_id: general.id } })
  assert.equal(all.body.data.interrupted, true)
  const stopped = await waitFor(() => fromAda().find((m) => !m.agent_working), 2000, 'stopped')
  assert.match(stopped.content, /^Stopped by Alice/)
  assert.ok(stopped.agent_workers.every((w: any) => w.status === 'cancelled'))
  assert.ok(
    [...stopped.agent_steps, ...stopped.agent_workers.flatMap((w: any) => w.steps)].every(
      (st: any) => st.status !== 'in_progress',
    ),
  )
  const count = fromAda().length
  await sleep(600)
  assert.equal(fromAda().length, count, 'no update after the stop')
  assert.equal((await pageState()).building, false)
  const again = await t.api('POST', `${base}${ada.id}/interrupt/`, { token, body: { channel_id: general.id } })
  assert.equal(again.body.data.interrupted, false, 'nothing left to stop')
})

test('a "stop" message stops the run; a suspended agent says so instead of working; other channels are ignored', async () => {
  const t = await startTestServer({ agentDelayMs: 60 })
  const { token, byName, ada } = await setup(t)
  const random = byName('random')
  const s = await joinSocket(t.srv, '/ws', 'chat:lobby', token)
  await push(s.channel, 'subscribe', { channel_id: random.id })
  const fromAda = () =>
    s.events
      .filter((e) => e.event.startsWith('message.') && e.payload.data.user_id === ada.bot_user_id)
      .map((e) => e.payload.data)
  const post = (content: string) => t.api('POST', `/channels/${random.id}/messages/`, { token, body: { content } })

  await post('no mention here')
  await post('@Ada what is the roadmap?')
  await waitFor(() => fromAda().find((m) => m.agent_steps?.length >= 2), 3000, 'working')
  await post('stop')
  const last = await waitFor(() => fromAda().find((m) => !m.agent_working), 2000, 'stopped')
  assert.match(last.content, /^Stopped by Alice/)
  assert.ok(last.agent_steps.some((st: any) => st.status === 'cancelled'))
  const n = fromAda().length
  await sleep(300)
  assert.equal(fromAda().length, n)
  assert.equal(new Set(fromAda().map((m) => m.id)).size, 1, 'one answer only, to the mention')

  await t.api('POST', `/sandboxes/${ada.sandbox_id}/suspend/`, { token })
  await post('@agent build a page')
  const reply = await waitFor(() => fromAda().find((m) => m.content.includes('suspended')), 3000, 'suspended reply')
  assert.equal(reply.agent_working, false)
  await sleep(200)
  assert.equal(new Set(fromAda().map((m) => m.id)).size, 2, 'the stopped run and the reply: no new run while suspended')
})

test('agents outlive a restart of the server with a data file; one being created comes back running', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'zv-agents-'))
  try {
    const dataFile = join(dir, 'state.json')
    const first = await startTestServer({ dataFile, agentDelayMs: 5000 })
    const { token, base } = await setup(first)
    const created = (await first.api('POST', base, { token, body: { name: 'Keeper' } })).body.data
    assert.equal(created.status, 'creating')
    await first.srv.close()

    const second = await startTestServer({ dataFile })
    const again = await setup(second)
    const kept = (await again.list()).find((a: any) => a.id === created.id)
    assert.deepEqual([kept?.name, kept?.status, kept?.sandbox_id], ['Keeper', 'running', created.sandbox_id])
    assert.ok(again.ada, 'the demo agent is still there')
    await second.srv.close()
  } finally {
    rmSync(dir, { recursive: true, force: true })
  }
})
