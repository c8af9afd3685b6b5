import { test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { scenario } from '../lib/harness.js'
import { openHost, signIn, sendMessage, messageByText, waitFor } from '../lib/flows.js'

async function openDMWith(page, name) {
  await page.getByTestId('new-dm').click()
  await page.getByTestId('dm-person').filter({ hasText: name }).first().click()
  await page.waitForURL(/\/dm\//)
  await page.getByTestId('message-list').waitFor()
}

// What the platform keeps, read from its data file (written a moment after each change).
function stored(file) {
  try {
    return JSON.parse(readFileSync(file, 'utf8'))
  } catch {
    return null
  }
}

test('an encrypted DM: both ways, edit and thread reply; a second device of Bob gains the keys; the platform holds ciphertext only', async () => {
  const dataDir = mkdtempSync(join(tmpdir(), 'zavik-e2e-dm-'))
  const dataFile = join(dataDir, 'data.json')
  try {
    await scenario('e2e-dm', async (s) => {
      await s.startDevserver([`--data-file=${dataFile}`])
      const [alice, bob] = s.accounts
      const ids = () => {
        const d = stored(dataFile)
        const id = (email) => d?.users.find((u) => u.email === email)?.id
        return { d, alice: id(alice.email), bob: id(bob.email) }
      }
      const devicesOf = (uid) =>
        (stored(dataFile)?.e2e?.devices ?? []).filter((x) => x.user_id === uid && !x.is_revoked)

      const hostA = await s.startHost()
      const hostB = await s.startHost()
      const browser = await s.launch()
      const a = (await openHost(s, hostA, browser)).page
      const b = (await openHost(s, hostB, browser)).page
      await signIn(s, a, alice)
      await signIn(s, b, bob)
      const { alice: aliceId, bob: bobId } = ids()
      // Each signed-in window registers a device of its own.
      await waitFor(async () => devicesOf(aliceId).length === 1 && devicesOf(bobId).length === 1, 'two devices')

      await openDMWith(a, 'Bob')
      await openDMWith(b, 'Alice')
      const dmId = new URL(a.url()).pathname.split('/').pop()
      assert.equal(new URL(b.url()).pathname.split('/').pop(), dmId, 'one DM')
      // The header says the conversation is sealed.
      assert.equal(await a.getByTestId('dm-encrypted').getAttribute('title'), 'End-to-end encrypted')
      // The seeded conversation has a plain history from before encryption; it stays as it is.
      const seeded = new Set((stored(dataFile)?.messages ?? []).filter((m) => m.channel_id === dmId).map((m) => m.id))

      // Alice writes; Bob reads it decrypted. Bob answers.
      const stamp = Date.now()
      const hello = `secret hello ${stamp}`
      const back = `secret answer ${stamp}`
      await sendMessage(a, hello)
      await messageByText(a, hello)
      const atBob = await messageByText(b, hello)
      await s.screenshot(b, 'bob-reads-encrypted')
      await sendMessage(b, back)
      await messageByText(a, back)

      // Bob replies in the thread of Alice's message; Alice reads the reply.
      const threaded = `secret thread ${stamp}`
      await atBob.hover()
      await atBob.getByTestId('message-action-thread').click()
      await b.getByTestId('thread-panel').waitFor()
      await sendMessage(b, threaded, 'thread-composer-input')
      await b.getByTestId('thread-reply').filter({ hasText: threaded }).waitFor()
      const summaryA = (await messageByText(a, hello)).locator('.thread-summary')
      await summaryA.waitFor({ timeout: 15000 })
      await summaryA.click()
      await a.getByTestId('thread-reply').filter({ hasText: threaded }).waitFor()
      await s.screenshot(a, 'alice-reads-thread')
      await a.keyboard.press('Escape')
      await b.keyboard.press('Escape')

      // Alice edits her message; Bob sees the new text.
      const edited = `secret edited ${stamp}`
      const mine = await messageByText(a, hello)
      await mine.hover()
      await mine.getByTestId('message-action-edit').click()
      await a.getByTestId('edit-input').fill(edited)
      await a.getByTestId('edit-input').press('Enter')
      await messageByText(b, edited)
      await s.screenshot(b, 'bob-sees-edit')

      // Bob's second device: another host with its own HOME and its own browser profile.
      const bobFirst = devicesOf(bobId)[0].id
      const hostB2 = await s.startHost()
      const ctx2 = await browser.newContext()
      const b2 = (await openHost(s, hostB2, ctx2)).page
      await signIn(s, b2, bob)
      await waitFor(async () => devicesOf(bobId).length === 2, "Bob's second device")
      const second = devicesOf(bobId).find((x) => x.id !== bobFirst)
      // The devices already in the DM hand it the key.
      await waitFor(
        async () => (stored(dataFile)?.e2e?.keys ?? []).some((k) => k.dm_id === dmId && k.device_id === second.id),
        'the key wrapped for the second device',
      )
      await openDMWith(b2, 'Alice')
      await messageByText(b2, edited)
      await messageByText(b2, back)
      assert.equal(await b2.getByTestId('message-unreadable').count(), 0, 'every message readable on the new device')
      await s.screenshot(b2, 'second-device-reads')

      // The platform's copy: ciphertext with its key version, never a text typed here.
      await waitFor(async () => {
        const d = stored(dataFile)
        return d && d.messages.filter((m) => m.channel_id === dmId && !seeded.has(m.id)).length >= 3
      }, 'messages saved')
      await new Promise((r) => setTimeout(r, 400))
      const raw = readFileSync(dataFile, 'utf8')
      for (const typed of [hello, back, threaded, edited]) assert.ok(!raw.includes(typed), `"${typed}" stored in clear`)
      const inDM = JSON.parse(raw).messages.filter((m) => m.channel_id === dmId && !seeded.has(m.id))
      assert.equal(inDM.length, 3)
      for (const m of inDM) {
        assert.equal(m.encrypted, true)
        assert.equal(m.key_version, 1)
        assert.match(m.content, /^[A-Za-z0-9+/]+={0,2}$/)
        assert.ok(Buffer.from(m.content, 'base64').length >= 12 + 16 + 10, 'nonce, ciphertext and tag')
      }

      // The devices page on the second device: this one marked; the first revoked after confirmation.
      await b2.getByTestId('section-settings').click()
      await b2.getByTestId('settings-nav-devices').click()
      await b2.getByTestId('devices-view').waitFor()
      await waitFor(async () => (await b2.getByTestId('device-item').count()) === 2, 'two devices listed')
      const thisOne = b2.getByTestId('device-item').filter({ has: b2.getByTestId('device-this') })
      assert.equal(await thisOne.getAttribute('data-device-id'), second.id)
      await s.screenshot(b2, 'devices-page')
      const first = b2.locator(`[data-testid="device-item"]:not(:has([data-testid="device-this"]))`)
      await first.getByTestId('device-revoke').click()
      await b2.getByTestId('confirm-dialog').waitFor()
      await s.screenshot(b2, 'revoke-confirm')
      await b2.getByTestId('confirm-ok').click()
      await b2.getByTestId('confirm-dialog').waitFor({ state: 'detached' })
      await b2.getByText(/Revoked devices/).click()
      await b2.getByTestId('device-revoked').waitFor()
      assert.equal(await b2.getByTestId('device-item').count(), 1)
      await s.screenshot(b2, 'device-revoked')

      // The DM gets a new key the revoked device never sees; the second device reads what follows.
      await waitFor(async () => (stored(dataFile)?.e2e?.versions ?? {})[dmId] === 2, 'a new key version')
      const after = `secret after revoking ${stamp}`
      await sendMessage(a, after)
      await openDMWith(b2, 'Alice')
      await messageByText(b2, after)
      const last = await waitFor(async () => {
        const m = stored(dataFile)?.messages.find((x) => x.channel_id === dmId && x.key_version === 2)
        return m ?? false
      }, 'the message under version 2')
      assert.ok(!readFileSync(dataFile, 'utf8').includes(after))
      assert.equal(last.encrypted, true)
      assert.ok(!s.devOutput.join('').includes('[page error]'), s.devOutput.join(''))
    })
  } finally {
    rmSync(dataDir, { recursive: true, force: true })
  }
})
