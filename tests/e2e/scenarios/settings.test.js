// The settings pages: the host's notification switch, start at login and spell checking from
// "/app-settings", an API token created (shown once, copied), listed and revoked on "/api-tokens",
// and each page in both themes.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { scenario } from '../lib/harness.js'
import { openHost, signIn, waitFor } from '../lib/flows.js'

async function go(page, path) {
  await page.evaluate((p) => {
    history.pushState({}, '', p)
    dispatchEvent(new PopStateEvent('popstate'))
  }, path)
  await page.getByTestId('channel-title').first().waitFor({ timeout: 15000 })
}

test('settings pages drive the host and the platform, in both themes', async () => {
  await scenario('settings', async (s) => {
    await s.startDevserver()
    const alice = s.accounts.find((a) => a.email.startsWith('alice'))
    const host = await s.startHost()
    const browser = await s.launch()
    const { page } = await openHost(s, host, browser)
    await page.setViewportSize({ width: 1300, height: 860 })
    await signIn(s, page, alice)

    // Reached from the sidebar.
    await page.getByTestId('section-settings').click()
    await page.getByTestId('app-settings-page').waitFor({ timeout: 15000 })

    // Notifications: the host's own switch.
    const notify = page.getByTestId('set-notifications')
    await waitFor(async () => !(await notify.isDisabled()), 'the notification switch')
    assert.equal(await notify.isChecked(), true)
    await notify.uncheck()
    await waitFor(
      async () => (await host.call('main.App.GetNotificationsEnabled')).result === false,
      'notifications off',
    )
    await notify.check()
    await waitFor(async () => (await host.call('main.App.GetNotificationsEnabled')).result === true, 'notifications on')

    // Start at login writes and removes the XDG autostart entry of the host's user.
    const entry = join(host.home, '.config/autostart/zavik.desktop')
    await page.getByTestId('set-autostart').check()
    await waitFor(() => existsSync(entry), 'the autostart entry')
    assert.match(readFileSync(entry, 'utf8'), /^Exec="\/.*zavik"$/m)
    await page.getByTestId('set-autostart').uncheck()
    await waitFor(() => !existsSync(entry), 'the autostart entry removed')

    // Spell checking is kept by the host.
    await page.getByTestId('set-spellcheck').uncheck()
    await waitFor(
      async () => (await host.call('main.App.GetSpellCheckSettings')).result?.enabled === false,
      'spell checking off',
    )

    // A local preference: stored under its key.
    await page.locator('#set-reaction-sounds').uncheck()
    assert.equal(await page.evaluate(() => localStorage.getItem('dalvo_reaction_sounds')), 'false')

    // The server test reaches the platform as the signed-in user.
    await page.getByTestId('set-server-test').click()
    await page.getByTestId('set-server-result').filter({ hasText: 'Connected as Alice' }).waitFor({ timeout: 15000 })

    // API tokens: created, the secret shown once, copied, listed without it, revoked.
    await go(page, '/api-tokens')
    await page.getByTestId('token-empty').waitFor({ timeout: 15000 })
    await page.getByTestId('token-name').fill('Deploy script')
    await page.getByTestId('token-create').click()
    const secret = await page.getByTestId('token-secret').inputValue()
    assert.match(secret, /^zvk_/)
    await page.getByTestId('token-copy').click()
    await waitFor(async () => (await host.call('clipboard.GetText')).result === secret, 'the token on the clipboard')
    await page.getByTestId('token-row').filter({ hasText: 'Deploy script' }).waitFor()
    await s.screenshot(page, 'api-tokens-created')
    await page.reload()
    await page.getByTestId('token-row').first().waitFor({ timeout: 20000 })
    assert.equal(await page.getByTestId('token-secret').count(), 0, 'the secret is not shown again')
    assert.ok(!(await page.content()).includes(secret))
    page.once('dialog', (d) => d.accept())
    await page.getByTestId('token-revoke').click()
    await page.getByTestId('token-empty').waitFor({ timeout: 15000 })

    // Every settings page in both themes.
    for (const theme of ['light', 'dark']) {
      await go(page, '/theme')
      await page.getByTestId(`theme-${theme}`).click()
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), theme)
      for (const path of ['/theme', '/app-settings', '/api-tokens']) {
        await go(page, path)
        await page.waitForTimeout(300)
        await s.screenshot(page, `${path.slice(1)}-${theme}`)
      }
    }
    // "System" follows the browser's scheme here (the GTK shell adds the desktop's own word).
    await go(page, '/theme')
    await page.getByTestId('theme-system').click()
    await page.emulateMedia({ colorScheme: 'light' })
    await waitFor(async () => (await page.evaluate(() => document.documentElement.dataset.theme)) === 'light', 'light')
    await page.emulateMedia({ colorScheme: 'dark' })
    await waitFor(async () => (await page.evaluate(() => document.documentElement.dataset.theme)) === 'dark', 'dark')
  })
})
