import assert from 'node:assert/strict'
import { test } from 'node:test'
import { widgetFor } from '../src/agent.ts'
import { demoIds, joinSocket, push, sleep, startTestServer, waitFor } from './helpers.ts'

const BLOCK = /```(?:present|sharepad)\s*\n([\s\S]*?)```/g

test('the demo agent answers in its DM: working message, growing steps, then text with one widget', async () => {
  const t = await startTestServer({ agentDelayMs: 15 })
  const alice = await t.login('alice@zavik.test')
  const token = alice.tokens.access_token
  const { dms } = await demoIds(t, token)
  const dm = dms.find((d: any) => d.members.some((m: any) => m.is_bot))
  const agentId = dm.members.find((m: any) => m.is_bot).user_id
  const s = await joinSocket(t.srv, '/ws', 'chat:lobby', token)
  assert.equal((await push(s.channel, 'subscribe', { channel_id: dm.id })).status, 'ok')

  await t.api('POST', `/channels/${dm.id}/messages/`, { token, body: { content: 'What is the plan for the beta?' } })
  const fromAgent = () =>
    s.events
      .filter((e) => e.event.startsWith('message.') && e.payload.data.user_id === agentId)
      .map((e) => ({ event: e.event, m: e.payload.data }))
  const done = await waitFor(
    () => fromAgent().find((x) => x.event === 'message.update' && !x.m.agent_working),
    3000,
    'final answer',
  )
  const seq = fromAgent()

  assert.equal(seq[0].event, 'message.new')
  assert.equal(seq[0].m.agent_working, true)
  assert.deepEqual(
    seq[0].m.agent_steps.map((st: any) => [st.tool, st.status]),
    [['_thinking', 'in_progress']],
  )
  assert.ok(seq[0].m.bot_app_id, "the agent's messages carry its bot id")
  assert.ok(
    seq.every((x) => x.m.id === seq[0].m.id),
    'one message, updated in place',
  )
  assert.ok(seq.slice(1).every((x) => x.event === 'message.update'))
  assert.deepEqual(seq[seq.length - 1], done, 'the final text is the last event')

  // While working: the steps only grow, and only the last one is in progress.
  let prev = 0
  for (const { m } of seq.slice(0, -1)) {
    assert.equal(m.agent_working, true)
    assert.ok(m.agent_steps.length >= prev)
    prev = m.agent_steps.length
    assert.deepEqual(
      m.agent_steps.map((st: any) => st.status),
      [...m.agent_steps.slice(0, -1).map(() => 'done'), 'in_progress'],
    )
  }
  assert.ok(seq.length >= 4, `updates: ${seq.length}`)

  const final = done.m
  assert.ok(
    final.agent_steps.length >= 3 &&
      final.agent_steps.every((st: any) => st.status === 'done' && st.finished_at >= st.started_at),
  )
  const blocks = [...final.content.matchAll(BLOCK)]
  assert.equal(blocks.length, 1)
  const widget = JSON.parse(blocks[0][1])
  assert.equal(widget.type, 'timeline')
  assert.ok(Array.isArray(widget.events))
  assert.ok(final.content.replace(BLOCK, '').trim().length > 0, 'text besides the widget')

  // The stored message is the final one.
  const page = (await t.api('GET', `/channels/${dm.id}/messages/?limit=1&offset=0`, { token })).body.data
  assert.equal(page.messages[0].id, final.id)
  assert.equal(page.messages[0].content, final.content)
  assert.equal(page.messages[0].agent_working, false)
})

test('the agent ignores thread replies and conversations it is not part of', async () => {
  const t = await startTestServer({ agentDelayMs: 5 })
  const alice = await t.login('alice@zavik.test')
  const token = alice.tokens.access_token
  const { dms } = await demoIds(t, token)
  const human = dms.find((d: any) => d.members.every((m: any) => !m.is_bot))
  const agentDm = dms.find((d: any) => d.members.some((m: any) => m.is_bot))
  const root = (await t.api('POST', `/channels/${agentDm.id}/messages/`, { token, body: { content: 'hi' } })).body.data
  const count = async (id: string) =>
    (await t.api('GET', `/channels/${id}/messages/?limit=500&offset=0`, { token })).body.data.count
  await sleep(200)
  const afterFirst = await count(agentDm.id)
  await t.api('POST', `/channels/${agentDm.id}/messages/`, {
    token,
    body: { content: 'in a thread', parent_id: root.id },
  })
  const humanBefore = await count(human.id)
  await t.api('POST', `/channels/${human.id}/messages/`, { token, body: { content: 'no agent here' } })
  await sleep(200)
  assert.equal(await count(agentDm.id), afterFirst, 'no answer to a thread reply')
  assert.equal(await count(human.id), humanBefore + 1, 'no answer where the agent is absent')
})

test('widgets are chosen by the question and are valid for their type', () => {
  const cases: [string, string, string][] = [
    ['compare the options in a table', 'table', 'rows'],
    ['start a poll please', 'poll', 'options'],
    ['show me the metrics', 'kpi', 'metrics'],
    ["what's the roadmap", 'timeline', 'events'],
    ['hello', 'checklist', 'items'],
  ]
  for (const [q, type, member] of cases) {
    const w = widgetFor(q, 3)
    assert.equal(w.type, type, q)
    assert.ok(Array.isArray(w[member]), `${q}: ${member}`)
  }
})
