// Connectors, GIFs and maps in the real UI: a connector connected through the devserver's own
// authorisation page (the host's URL opener is a script that hands the page's address to the test,
// which opens it in its Chromium), seen connected, granted to an agent and disconnected; an API key
// that never reaches the host's log; a GIF picked and sent; a route drawn with the dashboard's map tool.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { scenario } from '../lib/harness.js'
import { browserHandoff } from '../lib/browser-handoff.js'
import { hostLog, openChannel, openHost, signIn, waitFor } from '../lib/flows.js'

const KEY = 'lin_api_e2e_SECRET_7731'

test('connect in the browser, grant, disconnect; an API key; a GIF; a route on the map', async () => {
  await scenario('connectors', async (s) => {
    await s.startDevserver()
    const handoff = browserHandoff(s)
    const host = await s.startHost(handoff.env)
    const browser = await s.launch()
    const { context, page } = await openHost(s, host, browser)
    const alice = s.accounts.find((a) => a.email === 'alice@zavik.test') ?? s.accounts[0]
    await signIn(s, page, alice)

    // --- connect in the browser through the authorisation page
    await page.getByTestId('section-connectors').click()
    await page.getByTestId('connectors-view').waitFor()
    const github = page.locator('[data-testid="connector"][data-slug="github"]')
    await github.getByTestId('connector-connect').click()
    await page.getByTestId('connector-waiting').waitFor()
    await s.screenshot(page, 'connectors-waiting')
    const url = await handoff.next('the host to open the authorisation page')
    const auth = await context.newPage()
    await auth.goto(url)
    await auth.getByRole('heading', { name: 'Connect GitHub' }).waitFor()
    await s.screenshot(auth, 'authorisation-page')
    await auth.getByRole('button', { name: 'Approve' }).click()
    await auth
      .getByText('Connected!')
      .waitFor({ timeout: 15000 })
      .catch(async () => {
        // The page closes its own window; a closed tab has shown it.
        assert.ok(auth.isClosed(), 'the callback page was shown')
      })
    if (!auth.isClosed()) assert.match(auth.url(), /^http:\/\/127\.0\.0\.1:\d+\/connector\/callback\?status=success/)

    const conn = page.locator('[data-testid="connection"][data-connector="github"]')
    await conn.waitFor({ timeout: 20000 })
    assert.equal(await page.getByTestId('connector-waiting').count(), 0)
    await s.screenshot(page, 'connectors-mine')

    // --- grant an agent, then disconnect (confirmed)
    const select = conn.getByTestId('grant-agent')
    await select.waitFor()
    const agentId = await select.locator('option:not([disabled])').first().getAttribute('value')
    await select.selectOption(agentId)
    await conn.getByTestId('grant-submit').click()
    await conn.getByTestId('grant').first().waitFor()
    await s.screenshot(page, 'connector-granted')
    await conn.getByTestId('disconnect').click()
    await page.getByTestId('confirm-ok').click()
    await waitFor(async () => (await conn.count()) === 0, 'the connection to go')

    // --- an API key connects and never reaches the host's log
    await page.getByTestId('connectors-tab-available').click()
    await page.locator('[data-testid="connector"][data-slug="linear"]').getByTestId('connector-connect').click()
    await page.getByTestId('api-key-input').fill(KEY)
    await page.getByTestId('api-key-save').click()
    await page.locator('[data-testid="connection"][data-connector="linear"]').waitFor()
    const log = await hostLog(host)
    assert.match(log, /Saving API key for connector linear/)
    assert.match(log, /Connector github connected successfully/)
    assert.ok(!log.includes('SECRET_7731'), 'the key is not in the log')

    // --- a GIF picked in the composer and sent
    await openChannel(page, 'general')
    await page.getByTestId('gif-button').click()
    const picker = page.getByTestId('gif-picker')
    await picker.getByTestId('gif-result').first().waitFor()
    await picker.getByTestId('gif-search').fill('party')
    await waitFor(async () => (await picker.getByTestId('gif-result').count()) === 2, 'the party GIFs')
    await s.screenshot(page, 'gif-picker')
    await picker.getByTestId('gif-result').first().click()
    // The GIF goes out as an attached image named after its title.
    const sent = page.getByTestId('message').locator('img[alt$=".gif"]')
    await sent.last().waitFor({ timeout: 20000 })
    await s.screenshot(page, 'gif-sent')

    // --- a route with the dashboard's map tool
    await page.getByTestId('widget-dashboard-button').click()
    const board = page.getByTestId('widget-dashboard')
    await board.getByTestId('widget-dashboard-map').locator('summary').click()
    const pick = async (q, name) => {
      await board.getByTestId('map-search-input').fill(q)
      await board.getByTestId('map-search-button').click()
      await board.getByTestId('map-place').filter({ hasText: name }).first().click()
    }
    await pick('Brandenburger', 'Brandenburger Tor')
    await pick('Alexanderplatz', 'Alexanderplatz')
    await board.getByTestId('map-route-button').click()
    const map = board.getByTestId('map-widget')
    await map.getByTestId('map-route').waitFor()
    assert.match(await map.getByTestId('map-summary').innerText(), /km/)
    await map.scrollIntoViewIfNeeded()
    await s.screenshot(page, 'map-route')
  })
})
