// The server misbehaving under a running client: gone while sending, sockets away for 30 s, garbage
// and stalled replies. Each test has its own devserver and host.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { scenario } from '../lib/harness.js'
import { openHost, signIn, openChannel, sendMessage, waitFor } from '../lib/flows.js'

async function dev(s, method, path, body) {
  const r = await fetch(new URL(path, s.apiBase), {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  })
  const text = await r.text()
  assert.equal(r.status, 200, `${method} ${path}: ${text}`)
  return JSON.parse(text)
}

async function api(s, token, path) {
  const r = await fetch(`${s.apiBase}${path}`, { headers: { Authorization: `Bearer ${token}` } })
  assert.equal(r.status, 200, path)
  return (await r.json()).data
}

async function login(s, account) {
  const r = await fetch(`${s.apiBase}/auth/login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(account),
  })
  return (await r.json()).data.tokens.access_token
}

/** A message row the server has confirmed (not the page's own stand-in). */
const confirmed = (page, text) =>
  page.locator('[data-testid="message"]:not([data-message-id^="local:"])').filter({ hasText: text })

async function start(s) {
  await s.startDevserver()
  const host = await s.startHost()
  const browser = await s.launch()
  const { page } = await openHost(s, host, browser)
  await signIn(s, page, s.accounts[0])
  await openChannel(page, 'general')
  const channelId = await page.getByTestId('message-list').getAttribute('data-channel-id')
  return { host, page, channelId }
}

test('server gone while sending: the message waits, the draft stays, and it arrives once when the server is back', async () => {
  await scenario('faults-send', async (s) => {
    const { page, channelId } = await start(s)
    await dev(s, 'POST', '/__dev/faults/outage', { seconds: 600, api: true })
    const banner = page.getByTestId('offline-banner')
    await banner.filter({ hasText: 'Connection to the server lost' }).waitFor({ timeout: 20000 })

    const text = `sent while away ${Date.now()}`
    await sendMessage(page, text)
    await page.getByTestId('offline-queued').waitFor({ timeout: 40000 })
    await page.getByTestId('message').filter({ hasText: text }).waitFor()
    const draft = 'a draft typed while offline'
    await page.getByTestId('composer-input').fill(draft)
    await s.screenshot(page, 'offline-queued')

    // Back, but the first delivery's answer is lost after the server stored it: the retry must not add a copy.
    await dev(s, 'POST', '/__dev/faults', {
      kind: 'drop',
      path: '/api/v1/channels/*/messages/',
      method: 'POST',
      times: 1,
      after: true,
    })
    await dev(s, 'POST', '/__dev/faults/outage', { seconds: 0 })
    await confirmed(page, text).waitFor({ timeout: 90000 })
    await banner.waitFor({ state: 'detached', timeout: 60000 })
    const faults = await dev(s, 'GET', '/__dev/faults')
    assert.deepEqual(faults.faults, [], 'the lost answer happened')

    const token = await login(s, s.accounts[1])
    const latest = await api(s, token, `/channels/${channelId}/messages/?limit=20&offset=0`)
    assert.equal(latest.messages.filter((m) => m.content === text).length, 1, 'stored once')
    assert.equal(await page.getByTestId('message').filter({ hasText: text }).count(), 1, 'shown once')
    assert.equal(await page.getByTestId('composer-input').inputValue(), draft)
    await s.screenshot(page, 'back-sent-once')
  })
})

test('messages posted by another user during a 30 s socket outage appear after the reconnect, without reload', async () => {
  await scenario('faults-gap', async (s) => {
    const { page, channelId } = await start(s)
    await dev(s, 'POST', '/__dev/faults/outage', { seconds: 30 })
    await page.getByTestId('offline-banner').waitFor({ timeout: 20000 })
    const stamp = Date.now()
    const first = `first while away ${stamp}`
    const last = `last while away ${stamp}`
    // More than one page: the first of them is only found by paging back.
    const bob = s.accounts[1].email
    await dev(s, 'POST', '/__dev/post-message', { email: bob, channel_id: channelId, content: first })
    for (let i = 0; i < 53; i++)
      await dev(s, 'POST', '/__dev/post-message', { email: bob, channel_id: channelId, content: `filler ${i}` })
    await dev(s, 'POST', '/__dev/post-message', { email: bob, channel_id: channelId, content: last })
    await s.screenshot(page, 'socket-away')
    assert.equal(await page.getByTestId('message').filter({ hasText: last }).count(), 0, 'nothing live meanwhile')

    await confirmed(page, last).waitFor({ timeout: 90000 })
    await page.getByTestId('offline-banner').waitFor({ state: 'detached', timeout: 30000 })
    await s.screenshot(page, 'caught-up')
    // Scroll back to the first message posted while away: it is in the list without any reload.
    const list = page.getByTestId('message-list')
    const box = await list.boundingBox()
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2)
    await waitFor(
      async () => {
        if (await page.getByTestId('message').filter({ hasText: first }).count()) return true
        await page.mouse.wheel(0, -1500)
        return false
      },
      'the first message posted while away',
      60000,
    )
    await page.getByTestId('message').filter({ hasText: first }).first().scrollIntoViewIfNeeded()
    await s.screenshot(page, 'first-of-gap')
  })
})

test('a garbage reply and a stalled one give readable errors; the window stays usable', async () => {
  await scenario('faults-replies', async (s) => {
    const { host, page } = await start(s)
    const idOf = (name) =>
      page.locator(`[data-testid="channel-item"][data-channel-name="${name}"]`).getAttribute('data-channel-id')
    const random = await idOf('random')
    const engineering = await idOf('engineering')
    await dev(s, 'POST', '/__dev/faults', { kind: 'garbage', path: `/api/v1/channels/${random}/messages/`, times: 1 })
    await dev(s, 'POST', '/__dev/faults', {
      kind: 'stall',
      path: `/api/v1/channels/${engineering}/messages/`,
      stall_ms: 120000,
      times: 1,
    })

    await openChannel(page, 'random')
    const alert = page.getByTestId('message-list').getByRole('alert')
    await alert.waitFor({ timeout: 20000 })
    const said = (await alert.innerText()).trim()
    assert.ok(said.length > 10 && !/undefined|\[object/.test(said), `readable: ${said}`)
    await s.screenshot(page, 'garbage-reply')
    await alert.getByRole('button', { name: 'Try again' }).click()
    await page.getByTestId('message').first().waitFor({ timeout: 20000 })
    assert.equal(host.child.exitCode, null, 'the host runs')

    const stalledAt = Date.now()
    await openChannel(page, 'engineering')
    // Meanwhile the rest works: another channel opens and a message goes out.
    await openChannel(page, 'general')
    const text = `while a page stalls ${Date.now()}`
    await sendMessage(page, text)
    await confirmed(page, text).waitFor({ timeout: 20000 })
    assert.ok(Date.now() - stalledAt < 25000, 'answered before the stall ended')
    await openChannel(page, 'engineering')
    await alert.waitFor({ timeout: 60000 })
    const waited = Date.now() - stalledAt
    assert.ok(waited < 45000, `the stall ended in an error after ${waited} ms`)
    assert.ok((await alert.innerText()).trim().length > 10)
    await s.screenshot(page, 'stalled-reply')
    await alert.getByRole('button', { name: 'Try again' }).click()
    await page.getByTestId('message').first().waitFor({ timeout: 20000 })
    assert.equal(host.child.exitCode, null, 'the host runs')
  })
})
