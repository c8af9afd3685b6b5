// Mail against a real Cyrus server through the real host: both mailboxes provisioned on first visit; Alice
// sends Bob a mail with a binary attachment; Bob sees it unread, reads it (the unread count falls), downloads
// the attachment byte for byte and replies; Alice sees the reply threaded under her message; the reply is
// moved and then deleted into the Trash. Screenshots in both themes.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { createHash, randomBytes } from 'node:crypto'
import { readFileSync } from 'node:fs'
import { scenario } from '../lib/harness.js'
import { openHost, signIn, waitFor } from '../lib/flows.js'

const sha = (b) => createHash('sha256').update(b).digest('hex')

async function openMail(page) {
  await page.getByTestId('section-mail').click()
  await page.getByTestId('mail-view').waitFor()
  await page.locator('[data-testid="mailbox"][data-role="inbox"]').waitFor({ timeout: 60000 })
}

/** The mailbox button of a role, once its list is showing. */
async function openBox(page, role) {
  await page.locator(`[data-testid="mailbox"][data-role="${role}"]`).click()
  await page.locator(`[data-testid="mailbox"][data-role="${role}"][aria-current="true"]`).waitFor()
}

/** Refreshes until a row with the subject is listed (mail arrives without a push). */
async function rowWhenArrived(page, subject) {
  const row = page.locator(`[data-testid="mail-row"][data-subject="${subject}"]`)
  await waitFor(
    async () => {
      if ((await row.count()) > 0) return true
      await page.getByTestId('mail-refresh').click()
      await page.waitForTimeout(500)
      return (await row.count()) > 0
    },
    `"${subject}" to arrive`,
    60000,
  )
  return row
}

async function setTheme(page, theme) {
  await page.evaluate((t) => {
    document.documentElement.dataset.theme = t
  }, theme)
}

test('mail: send with an attachment, receive, read, download, reply threaded, move and delete', async (t) => {
  await scenario('mail', async (s) => {
    await s.startDevserver(['--mail'])
    await waitFor(() => s.devOutput.join('').match(/^mail: .*$/m), 'the devserver to report its mail server')
    const mailLine = s.devOutput.join('').match(/^mail: (.*)$/m)[1]
    if (mailLine.startsWith('none')) {
      console.log(`# skipped: ${mailLine}`)
      t.skip(mailLine)
      return
    }
    const alice = s.accounts.find((a) => a.email === 'alice@zavik.test')
    const bob = s.accounts.find((a) => a.email === 'bob@zavik.test')
    const browser = await s.launch()
    const ha = await s.startHost()
    const hb = await s.startHost()
    const a = (await openHost(s, ha, browser)).page
    const bSide = await openHost(s, hb, browser)
    const b = bSide.page
    await signIn(s, a, alice)
    await signIn(s, b, bob)

    // Both mailboxes are made on first visit.
    await openMail(b)
    await openMail(a)
    const bobAddress = (await b.getByTestId('mail-address').innerText()).trim()
    assert.match(bobAddress, /@/)

    // --- Alice writes to Bob with a binary attachment uploaded straight to the mail server
    const payload = Buffer.concat([randomBytes(150_000), Buffer.from([0, 255, 13, 10, 0])])
    const subject = `Quarterly numbers ${Date.now()}`
    await a.getByTestId('mail-compose').click()
    await a.getByTestId('mail-to').fill(bobAddress)
    await a.getByTestId('mail-subject-input').fill(subject)
    await a.getByTestId('mail-body').fill('Hi Bob,\nthe figures are attached.\nAlice')
    await a
      .getByTestId('mail-file-input')
      .setInputFiles({ name: 'figures.bin', mimeType: 'application/octet-stream', buffer: payload })
    await a.locator('[data-testid="mail-compose-attachment"][data-name="figures.bin"]').waitFor({ timeout: 30000 })
    await s.screenshot(a, 'mail-compose')
    await a.getByTestId('mail-send').click()
    await a.getByTestId('mail-composer').waitFor({ state: 'detached', timeout: 30000 })
    assert.equal(await a.getByTestId('mail-error').count(), 0)

    // --- Bob receives it unread, reads it, the unread count falls
    const row = await rowWhenArrived(b, subject)
    assert.equal(await row.getAttribute('data-unread'), 'true')
    const inbox = b.locator('[data-testid="mailbox"][data-role="inbox"]')
    const unreadBefore = Number(await inbox.getAttribute('data-unread'))
    assert.ok(unreadBefore >= 1)
    await row.click()
    await b.getByTestId('mail-subject').filter({ hasText: subject }).waitFor()
    await b.getByTestId('mail-text').filter({ hasText: 'the figures are attached' }).waitFor()
    await waitFor(
      async () => Number(await inbox.getAttribute('data-unread')) === unreadBefore - 1,
      'the unread count to fall',
    )
    assert.equal(await row.getAttribute('data-unread'), 'false')
    await s.screenshot(b, 'mail-read-dark')
    await setTheme(b, 'light')
    await s.screenshot(b, 'mail-read-light')
    await setTheme(b, 'dark')

    // --- the attachment comes down intact
    const [download] = await Promise.all([
      b.waitForEvent('download', { timeout: 30000 }),
      b.locator('[data-testid="mail-attachment"][data-name="figures.bin"]').click(),
    ])
    assert.equal(download.suggestedFilename(), 'figures.bin')
    assert.equal(sha(readFileSync(await download.path())), sha(payload))

    // --- Bob replies with the keyboard ("r")
    await b.keyboard.press('r')
    assert.match(await b.getByTestId('mail-to').inputValue(), /alice/)
    assert.equal(await b.getByTestId('mail-subject-input').inputValue(), `Re: ${subject}`)
    await b.getByTestId('mail-body').press('Control+Home')
    await b.getByTestId('mail-body').pressSequentially('Thanks, got them.')
    await b.getByTestId('mail-send').click()
    await b.getByTestId('mail-composer').waitFor({ state: 'detached', timeout: 30000 })

    // --- Alice sees the reply threaded under her own message
    const reply = await rowWhenArrived(a, `Re: ${subject}`)
    await reply.click()
    const messages = a.getByTestId('mail-message')
    await waitFor(async () => (await messages.count()) === 2, 'the thread of two messages')
    const froms = await a.getByTestId('mail-from').allInnerTexts()
    assert.match(froms[0], /alice/i)
    assert.match(froms[1], /bob/i)
    await a.getByTestId('mail-text').filter({ hasText: 'Thanks, got them.' }).waitFor()
    await s.screenshot(a, 'mail-thread-dark')
    await setTheme(a, 'light')
    await s.screenshot(a, 'mail-thread-light')
    await setTheme(a, 'dark')

    // --- move the reply out of the inbox, then delete it into the Trash
    const target = await a
      .getByTestId('mail-move')
      .locator('option:not([disabled])')
      .evaluateAll((os) => {
        const pick =
          os.find((o) => /archive/i.test(o.textContent)) ?? os.find((o) => !/trash|sent|drafts/i.test(o.textContent))
        return pick ? { value: pick.value, name: pick.textContent.trim() } : null
      })
    assert.ok(target, 'a mailbox to move to')
    await a.getByTestId('mail-move').selectOption(target.value)
    await waitFor(async () => (await reply.count()) === 0, 'the reply to leave the inbox')
    const dest = a.locator(`[data-testid="mailbox"][data-name="${target.name}"]`)
    await dest.click()
    const moved = a.locator(`[data-testid="mail-row"][data-subject="Re: ${subject}"]`)
    await moved.waitFor()
    await moved.click()
    await a
      .getByTestId('mail-subject')
      .filter({ hasText: `Re: ${subject}` })
      .waitFor()
    await a.getByTestId('mail-delete').click()
    await waitFor(async () => (await moved.count()) === 0, 'the reply to leave the mailbox')
    await openBox(a, 'trash')
    await a.locator(`[data-testid="mail-row"][data-subject="Re: ${subject}"]`).waitFor()
    assert.equal(await a.getByTestId('mail-error').count(), 0)
    await s.screenshot(a, 'mail-trash')
  })
})
