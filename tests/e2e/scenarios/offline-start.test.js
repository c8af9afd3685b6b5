// Instant start from the cache: signed in, two channels opened, the app quit; started again while the
// platform is unreachable, the last state shows at once (lists and the messages read) with the offline
// banner; once the platform is back the cached state is replaced and the banner goes.
// The platform's outage (every API connection reset, sockets refused) stands in for a stopped server:
// the tokens and the data stay as they were.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { scenario, zavikBin } from '../lib/harness.js'
import { openHost, signIn, openChannel, waitFor } from '../lib/flows.js'

async function dev(s, method, path, body) {
  const r = await fetch(new URL(path, s.apiBase), {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  })
  assert.equal(r.status, 200, `${method} ${path}`)
  return r.json()
}

/** The host again, with the same home (tokens) and the same address (the page's storage is per origin). */
async function restartHost(s, first) {
  first.child.kill('SIGTERM')
  await new Promise((r) => (first.child.exitCode !== null ? r() : first.child.once('exit', r)))
  const child = spawn(zavikBin, ['--shell=browser', '--no-open', `--listen=${new URL(first.url).host}`], {
    env: {
      ...process.env,
      HOME: first.home,
      DALVO_API_BASE: s.apiBase,
      DISPLAY: '',
      WAYLAND_DISPLAY: '',
      ZAVIK_NO_UPDATE_CHECK: '1',
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  })
  s.children.push(child)
  let out = ''
  child.stdout.on('data', (d) => (out += d))
  const url = await waitFor(
    () =>
      out
        .split('\n')
        .find((l) => l.startsWith('http://'))
        ?.trim(),
    'the host again',
    20000,
  )
  return url
}

const messageIds = (page) =>
  page.$$eval('[data-testid="message"]', (els) => els.map((e) => e.getAttribute('data-message-id')))

test('offline start: the last state shows with the offline banner, and the platform replaces it when back', async () => {
  await scenario('offline-start', async (s) => {
    await s.startDevserver()
    const host = await s.startHost()
    const browser = await s.launch()
    const context = await browser.newContext()
    const { page } = await openHost(s, host, context)
    await signIn(s, page, s.accounts[0])
    await openChannel(page, 'engineering')
    await page.getByTestId('message').first().waitFor()
    await openChannel(page, 'general')
    await page.getByTestId('message').first().waitFor()
    const generalIds = await messageIds(page)
    const lastText = (await page.getByTestId('message').last().innerText()).split('\n').at(-1)
    // Both channels' pages are saved before the app goes.
    await waitFor(
      () =>
        page.evaluate(() => {
          const s = JSON.parse(localStorage.getItem('dalvo:message-cache') || '{}')
          return (s.pages || []).length >= 2
        }),
      'the cache of both channels',
    )
    await s.screenshot(page, 'online')
    await page.close()

    // Quit; the platform goes; start again.
    await dev(s, 'POST', '/__dev/faults/outage', { seconds: 600, api: true })
    const url = await restartHost(s, host)
    const again = await context.newPage()
    ;(s.pages ||= []).push(again)
    await again.goto(url)
    const banner = again.getByTestId('offline-banner')
    await banner.filter({ hasText: 'Connection to the server lost' }).waitFor({ timeout: 20000 })
    await again.getByTestId('offline-cached').waitFor()
    const general = again.locator('[data-testid="channel-item"][data-channel-name="general"]')
    await general.waitFor()
    await again.getByTestId('message').filter({ hasText: lastText }).first().waitFor()
    const offlineIds = await messageIds(again)
    assert.equal(offlineIds.at(-1), generalIds.at(-1), 'the newest message of #general, as it was')
    assert.ok(
      offlineIds.every((id) => !id.startsWith('local:')),
      'only messages the platform had confirmed',
    )
    await s.screenshot(again, 'offline-start')

    // The other cached channel reads too, while still offline.
    await again.locator('[data-testid="channel-item"][data-channel-name="engineering"]').click()
    await again.getByTestId('message').first().waitFor()
    assert.equal(await again.locator('[data-testid="message-list"] [role="alert"]').count(), 0)
    await s.screenshot(again, 'offline-other-channel')

    // A message said while we were away shows once the platform is back; the banner goes.
    await dev(s, 'DELETE', '/__dev/faults')
    const generalId = await general.getAttribute('data-channel-id')
    const fresh = `said while you were away ${Date.now()}`
    await dev(s, 'POST', '/__dev/post-message', { email: s.accounts[1].email, channel_id: generalId, content: fresh })
    await banner.waitFor({ state: 'detached', timeout: 60000 })
    await general.click()
    await again.getByTestId('message').filter({ hasText: fresh }).waitFor({ timeout: 20000 })
    await s.screenshot(again, 'back-online')
  })
})
