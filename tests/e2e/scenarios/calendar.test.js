// Calendar in the real UI: the outside calendar linked through the devserver's consent page (the host's URL
// opener hands the address to the test, which approves it in its Chromium), an event created, edited (title,
// place, meeting link), seen in the week view, deleted, and the calendar disconnected. Screenshots in both themes.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { scenario } from '../lib/harness.js'
import { browserHandoff } from '../lib/browser-handoff.js'
import { openHost, signIn, waitFor } from '../lib/flows.js'

const pad = (n) => String(n).padStart(2, '0')
const local = (d, h) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(h)}:00`

async function setTheme(page, theme) {
  await page.evaluate((t) => {
    document.documentElement.dataset.theme = t
  }, theme)
}

test('calendar: link in the browser, create, edit, week view, delete, disconnect', async () => {
  await scenario('calendar', async (s) => {
    await s.startDevserver()
    const handoff = browserHandoff(s)
    const host = await s.startHost(handoff.env)
    const browser = await s.launch()
    const { context, page } = await openHost(s, host, browser)
    const alice = s.accounts.find((a) => a.email === 'alice@zavik.test') ?? s.accounts[0]
    await signIn(s, page, alice)

    await page.getByTestId('section-calendar').click()
    const status = page.getByTestId('calendar-status')
    await page.locator('[data-testid="calendar-status"][data-connected="false"]').waitFor()
    await page.getByTestId('calendar-connect-card').waitFor()
    await s.screenshot(page, 'calendar-not-connected')

    // --- link through the provider's consent page in "the system browser"
    await page.getByTestId('calendar-connect').click()
    await page.getByTestId('calendar-waiting').waitFor()
    const url = await handoff.next('the host to open the consent page')
    const consent = await context.newPage()
    await consent.goto(url)
    await consent.getByRole('button', { name: 'Allow' }).click()
    await consent.getByRole('heading', { name: 'Calendar connected' }).waitFor()
    await consent.close()
    await page.locator('[data-testid="calendar-status"][data-connected="true"]').waitFor({ timeout: 20000 })
    assert.match(await status.innerText(), /connected/i)

    // --- create an event today 10:00-11:00
    const today = new Date()
    await page.getByTestId('calendar-new').click()
    await page.getByTestId('event-title').fill('Design review')
    await page.getByTestId('event-start').fill(local(today, 10))
    await page.getByTestId('event-end').fill(local(today, 11))
    await page.getByTestId('event-attendees').fill('bob@zavik.test')
    await page.getByTestId('event-save').click()
    await page.getByTestId('event-form').waitFor({ state: 'detached' })
    const event = page.getByTestId('calendar-month').getByTestId('calendar-event').filter({ hasText: 'Design review' })
    await event.waitFor()
    await s.screenshot(page, 'calendar-month-dark')
    await setTheme(page, 'light')
    await s.screenshot(page, 'calendar-month-light')
    await setTheme(page, 'dark')

    // --- edit it: title, place, a meeting link appended to the description
    await event.click()
    assert.equal(await page.getByTestId('event-title').inputValue(), 'Design review')
    await page.getByTestId('event-title').fill('Design review (moved)')
    await page.getByTestId('event-start').fill(local(today, 14))
    await page.getByTestId('event-end').fill(local(today, 15))
    await page.getByTestId('event-location').fill('Room 4')
    await page.getByTestId('event-link').fill('https://meet.example.test/abc')
    await page.getByTestId('event-save').click()
    await page.getByTestId('event-form').waitFor({ state: 'detached' })
    const edited = page.getByTestId('calendar-event').filter({ hasText: 'Design review (moved)' })
    await edited.first().waitFor()
    await edited.first().click()
    assert.equal(await page.getByTestId('event-location').inputValue(), 'Room 4')
    assert.match(
      await page.getByTestId('event-description').inputValue(),
      /Join meeting: https:\/\/meet\.example\.test\/abc/,
    )
    assert.equal(await page.getByTestId('event-start').inputValue(), local(today, 14))
    await page.keyboard.press('Escape')
    await page.getByTestId('event-form').waitFor({ state: 'detached' })

    // --- the week view shows it at its time
    await page.getByTestId('calendar-mode-week').click()
    const inWeek = page
      .getByTestId('calendar-week')
      .getByTestId('calendar-event')
      .filter({ hasText: 'Design review (moved)' })
    await inWeek.waitFor()
    await inWeek.scrollIntoViewIfNeeded()
    await s.screenshot(page, 'calendar-week-dark')
    await setTheme(page, 'light')
    await s.screenshot(page, 'calendar-week-light')
    await setTheme(page, 'dark')

    // --- delete it (asked first)
    await inWeek.click()
    await page.getByTestId('event-delete').click()
    await page.getByTestId('event-delete-confirm').click()
    await page.getByTestId('event-form').waitFor({ state: 'detached' })
    await waitFor(async () => (await page.getByTestId('calendar-event').count()) === 0, 'the event to go')
    await page.getByTestId('calendar-mode-month').click()
    await page.getByTestId('calendar-month').waitFor()
    assert.equal(await page.getByTestId('calendar-event').count(), 0)

    // --- disconnect
    await page.getByTestId('calendar-disconnect').click()
    await page.getByTestId('calendar-disconnect-confirm').click()
    await page.locator('[data-testid="calendar-status"][data-connected="false"]').waitFor()
    await page.getByTestId('calendar-connect-card').waitFor()
  })
})
