import { test } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync, existsSync, writeFileSync, chmodSync } from 'node:fs'
import { join } from 'node:path'
import { scenario } from '../lib/harness.js'
import { openHost, signIn, openChannel, sendMessage, messageByText, hostLog, waitFor } from '../lib/flows.js'

const tokenFile = (host) => join(host.home, '.zv', 'tokens.json')

test('an expired access token is renewed once by the host and the UI keeps working', async () => {
  await scenario('refresh', async (s) => {
    await s.startDevserver(['--token-ttl=8'])
    const host = await s.startHost()
    const browser = await s.launch()
    const { page } = await openHost(s, host, browser)
    await signIn(s, page, s.accounts[0])
    const name = await page.getByTestId('channel-item').first().getAttribute('data-channel-name')
    await openChannel(page, name)
    const before = await page.evaluate(() => localStorage.getItem('access_token'))
    const statsBefore = await (await fetch(`${new URL(s.apiBase).origin}/__dev/stats`)).json()
    await new Promise((r) => setTimeout(r, 10000)) // the access token expires
    const expiredLines = async () =>
      ((await hostLog(host)).match(/Access token expired, attempting auto-refresh/g) || []).length
    const refreshesBefore = await expiredLines()
    const text = `after expiry ${Date.now()}`
    await sendMessage(page, text)
    await messageByText(page, text)
    await waitFor(
      async () =>
        (await expiredLines()) > refreshesBefore &&
        /Token auto-refreshed successfully, notified frontend/.test(await hostLog(host)),
      'the host refresh',
    )
    const stored = JSON.parse(readFileSync(tokenFile(host), 'utf8'))
    await waitFor(
      async () => (await page.evaluate(() => localStorage.getItem('access_token'))) === stored.access_token,
      'auth:token-refreshed to reach the page',
    )
    assert.ok(stored.access_token !== before, 'the renewed access token differs from the first one')
    // The send met the expired token once: one renewal, then the retry.
    assert.equal((await expiredLines()) - refreshesBefore, 1)
    assert.match(await hostLog(host), /↻ Retrying POST \/channels\/[^ ]+\/messages\/ with refreshed token/)
    const stats = await (await fetch(`${new URL(s.apiBase).origin}/__dev/stats`)).json()
    assert.ok(stats.refresh_calls > statsBefore.refresh_calls)
    await s.screenshot(page, 'after-refresh')
  })
})

test('sign out clears the UI storage and the host token file', async () => {
  await scenario('signout', async (s) => {
    await s.startDevserver()
    const host = await s.startHost()
    const browser = await s.launch()
    const { page } = await openHost(s, host, browser)
    await signIn(s, page, s.accounts[0])
    await waitFor(async () => existsSync(tokenFile(host)), 'the token file')
    await page.getByTestId('user-menu').click()
    await page.getByTestId('signout').click()
    await page.getByTestId('login-email').waitFor()
    await s.screenshot(page, 'signed-out')
    const storage = await page.evaluate(() => [
      localStorage.getItem('access_token'),
      localStorage.getItem('refresh_token'),
    ])
    assert.deepEqual(storage, [null, null])
    await waitFor(
      async () => !existsSync(tokenFile(host)) || !JSON.parse(readFileSync(tokenFile(host), 'utf8')).access_token,
      'the host token file to be cleared',
    )
  })
})

test('browser sign-in through the provider page', async () => {
  await scenario('oauth', async (s) => {
    await s.startDevserver()
    // The "browser" the host opens is a script that fetches the address and follows the redirect.
    const opener = join(s.dir, 'open-browser.cjs')
    writeFileSync(
      opener,
      `#!${process.execPath}\nfetch(process.argv[2], { redirect: 'follow' }).then((r) => r.text()).catch((e) => console.error(e));\n`,
    )
    chmodSync(opener, 0o755)
    const host = await s.startHost({ BROWSER: opener })
    const browser = await s.launch()
    const { page } = await openHost(s, host, browser)
    await page.getByTestId('login-email').waitFor({ timeout: 20000 })
    await page.getByText('Continue with Google').click()
    await page.getByTestId('sidebar').waitFor({ timeout: 20000 })
    await s.screenshot(page, 'after-browser-sign-in')
    const log = await hostLog(host)
    assert.doesNotMatch(log, /access_token=/)
  })
})
