import assert from 'node:assert/strict'
import { test } from 'node:test'
import { answer, styleOf } from '../src/bots.ts'
import { joinSocket, sleep, startTestServer, waitFor } from './helpers.ts'

async function setup() {
  const t = await startTestServer()
  const alice = await t.login('alice@zavik.test') // owner
  const carol = await t.login('carol@zavik.test') // member
  const token = alice.tokens.access_token
  const ws = (await t.api('GET', '/workspaces/', { token })).body.data.workspaces[0]
  const channels = (await t.api('GET', `/workspaces/${ws.id}/channels/`, { token })).body.data.channels
  const general = channels.find((c: any) => c.name === 'general') ?? channels[0]
  const W = `/workspaces/${ws.id}/bots/workspace-bots/`
  const create = (body: unknown, who = token) => t.api('POST', W, { token: who, body })
  return { t, alice, carol, token, ws, general, W, create }
}

test('the responder answers in the style its prompt asks for, the same way every time', () => {
  const cases: [string, string, string][] = [
    ['', 'what is 6 * 7?', '6 * 7 = 42.'],
    ['Talk like a pirate.', 'hello', 'Arr! Hello, I be Bot. Yo-ho!'],
    ['Be formal.', '2 + 2', 'Certainly. 2 + 2 = 4. Kind regards, Bot.'],
    ['Keep it brief.', 'how do we ship the release?', 'You asked about "how do we ship the release".'],
    ['Be cheerful!', 'hi there', 'Hello, I am Bot! Happy to help! 😊'],
    ['', '@Bot 1/0', '1 / 0 has no answer.'],
  ]
  for (const [prompt, q, want] of cases) {
    assert.equal(answer({ name: 'Bot', system_prompt: prompt }, q), want, `${prompt} / ${q}`)
    assert.equal(answer({ name: 'Bot', system_prompt: prompt }, q), want)
  }
  assert.equal(styleOf('You are a PIRATE captain'), 'pirate')
})

test('bots: create with validation, list, update, ask, delete; private bots stay with their creator', async () => {
  const { t, token, carol, W, create } = await setup()
  for (const [body, status, code] of [
    [{ system_prompt: 'x' }, 400, 'VALIDATION_ERROR'],
    [{ name: 'X', llm_model: 'no-such-model' }, 400, 'INVALID_MODEL'],
    [{ name: 'X', loop_profile: 'sideways' }, 400, 'VALIDATION_ERROR'],
    [{ name: 'X', sandbox_size_mb: 0.5 }, 400, 'VALIDATION_ERROR'],
    [{ name: 'X', enable_thinking: 'yes' }, 400, 'VALIDATION_ERROR'],
    [[1], 400, 'BAD_REQUEST'],
  ] as const) {
    const r = await create(body)
    assert.equal(r.status, status, JSON.stringify(body))
    assert.equal(r.body.error.code, code, JSON.stringify(body))
  }
  const made = await create({
    name: 'Polly',
    system_prompt: 'Talk like a pirate',
    llm_model: 'gpt-4o',
    enable_thinking: true,
  })
  assert.equal(made.status, 200)
  const bot = made.body.data
  assert.equal(bot.bot_app_id, bot.id)
  assert.equal(bot.loop_profile, 'default')
  assert.equal(bot.enable_thinking, true)
  assert.match(bot.avatar_url, /\/avatars\/.+\.svg$/)
  assert.equal((await create({ name: 'polly', system_prompt: '' })).status, 409)

  const B = `${W}${bot.id}/`
  const upd = await t.api('PATCH', B, {
    token,
    body: { auto_tts: true, kokoro_voice: 'am_adam', llm_model: '', llm_connector_id: '', description: 'Arr' },
  })
  assert.equal(upd.status, 200)
  assert.equal(upd.body.data.auto_tts, true)
  assert.equal(upd.body.data.kokoro_voice, 'am_adam')
  assert.equal(upd.body.data.llm_model, 'zavik-default')
  assert.equal((await t.api('PATCH', B, { token, body: { kokoro_voice: 'robot' } })).status, 400)
  // Only the creator or an admin changes a bot; members may ask it.
  assert.equal((await t.api('PATCH', B, { token: carol.tokens.access_token, body: { name: 'Mine' } })).status, 403)
  const ask = await t.api('POST', `${B}ask/`, { token: carol.tokens.access_token, body: { message: 'hello' } })
  assert.equal(ask.body.data.answer, 'Arr! Hello, I be Polly. Yo-ho!')
  assert.equal((await t.api('POST', `${B}ask/`, { token, body: {} })).status, 400)

  const secret = (await create({ name: 'Secret', system_prompt: '', visibility: 'private' })).body.data
  const carolSees = (await t.api('GET', W, { token: carol.tokens.access_token })).body.data.map((b: any) => b.name)
  assert.ok(carolSees.includes('Polly') && !carolSees.includes('Secret'))
  assert.equal((await t.api('DELETE', `${W}${secret.id}/`, { token: carol.tokens.access_token })).status, 404)

  assert.equal((await t.api('DELETE', B, { token })).status, 200)
  assert.equal((await t.api('POST', `${B}ask/`, { token, body: { message: 'x' } })).status, 404)
})

test('bots: added to a channel, a mention gets its answer there; removed, it stays quiet', async () => {
  const { t, token, alice, general, W, create } = await setup()
  const events = (await joinSocket(t.srv, '/ws/user', `user_notifications:${alice.user.id}`, token)).events
  const bot = (await create({ name: 'Formalist', system_prompt: 'Always be formal.' })).body.data
  await waitFor(() => events.find((e) => e.event === 'workspace.bot_updated'), 3000, 'bot_updated')
  const B = `${W}${bot.id}/`
  const add = await t.api('POST', `${B}channels/`, { token, body: { channel_id: general.id } })
  assert.equal(add.status, 200)
  assert.deepEqual(
    add.body.data.channels.map((c: any) => c.id),
    [general.id],
  )
  assert.equal((await t.api('POST', `${B}channels/`, { token, body: { channel_id: general.id } })).status, 409)
  assert.equal((await t.api('POST', `${B}channels/`, { token, body: { channel_id: 'nope' } })).status, 404)
  assert.deepEqual(
    (await t.api('GET', `${B}channels/`, { token })).body.data.channels.map((c: any) => c.id),
    [general.id],
  )

  const post = (content: string) => t.api('POST', `/channels/${general.id}/messages/`, { token, body: { content } })
  const answers = async () =>
    (await t.api('GET', `/channels/${general.id}/messages/?limit=20`, { token })).body.data.messages.filter(
      (m: any) => m.user_id === bot.bot_user_id,
    )
  assert.equal((await post('@Formalist what is 3 + 4?')).status, 200)
  const got = await (async () => {
    for (let i = 0; i < 100; i++) {
      const a = await answers()
      if (a.length) return a
      await sleep(30)
    }
    return []
  })()
  assert.equal(got[0].content, 'Certainly. 3 + 4 = 7. Kind regards, Formalist.')

  assert.equal((await t.api('DELETE', `${B}channels/${general.id}/`, { token })).status, 200)
  assert.equal((await t.api('DELETE', `${B}channels/${general.id}/`, { token })).status, 404)
  await post('@Formalist are you there?')
  await sleep(400)
  assert.equal((await answers()).length, 1)
})

test('bot pictures: random and generated patterns are real SVG, an upload is an image, delete clears', async () => {
  const { t, token, W, create } = await setup()
  const bot = (await create({ name: 'Pic', system_prompt: '' })).body.data
  const A = `${W}${bot.id}/avatar/`
  const r1 = (await t.api('POST', A, { token })).body.data.avatar_url
  const r2 = (await t.api('POST', A, { token })).body.data.avatar_url
  assert.notEqual(r1, r2)
  const g1 = (await t.api('PATCH', A, { token, body: { prompt: 'a red fox' } })).body.data.avatar_url
  const g2 = (await t.api('PATCH', A, { token, body: { prompt: 'a red fox' } })).body.data.avatar_url
  assert.equal(g1, g2)
  const svg = await fetch(g1)
  assert.equal(svg.headers.get('content-type'), 'image/svg+xml')
  assert.match(await svg.text(), /^<svg[\s\S]*<\/svg>\s*$/)

  const png = Buffer.from(
    '89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d4944415478da63f8ffff3f0005fe02fea7d6a4b70000000049454e44ae426082',
    'hex',
  )
  const form = new FormData()
  form.append('avatar', new Blob([png]), 'face.png')
  const up = await fetch(t.srv.apiBase + A, {
    method: 'PUT',
    headers: { Authorization: `Bearer ${token}` },
    body: form,
  })
  const url = ((await up.json()) as any).data.avatar_url
  const served = await fetch(url)
  assert.equal(served.headers.get('content-type'), 'image/png')
  assert.deepEqual(Buffer.from(await served.arrayBuffer()), png)
  const bad = new FormData()
  bad.append('avatar', new Blob(['<svg/>']), 'x.svg')
  assert.equal(
    (await fetch(t.srv.apiBase + A, { method: 'PUT', headers: { Authorization: `Bearer ${token}` }, body: bad }))
      .status,
    400,
  )

  assert.equal((await t.api('DELETE', A, { token })).body.data.avatar_url, '')
  assert.equal((await fetch(url)).status, 404)
})

test('models and the workspace setting: catalogues, unknown provider or model refused, key never echoed', async () => {
  const { t, token, carol, ws } = await setup()
  const models = (await t.api('GET', `/workspaces/${ws.id}/bots/models/`, { token })).body.data.models
  assert.ok(models.length > 0 && models.every((m: any) => m.id && m.name))
  const byok = (await t.api('GET', '/connectors/llm-models/', { token })).body.data
  assert.ok(byok.providers.some((p: any) => p.slug === 'openai'))
  assert.ok(byok.default_models.length > 0)
  const C = `/workspaces/${ws.id}/llm-config`
  assert.equal((await t.api('GET', C, { token })).body.data.provider_slug, 'litellm')
  for (const [body, code] of [
    [{ provider_slug: 'acme', model: 'x' }, 'INVALID_PROVIDER'],
    [{ provider_slug: 'openai', model: 'claude-haiku' }, 'INVALID_MODEL'],
    [{ provider_slug: 'openai', model: 'gpt-4o', is_active: true }, 'VALIDATION_ERROR'],
  ] as const) {
    const r = await t.api('PUT', C, { token, body })
    assert.equal(r.status, 400, JSON.stringify(body))
    assert.equal(r.body.error.code, code)
  }
  const ok = await t.api('PUT', C, {
    token,
    body: { provider_slug: 'openai', model: 'gpt-4o', is_active: true, api_key: 'sk-test-123' },
  })
  assert.equal(ok.status, 200)
  assert.deepEqual(
    { ...ok.body.data, updated_at: undefined },
    { provider_slug: 'openai', model: 'gpt-4o', is_active: true, has_api_key: true, updated_at: undefined },
  )
  assert.ok(!JSON.stringify((await t.api('GET', C, { token })).body).includes('sk-test'))
  const providers = (await t.api('GET', `/workspaces/${ws.id}/llm-providers`, { token })).body.data.providers
  assert.equal(providers.find((p: any) => p.slug === 'openai').has_key, true)
  assert.equal((await t.api('PUT', C, { token: carol.tokens.access_token, body: {} })).status, 403)
})
