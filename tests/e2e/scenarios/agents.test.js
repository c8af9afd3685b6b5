// Agents end to end: a mention that makes the demo agent build a page (progress updated live, two
// workers, the live preview), stopped from the message and seen to stop; the agent's lifecycle in the
// agents section; a routine created with the schedule editor, fired, its post in the channel and its
// run in the history; the sandbox terminal (a real shell echoes, the size follows the window).
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { scenario } from '../lib/harness.js'
import { openHost, signIn, openChannel, sendMessage, waitFor } from '../lib/flows.js'

// The agent's progress message: the newest message by the agent that shows progress.
const progressOf = (page) =>
  page
    .locator('[data-testid="message"]')
    .filter({ has: page.locator('.agent') })
    .last()

// Text on the terminal's screen (xterm draws its rows as DOM text).
const screenText = (page) => page.locator('[data-testid="terminal-screen"] .xterm-rows').innerText()

test('agents: progress live and stopped, lifecycle, a routine fired, the sandbox terminal', async () => {
  await scenario('agents', async (s) => {
    // Slow enough steps that the run is still going when it is stopped.
    await s.startDevserver(['--agent-delay-ms=2500'])
    const host = await s.startHost()
    const browser = await s.launch()
    const { page } = await openHost(s, host, await browser.newContext({ viewport: { width: 1280, height: 860 } }))
    await signIn(s, page, s.accounts[0])

    // --- a mention starts a build; its progress updates live ---------------------------------
    await openChannel(page, 'general')
    await sendMessage(page, '@Ada build a landing page for the spring launch')
    const progress = progressOf(page)
    await progress.locator('.working').waitFor({ timeout: 20000 })
    await s.screenshot(page, 'progress-started')
    // Steps finish one after another in the same message.
    const seen = new Set()
    await waitFor(async () => {
      seen.add(await progress.locator('.agent').innerText())
      return seen.size >= 2
    }, 'the progress message to change')
    // Two workers at once, each with a stop button, and the control that stops all of them.
    await progress.getByTestId('agent-stop-all').waitFor({ timeout: 30000 })
    assert.equal(await progress.locator('.worker.running').count(), 2)
    assert.equal(await progress.getByTestId('agent-stop-worker').count(), 2)
    await s.screenshot(page, 'progress-workers')
    // Stop all work: the message stops working, the workers end cancelled, and nothing more comes.
    await progress.getByTestId('agent-stop-all').click()
    await waitFor(async () => !(await progress.getAttribute('class')).includes('working'), 'the message to stop')
    await waitFor(
      async () => (await progress.locator('.worker.cancelled').count()) === 2,
      'both workers to show cancelled',
    )
    const stoppedText = await progress.locator('.agent').innerText()
    await new Promise((r) => setTimeout(r, 4000))
    assert.equal(await progress.locator('.agent').innerText(), stoppedText, 'the stopped run went on')
    assert.equal(await progress.getByTestId('agent-stop-all').count(), 0)
    assert.match(await host.call('main.App.GetLogsText').then((r) => r.result), /Agent \S+ interrupted successfully/)
    await s.screenshot(page, 'progress-stopped')
    // The live preview opened at once with the sandbox's page, which answers.
    const panel = progress.getByTestId('preview-panel')
    await waitFor(async () => (await panel.getAttribute('data-phase')) === 'up', 'the preview to answer', 30000)
    const frame = panel.getByTestId('preview-frame')
    const src = await frame.getAttribute('src')
    assert.match(src, /\/sandbox-preview\/[^/]+\/\?token=[^&]+&t=\d+$/)
    assert.ok(!(await frame.getAttribute('sandbox')).includes('allow-same-origin') || !src.startsWith(host.origin))
    assert.equal(await frame.getAttribute('referrerpolicy'), 'no-referrer')
    await page.frameLocator('[data-testid="preview-frame"]').locator('main').waitFor()
    await s.screenshot(page, 'progress-preview')

    // --- the agents section: state live through suspend and resume ---------------------------
    await page.getByTestId('section-agents').click()
    await page.getByTestId('agents-view').waitFor()
    const ada = page.getByTestId('agent-row').filter({ hasText: 'Ada' })
    await waitFor(async () => (await ada.getAttribute('data-state')) === 'running', 'Ada running')
    await s.screenshot(page, 'agents-list')
    await ada.getByTestId('agent-suspend').click()
    await waitFor(async () => (await ada.getAttribute('data-state')) === 'suspended', 'Ada suspended')
    await ada.getByTestId('agent-resume').click()
    await waitFor(async () => (await ada.getAttribute('data-state')) === 'running', 'Ada running again', 20000)
    // Deleting asks first; cancelling leaves the agent.
    await ada.getByTestId('agent-delete').click()
    await page.getByTestId('confirm-dialog').waitFor()
    await s.screenshot(page, 'agent-delete-confirm')
    await page.getByTestId('confirm-dialog').getByRole('button', { name: 'Cancel' }).click()
    assert.equal(await page.getByTestId('agent-row').filter({ hasText: 'Ada' }).count(), 1)
    // The create dialog offers the platform's loop profiles.
    await page.getByTestId('agent-new').click()
    await page.getByTestId('agent-create').waitFor()
    await waitFor(async () => (await page.getByTestId('agent-profile').locator('option').count()) > 1, 'profiles')
    await s.screenshot(page, 'agent-create')
    await page.getByTestId('agent-create').getByRole('button', { name: 'Cancel' }).click()

    // --- a routine: schedule editor with its next runs, fired now, posted, in the history ----
    await page.getByTestId('agents-tab-routines').click()
    await page.getByTestId('routine-new').click()
    const editor = page.getByTestId('routine-editor')
    await editor.waitFor()
    await page.getByTestId('routine-name').fill('Launch digest')
    await page.getByTestId('routine-prompt').fill('Summarise the launch chatter')
    await page.getByTestId('routine-output').selectOption({ label: '#general' })
    await page.getByTestId('schedule-preset').selectOption('custom')
    await page.getByTestId('schedule-cron').fill('61 9 * * 1-5')
    await editor.getByText('minute: 61 is outside 0–59').waitFor()
    await page.getByTestId('schedule-cron').fill('30 9 * * 1-5')
    await waitFor(async () => (await page.getByTestId('schedule-next').locator('li').count()) === 5, 'next runs')
    await s.screenshot(page, 'routine-editor')
    await page.getByTestId('routine-save').click()
    const row = page.getByTestId('routine-row').filter({ hasText: 'Launch digest' })
    await row.waitFor()
    assert.match(await row.innerText(), /Weekdays at 09:30/)
    await row.getByTestId('routine-fire').click()
    await row.getByTestId('routine-history').click()
    await waitFor(async () => (await row.getByTestId('routine-run').count()) >= 1, 'the run in the history', 30000)
    await s.screenshot(page, 'routine-history')
    await openChannel(page, 'general')
    const post = page.getByTestId('message').filter({ hasText: 'Routine: Launch digest' }).last()
    await post.waitFor({ timeout: 30000 })
    await waitFor(
      async () => !(await post.getAttribute('class')).includes('working'),
      'the routine run to finish',
      40000,
    )
    await s.screenshot(page, 'routine-post')

    // --- the sandbox terminal in the DM with the agent ---------------------------------------
    await page.getByTestId('dm-item').filter({ hasText: 'Ada' }).click()
    await page.getByTestId('channel-tab-terminal').click()
    const tab = page.getByTestId('terminal-tab')
    await waitFor(async () => (await tab.getAttribute('data-state')) === 'connected', 'the terminal socket')
    await page.getByTestId('terminal-shell').selectOption('/bin/sh')
    await page.getByTestId('terminal-start').click()
    await waitFor(async () => (await tab.getAttribute('data-state')) === 'running', 'the shell')
    await page.locator('[data-testid="terminal-screen"] .xterm-helper-textarea').focus()
    await page.keyboard.type('echo zv-$((6*7))-ok; stty size\n')
    await waitFor(async () => /zv-42-ok/.test(await screenText(page)), 'the echo')
    const sizeOf = async () => {
      const m = [...(await screenText(page)).matchAll(/^(\d+)\s(\d+)\s*$/gm)]
      return m.length ? `${m[m.length - 1][1]} ${m[m.length - 1][2]}` : ''
    }
    const before = await waitFor(sizeOf, 'the first size')
    await s.screenshot(page, 'terminal-echo')
    // A smaller window: the terminal follows its panel and the shell learns the new size.
    await page.setViewportSize({ width: 1000, height: 640 })
    await new Promise((r) => setTimeout(r, 500))
    await page.keyboard.type('clear; stty size\n')
    const after = await waitFor(async () => {
      const v = await sizeOf()
      return v && v !== before ? v : ''
    }, 'the new size')
    const [r1, c1] = before.split(' ').map(Number)
    const [r2, c2] = after.split(' ').map(Number)
    assert.ok(r2 < r1 && c2 < c1, `size ${before} -> ${after}`)
    await s.screenshot(page, 'terminal-resized')
    // Stop ends the shell with its exit line.
    await page.getByTestId('terminal-stop').click()
    await waitFor(async () => /\[Process exited with code/.test(await screenText(page)), 'the exit line')
    await waitFor(async () => (await tab.getAttribute('data-state')) === 'connected', 'connected again')
    await s.screenshot(page, 'terminal-stopped')
  })
})
