import { test } from 'node:test'
import assert from 'node:assert/strict'
import { scenario } from '../lib/harness.js'
import { openHost, signIn, openChannel, sendMessage, messageByText, waitFor } from '../lib/flows.js'

// The platform's own view of a channel, for finding an old message to jump to.
async function api(s, method, path, token, body) {
  const r = await fetch(s.apiBase + path, {
    method,
    headers: { 'Content-Type': 'application/json', ...(token ? { Authorization: `Bearer ${token}` } : {}) },
    body: body === undefined ? undefined : JSON.stringify(body),
  })
  return (await r.json()).data
}

test('search: Ctrl+K, quick hits while typing, full results, keyboard, jump to a message with it highlighted', async () => {
  await scenario('search', async (s) => {
    await s.startDevserver()
    const host = await s.startHost()
    const browser = await s.launch()
    const { page } = await openHost(s, host, browser)
    const alice = s.accounts[0]
    await signIn(s, page, alice)

    // A fresh message in one channel, then the user moves to another.
    const word = `zephyrine${Date.now() % 100000}`
    await openChannel(page, 'random')
    await sendMessage(page, `the ${word} plan is ready`)
    await messageByText(page, word)
    await openChannel(page, 'general')
    const composer = page.getByTestId('composer-input')
    await composer.click()

    // Ctrl+K opens the dialog with the focus in its field; typing shows quick hits.
    await page.keyboard.press('Control+k')
    const input = page.getByTestId('search-input')
    await input.waitFor()
    const focused = () => page.evaluate(() => document.activeElement?.getAttribute('data-testid'))
    await waitFor(async () => (await focused()) === 'search-input', 'the focus in the search field')
    await input.pressSequentially('engin', { delay: 30 })
    await page.locator('[data-testid="search-row-channel"]', { hasText: 'engineering' }).waitFor()
    await waitFor(
      async () => (await page.locator('[data-testid="search-row-channel"]', { hasText: 'random' }).count()) === 0,
      'the hits for the typed text',
    )
    // Typing starts again at the first row: Enter would search for the text.
    assert.equal(
      await page.locator('[role="option"][aria-selected="true"]').getAttribute('data-testid'),
      'search-row-full',
    )
    await s.screenshot(page, 'quick-results')

    // Escape closes it and gives the focus back to the composer.
    await page.keyboard.press('Escape')
    await page.getByTestId('search-dialog').waitFor({ state: 'detached' })
    await waitFor(async () => (await focused()) === 'composer-input', 'the focus back in the composer')

    // The title bar's field opens it too; Enter on the first row runs the full search.
    await page.getByTestId('titlebar-search').click()
    await input.waitFor()
    await input.fill(word)
    await page.locator('[data-testid="search-row-full"]').waitFor()
    await page.keyboard.press('Enter')
    const hit = page.locator('[data-testid="search-row-message"]', { hasText: word })
    await hit.waitFor()
    assert.match(await hit.locator('mark').first().textContent(), new RegExp(word, 'i'))
    await s.screenshot(page, 'full-results')

    // Down to the message (rows wrap around), Enter jumps to it in its channel, highlighted.
    const rows = page.locator('[role="option"]')
    const target = await hit.getAttribute('id')
    for (
      let i = 0;
      i < 10 && (await page.locator('[role="option"][aria-selected="true"]').getAttribute('id')) !== target;
      i++
    )
      await page.keyboard.press('ArrowDown')
    assert.ok((await rows.count()) >= 1)
    assert.equal(await page.locator('[role="option"][aria-selected="true"]').getAttribute('id'), target)
    await page.keyboard.press('Enter')
    await page.getByTestId('search-dialog').waitFor({ state: 'detached' })
    await page.waitForURL(/\/channel\//)
    const marked = page.getByTestId('highlighted-message')
    await marked.waitFor()
    assert.match(await marked.textContent(), new RegExp(word))
    const randomId = await page
      .locator('[data-testid="channel-item"][data-channel-name="random"]')
      .getAttribute('data-channel-id')
    assert.ok(page.url().includes(randomId), page.url())
    await s.screenshot(page, 'jumped')

    // An old message far up a long channel: the history is paged back until it is there.
    const token = (await api(s, 'POST', '/auth/login', null, { email: alice.email, password: alice.password })).tokens
      .access_token
    const ws = (await api(s, 'GET', '/workspaces/', token)).workspaces[0]
    const general = (await api(s, 'GET', `/workspaces/${ws.id}/channels/`, token)).channels.find(
      (c) => c.name === 'general',
    )
    const first = await api(s, 'GET', `/channels/${general.id}/messages/?limit=1&offset=0`, token)
    assert.ok(first.count > 60, `general holds ${first.count} messages`)
    const oldest = (await api(s, 'GET', `/channels/${general.id}/messages/?limit=1&offset=${first.count - 1}`, token))
      .messages[0]
    await page.keyboard.press('Control+k')
    await input.fill(oldest.content)
    await page.keyboard.press('Enter')
    const old = page.locator(`[data-testid="search-row-message"][data-id="${oldest.id}"]`)
    await waitFor(async () => {
      if (await old.count()) return true
      const more = page.locator('[data-testid="search-row-more"]')
      if (await more.count()) await more.click()
      return false
    }, 'the oldest message among the results')
    await old.click()
    const markedOld = page.locator(`[data-testid="highlighted-message"] [data-message-id="${oldest.id}"]`)
    await markedOld.waitFor({ timeout: 20000 })
    await markedOld.scrollIntoViewIfNeeded()
    assert.ok(await markedOld.isVisible())
    await s.screenshot(page, 'jumped-far-back')
    assert.ok(!s.devOutput.join('').includes('[page error]'), s.devOutput.join(''))
  })
})
