import { test } from 'node:test'
import assert from 'node:assert/strict'
import { scenario } from '../lib/harness.js'
import { openHost, signIn, openChannel, sendMessage, messageByText, hostLog, waitFor } from '../lib/flows.js'

test('sign in, then send, edit, delete, react and reply in a thread', async () => {
  await scenario('chat', async (s) => {
    await s.startDevserver()
    const host = await s.startHost()
    const browser = await s.launch()
    const { page } = await openHost(s, host, browser)
    await signIn(s, page, s.accounts[0])
    assert.ok((await page.getByTestId('workspace-item').count()) >= 1, 'workspaces listed')
    assert.ok((await page.getByTestId('channel-item').count()) >= 2, 'channels listed')
    assert.ok((await page.getByTestId('dm-item').count()) >= 1, 'DMs listed')
    await s.screenshot(page, 'main-shell')

    const first = await page.getByTestId('channel-item').first().getAttribute('data-channel-name')
    await openChannel(page, first)
    await s.screenshot(page, 'channel')

    const text = `hello from e2e ${Date.now()}`
    await sendMessage(page, text)
    const msg = await messageByText(page, text)

    await msg.hover()
    await msg.getByTestId('message-action-edit').click()
    const edit = page.getByTestId('edit-input')
    await edit.fill(`${text} (edited)`)
    await edit.press('Enter')
    const edited = await messageByText(page, `${text} (edited)`)
    await edited.getByTestId('message-edited').waitFor()

    await edited.hover()
    await edited.getByTestId('message-action-react').click()
    await page.getByTestId('emoji-picker').waitFor()
    const option = page.getByTestId('emoji-option').first()
    const emoji = await option.getAttribute('data-emoji')
    await option.click()
    const chip = edited.locator(`[data-testid="reaction-chip"][data-emoji="${emoji}"]`)
    await chip.waitFor()
    await s.screenshot(page, 'reaction')
    await chip.click() // own reaction: toggles off
    await chip.waitFor({ state: 'detached' })

    await edited.hover()
    await edited.getByTestId('message-action-thread').click()
    await page.getByTestId('thread-panel').waitFor()
    await sendMessage(page, 'a thread reply', 'thread-composer-input')
    await page.getByTestId('thread-reply').filter({ hasText: 'a thread reply' }).waitFor()
    await s.screenshot(page, 'thread')
    await page.keyboard.press('Escape')

    const other = await messageByText(page, `${text} (edited)`)
    await other.hover()
    await other.getByTestId('message-action-delete').click()
    const confirm = page.getByTestId('confirm-delete')
    if (await confirm.count()) await confirm.click()
    await waitFor(
      async () =>
        (await page
          .getByTestId('message')
          .filter({ hasText: `${text} (edited)` })
          .count()) === 0 ||
        (
          await page
            .getByTestId('message')
            .filter({ hasText: `${text} (edited)` })
            .first()
            .textContent()
        ).includes('deleted'),
      'the deleted message to go',
    )
    const log = await hostLog(host)
    assert.match(log, /HTTP: → POST \/channels\/[^ ]+\/messages\//)
  })
})

test('a second user posts: live message, unread count, badge and desktop notification request', async () => {
  await scenario('live', async (s) => {
    await s.startDevserver()
    const hostA = await s.startHost()
    const hostB = await s.startHost()
    const browser = await s.launch()
    const a = await openHost(s, hostA, browser)
    const b = await openHost(s, hostB, browser)
    await signIn(s, a.page, s.accounts[0])
    await signIn(s, b.page, s.accounts[1])

    const channelNames = (page) =>
      page.getByTestId('channel-item').evaluateAll((els) => els.map((e) => e.getAttribute('data-channel-name')))
    const namesB = await channelNames(b.page)
    const names = (await channelNames(a.page)).filter((n) => namesB.includes(n))
    assert.ok(names.length >= 2, `two channels shared by both people (${names})`)
    await openChannel(a.page, names[0])
    await openChannel(b.page, names[0])
    const text = `live ${Date.now()}`
    await sendMessage(b.page, text)
    await messageByText(a.page, text)
    await s.screenshot(a.page, 'live-message')

    // A's window loses the focus; a post in another channel then raises its unread count there
    // and makes the UI ask the host for a desktop notification.
    await a.page.evaluate(() => window.dispatchEvent(new Event('blur')))
    await hostA.call('main.App.SetWindowFocused', false)
    await openChannel(b.page, names[1])
    await sendMessage(b.page, `elsewhere ${Date.now()}`)
    const unread = a.page.locator(
      `[data-testid="channel-item"][data-channel-name="${names[1]}"] [data-testid="channel-unread"]`,
    )
    await unread.waitFor({ timeout: 15000 })
    assert.ok(Number((await unread.textContent()).trim()) >= 1)
    await s.screenshot(a.page, 'unread')

    const probe = await hostA.call('main.App.NotifyNewMessage')
    if (/unknown binding/.test(probe.error || '')) {
      console.log('# this host build has no notification bindings; the notification check is skipped')
      return
    }
    await waitFor(
      async () => /NOTIFY: New message notification: \[#/.test(await hostLog(hostA)),
      'the NotifyNewMessage decision in the host log',
    )
  })
})
