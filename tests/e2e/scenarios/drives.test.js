import { test } from 'node:test'
import assert from 'node:assert/strict'
import { createHash, randomBytes } from 'node:crypto'
import { readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { scenario } from '../lib/harness.js'
import { openHost, signIn } from '../lib/flows.js'

const sha = (b) => createHash('sha256').update(b).digest('hex')

test('a 20 MB file uploaded to a drive through the browser shell comes back byte for byte', async () => {
  await scenario('drives', async (s) => {
    await s.startDevserver()
    const alice = s.accounts.find((a) => a.email.startsWith('alice'))
    const browser = await s.launch()
    const host = await s.startHost()
    const { page } = await openHost(s, host, browser)
    await page.setViewportSize({ width: 1400, height: 860 })
    await signIn(s, page, alice)

    await page.getByTestId('section-files').click()
    await page.getByRole('button', { name: 'New drive' }).click()
    await page.getByLabel('Name').fill('Releases')
    await page.getByLabel('Description').fill('Builds and notes')
    await page.getByRole('button', { name: 'Save' }).click()
    await page.getByRole('button', { name: /Releases/ }).click()
    await s.screenshot(page, 'empty-drive')

    // The picker: 20 MB of random bytes.
    const big = randomBytes(20 * 1024 * 1024)
    const file = join(host.home, 'build.bin')
    writeFileSync(file, big)
    await page.getByTestId('drive-file-input').setInputFiles(file)
    await page.locator('[data-testid="drive-upload"][data-state="done"]').waitFor({ timeout: 90000 })
    const row = page.getByTestId('drive-file').filter({ hasText: 'build.bin' })
    await row.waitFor()
    assert.match(await row.textContent(), /20\.0 MB/)
    await s.screenshot(page, 'uploaded')

    // A browser drop onto the window carries the contents.
    await page.evaluate(() => {
      const dt = new DataTransfer()
      dt.items.add(new File(['dropped words'], 'notes.txt', { type: 'text/plain' }))
      for (const type of ['dragover', 'drop'])
        window.dispatchEvent(new DragEvent(type, { dataTransfer: dt, bubbles: true, cancelable: true }))
    })
    await page.getByTestId('drive-file').filter({ hasText: 'notes.txt' }).waitFor({ timeout: 20000 })

    // Downloaded through the page: the same bytes.
    const [download] = await Promise.all([
      page.waitForEvent('download', { timeout: 60000 }),
      page.getByRole('button', { name: 'Download build.bin' }).click(),
    ])
    assert.equal(download.suggestedFilename(), 'build.bin')
    const saved = readFileSync(await download.path())
    assert.equal(saved.length, big.length)
    assert.equal(sha(saved), sha(big))

    // Delete, confirmed.
    await page.getByRole('button', { name: 'Delete notes.txt' }).click()
    await page.getByRole('dialog').getByRole('button', { name: 'Delete' }).click()
    await page.getByTestId('drive-file').filter({ hasText: 'notes.txt' }).waitFor({ state: 'detached' })
    await s.screenshot(page, 'after-delete')
  })
})
