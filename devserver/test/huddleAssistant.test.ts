import assert from 'node:assert/strict'
import { test } from 'node:test'
import { demoIds, joinSocket, push, sleep, startTestServer, waitFor } from './helpers.ts'

async function until(pred: () => Promise<unknown>, what: string, ms = 3000): Promise<void> {
  const end = Date.now() + ms
  while (!(await pred())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
    await sleep(10)
  }
}

const PAD = /```(sharepad|present|url)\s*\n([\s\S]*?)```/g

async function huddleAgent() {
  const t = await startTestServer({ agentDelayMs: 10 })
  const alice = await t.login('alice@zavik.test')
  const token = alice.tokens.access_token
  const { ws, byName } = await demoIds(t, token)
  const created = await t.api('POST', `/workspaces/${ws.id}/bots/`, {
    token,
    body: {
      name: 'Huddle · Keen Owl',
      description: 'Personal AI assistant auto-created for huddle calls',
      webhook_url: '',
      llm_model: 'qwen3.6',
      is_huddle_agent: true,
      sandbox_size_mb: 512,
      source_channel_id: byName('general').id,
    },
  })
  assert.ok(created.status < 300, JSON.stringify(created.body))
  const agent = created.body.data
  const dm = (await t.api('POST', `/workspaces/${ws.id}/dms/`, { token, body: { user_ids: [agent.bot_user_id] } })).body
    .data
  const s = await joinSocket(t.srv, '/ws', 'chat:lobby', token)
  assert.equal((await push(s.channel, 'subscribe', { channel_id: dm.id })).status, 'ok')
  // Asked while its sandbox starts, an agent says so; the questions here come once it runs.
  const status = async () =>
    (await t.api('GET', `/workspaces/${ws.id}/bots/${agent.id}/respin/`, { token })).body.data.status
  await until(async () => (await status()) === 'running', 'the sandbox')
  const ask = async (content: string, from = agent.bot_user_id) => {
    const mark = s.events.length
    await t.api('POST', `/dms/${dm.id}/messages`, { token, body: { content, encrypted: false, key_version: 0 } })
    const mine = () =>
      s.events.slice(mark).filter((e) => e.event.startsWith('message.') && e.payload.data.user_id === from)
    const final = await waitFor(
      () => mine().find((e) => !e.payload.data.agent_working && e.payload.data.content),
      3000,
      `answer to ${content}`,
    )
    return { final: final.payload.data, events: mine() }
  }
  return { t, ws, token, agent, dm, ask, status }
}

test('a huddle assistant works first, then answers in plain text; widgets and links only when asked', async () => {
  const { ask } = await huddleAgent()
  const cases: [string, string[]][] = [
    ['What should we decide today?', []],
    ['show a checklist for the launch', ['sharepad']],
    ['share a link to the notes', ['url']],
  ]
  for (const [q, kinds] of cases) {
    const { final, events } = await ask(q)
    assert.equal(events[0].event, 'message.new')
    assert.equal(events[0].payload.data.agent_working, true, `${q}: working first`)
    assert.equal(events.at(-1)!.event, 'message.update')
    const blocks = [...final.content.matchAll(PAD)]
    assert.deepEqual(
      blocks.map((b) => b[1]),
      kinds,
      q,
    )
    for (const b of blocks) {
      const v = JSON.parse(b[2])
      if (b[1] === 'url') assert.match(v.url, /^http:\/\/127\.0\.0\.1:\d+\//)
      else assert.equal(v.type, 'checklist')
    }
    assert.ok(final.content.replace(PAD, '').trim(), `${q}: text besides the blocks`)
  }
})

test('"/clear" gets a short acknowledgement without a working phase', async () => {
  const { ask } = await huddleAgent()
  const { final, events } = await ask('/clear')
  assert.equal(final.content, 'Context cleared.')
  assert.ok(events.every((e) => !e.payload.data.agent_working))
})

test('a respin goes back to running after a short while', async () => {
  const { t, ws, token, agent, status } = await huddleAgent()
  const r = await t.api('POST', `/workspaces/${ws.id}/bots/${agent.id}/respin/`, { token })
  assert.ok(r.status < 300)
  assert.equal(r.body.data.status, 'pending')
  await until(async () => (await status()) === 'running', 'running again')
})

test('a workspace bot answers in its direct message without being mentioned', async () => {
  const { t, ws, token, dm } = await huddleAgent()
  const members = (await t.api('GET', `/workspaces/${ws.id}/members`, { token })).body.data.members
  const helper = members.find((m: any) => m.is_bot && m.display_name === 'Helper')
  assert.ok(helper, 'Helper is a bot member')
  const hdm = (await t.api('POST', `/workspaces/${ws.id}/dms/`, { token, body: { user_ids: [helper.user_id] } })).body
    .data
  assert.notEqual(hdm.id, dm.id)
  await t.api('POST', `/dms/${hdm.id}/messages`, { token, body: { content: 'what is 6*7', encrypted: false } })
  let answer: any
  await until(async () => {
    const page = (await t.api('GET', `/channels/${hdm.id}/messages/?limit=20&offset=0`, { token })).body.data
    answer = page.messages.find((m: any) => m.user_id === helper.user_id)
    return answer
  }, 'Helper answers')
  assert.match(answer.content, /6 \* 7 = 42/)
})
