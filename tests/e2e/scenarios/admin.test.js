import { test } from 'node:test'
import assert from 'node:assert/strict'
import { scenario } from '../lib/harness.js'
import { openHost, signIn, openChannel, sendMessage, messageByText, waitFor } from '../lib/flows.js'

// The workspace menu of the open workspace, opened.
async function workspaceMenu(page) {
  await page.getByTestId('workspace-menu').click()
  await page.locator('.ws-menu').waitFor()
}

async function openSettings(page, testid, tab) {
  await workspaceMenu(page)
  await page.getByTestId(testid).click()
  await page.getByTestId('workspace-settings').waitFor()
  if (tab) await page.getByTestId(`settings-tab-${tab}`).click()
}

async function closeDialog(page) {
  await page.locator('button[title="Close (Esc)"]').click()
  await page.getByTestId('workspace-settings').waitFor({ state: 'detached' })
}

test('administration: invite by link to a signed-out user, a guest limited to one channel and then blocked, a member without admin controls', async () => {
  await scenario('admin', async (s) => {
    await s.startDevserver()
    const browser = await s.launch()
    const owner = s.accounts.find((a) => a.email.startsWith('alice@'))

    // A person with an account who is in no workspace yet.
    const nina = { email: 'nina@zavik.test', password: 'nina-password-1' }
    const reg = await fetch(`${s.apiBase}/auth/register`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ ...nina, display_name: 'Nina' }),
    })
    assert.equal(reg.status, 200)

    // The admin creates an invite link.
    const adminHost = await s.startHost()
    const { page: admin } = await openHost(s, adminHost, browser)
    await signIn(s, admin, owner)
    await openSettings(admin, 'ws-invite')
    await admin.getByTestId('invite-uses').selectOption('5')
    await admin.getByTestId('invite-create').click()
    const linkBox = admin.getByTestId('invite-link')
    await linkBox.waitFor()
    const link = await linkBox.inputValue()
    const code = link.split('/invite/')[1]
    assert.ok(code && code.length >= 8, link)
    await admin.getByTestId('invite-row').first().waitFor()
    await s.screenshot(admin, 'invite-link-created')
    await closeDialog(admin)

    // A second user opens the link signed out, signs in, and lands in the workspace.
    const joinHost = await s.startHost()
    const { page: joiner } = await openHost(s, joinHost, browser)
    await joiner.getByTestId('login-email').waitFor({ timeout: 20000 })
    await joiner.goto(`${joinHost.origin}/invite/${code}`)
    await joiner.getByTestId('accept-invite-signin').waitFor({ timeout: 20000 })
    assert.equal(await joiner.evaluate(() => localStorage.getItem('pending_invite_code')), code)
    await s.screenshot(joiner, 'invite-signed-out')
    await joiner.getByTestId('accept-invite-signin').click()
    await joiner.getByTestId('login-email').fill(nina.email)
    await joiner.getByTestId('login-password').fill(nina.password)
    await joiner.getByTestId('login-submit').click()
    await joiner.getByTestId('channel-item').first().waitFor({ timeout: 20000 })
    assert.match(joiner.url(), /\/w\/zavik-demo/)
    assert.equal(await joiner.evaluate(() => localStorage.getItem('pending_invite_code')), null)
    await s.screenshot(joiner, 'joined-by-invite')

    // A member sees no administrative controls.
    await workspaceMenu(joiner)
    await joiner.getByTestId('ws-leave').waitFor()
    assert.equal(await joiner.getByTestId('ws-settings').count(), 0)
    assert.equal(await joiner.getByTestId('ws-invite').count(), 0)
    assert.equal(await joiner.getByTestId('ws-delete').count(), 0)
    await s.screenshot(joiner, 'member-menu')
    await joiner.keyboard.press('Escape')

    // The admin creates a guest invite for #general only.
    const randomId = await admin
      .locator('[data-testid="channel-item"][data-channel-name="random"]')
      .getAttribute('data-channel-id')
    await openSettings(admin, 'ws-settings', 'guests')
    await admin.locator('[data-testid="guest-channel"][data-channel-name="general"]').check()
    await admin.getByTestId('guest-create').click()
    const guestBox = admin.getByTestId('guest-link')
    await guestBox.waitFor()
    const guestUrl = await guestBox.inputValue()
    const token = guestUrl.split('/guest/')[1]
    assert.ok(token && token.length >= 24, guestUrl)
    await s.screenshot(admin, 'guest-invite-created')
    await closeDialog(admin)

    // The guest claims it in a fresh host and can post only in the invited channel.
    const guestHost = await s.startHost()
    const { page: guest } = await openHost(s, guestHost, browser)
    await guest.getByTestId('login-email').waitFor({ timeout: 20000 })
    await guest.goto(`${guestHost.origin}/guest/${token}`)
    await guest.getByTestId('guest-name').waitFor({ timeout: 20000 })
    await s.screenshot(guest, 'guest-claim')
    await guest.getByTestId('guest-name').fill('Greta Guest')
    await guest.getByTestId('guest-email').fill('greta@example.com')
    await guest.getByTestId('guest-claim-submit').click()
    await guest.getByTestId('channel-item').first().waitFor({ timeout: 20000 })
    const names = await guest.getByTestId('channel-item').evaluateAll((els) => els.map((e) => e.dataset.channelName))
    assert.deepEqual(names, ['general'])
    // The claim's tokens went to the host's credential store, as a sign-in's do.
    const stored = await guestHost.call('main.App.LoadTokens')
    const guestToken = await guest.evaluate(() => localStorage.getItem('access_token'))
    assert.equal(stored.result?.access_token, guestToken)
    await openChannel(guest, 'general')
    await sendMessage(guest, 'Hello from a guest')
    await messageByText(guest, 'Hello from a guest')
    const elsewhere = await guestHost.call('main.App.SendMessage', guestToken, randomId, 'sneaking in', '')
    assert.equal(elsewhere.error, 'You are not a member of this channel')
    await s.screenshot(guest, 'guest-shell')

    // The admin blocks the guest; the guest's next action fails with a clear message.
    await openSettings(admin, 'ws-settings', 'guests')
    const row = admin.locator('[data-testid="guest-session-row"][data-screen-name="Greta Guest"]')
    await row.waitFor()
    await row.getByTestId('guest-block').click()
    await admin.getByTestId('confirm-ok').click()
    await row.getByTestId('guest-blocked').waitFor()
    await s.screenshot(admin, 'guest-blocked')
    await closeDialog(admin)

    await sendMessage(guest, 'Am I still here?')
    const failed = guest.getByRole('alert').filter({ hasText: 'blocked by an admin' })
    await failed.first().waitFor({ timeout: 15000 })
    assert.match(await failed.first().innerText(), /Your guest access to this workspace was blocked by an admin/)
    await s.screenshot(guest, 'guest-after-block')

    // Nothing in the host's log holds the guest token or the invite code whole.
    await waitFor(async () => (await guestHost.call('main.App.GetLogsText')).result, 'guest host log')
    const log = (await guestHost.call('main.App.GetLogsText')).result
    assert.ok(!log.includes(token), 'guest token in the log')
    assert.ok(log.includes(`${token.slice(0, 8)}...`), 'guest token prefix in the log')
    const joinLog = (await joinHost.call('main.App.GetLogsText')).result
    assert.ok(!joinLog.includes(code), 'invite code in the log')
  })
})
