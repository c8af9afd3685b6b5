import { test } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { scenario } from '../lib/harness.js'
import { openHost, signIn, openChannel, messageByText, hostLog, waitFor } from '../lib/flows.js'

// Bytes that a text round trip would change: every byte value, NULs and a CR LF in the middle.
function payload(n) {
  const b = Buffer.alloc(n)
  for (let i = 0; i < n; i++) b[i] = (i * 131 + (i >> 8)) & 0xff
  return b
}

test('attach a file, then download it from the message and from the files tab through the save dialog', async () => {
  await scenario('files', async (s) => {
    await s.startDevserver()
    const host = await s.startHost()
    const browser = await s.launch()
    const { page } = await openHost(s, host, browser)
    await signIn(s, page, s.accounts[0])
    const name = await page.getByTestId('channel-item').first().getAttribute('data-channel-name')
    await openChannel(page, name)

    const bytes = payload(300 * 1024 + 7)
    await page.locator('.composer input[type=file]').setInputFiles({
      name: 'quarterly report.bin',
      mimeType: 'application/octet-stream',
      buffer: bytes,
    })
    const text = `with a file ${Date.now()}`
    const input = page.getByTestId('composer-input')
    await input.fill(text)
    await s.screenshot(page, 'attachment-in-composer')
    await input.press('Enter')
    const msg = await messageByText(page, text)
    const chip = msg.getByTestId('message-file').filter({ hasText: 'quarterly report.bin' })
    await chip.waitFor({ timeout: 20000 })
    assert.equal(await msg.getByTestId('upload-status').count(), 0, 'no upload left unsettled')
    await s.screenshot(page, 'message-with-file')

    const dir = mkdtempSync(join(tmpdir(), 'zavik-e2e-save-'))
    try {
      // The save dialog of the browser shell answers from its queue.
      const first = join(dir, 'saved from message.bin')
      const queued = await host.call('dialog.Queue', first)
      assert.ok(!queued.error, queued.error)
      await chip.click()
      await waitFor(async () => existsSync(first), 'the downloaded file')
      assert.ok(readFileSync(first).equals(bytes), 'the saved bytes are the attached ones')

      await page.getByTestId('channel-tab-files').click()
      const row = page.getByTestId('file-row').filter({ hasText: 'quarterly report.bin' })
      await row.waitFor()
      await s.screenshot(page, 'files-tab')
      const second = join(dir, 'from files tab.bin')
      await host.call('dialog.Queue', second)
      await row.getByTestId('file-download').click()
      await waitFor(async () => existsSync(second), 'the second download')
      assert.ok(readFileSync(second).equals(bytes))

      // Cancelling the dialog saves nothing and is no error.
      await host.call('dialog.Queue', null)
      await row.getByTestId('file-download').click()
      await waitFor(async () => /File download cancelled by user/.test(await hostLog(host)), 'the cancelled download')
    } finally {
      rmSync(dir, { recursive: true, force: true })
    }
    const log = await hostLog(host)
    assert.match(log, /API: Starting file upload: quarterly report\.bin/)
    assert.match(log, /HTTP: → POST \/files\/upload \(307207 bytes\)/)
    assert.match(log, /API: File saved to .*saved from message\.bin \(307207 bytes written\)/)

    await page.getByTestId('channel-tab-messages').click()
    await page.getByTestId('message-list').waitFor()
  })
})

async function enableResources(apiBase, origin, account, channelName) {
  const api = async (path, init = {}) => (await (await fetch(apiBase + path, init)).json()).data
  const login = await api('/auth/login', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(account),
  })
  const auth = { headers: { Authorization: `Bearer ${login.tokens.access_token}` } }
  const ws = (await api('/workspaces/', auth)).workspaces[0]
  const channel = (await api(`/workspaces/${ws.id}/channels/`, auth)).channels.find((c) => c.name === channelName)
  const r = await fetch(origin + '/__dev/enable-resources', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ channel_id: channel.id }),
  })
  assert.equal(r.status, 200)
}

test('a resource page edited by one person appears live for another', async () => {
  await scenario('resources', async (s) => {
    const apiBase = await s.startDevserver()
    await enableResources(apiBase, new URL(apiBase).origin, s.accounts[0], 'general')
    const hostA = await s.startHost()
    const hostB = await s.startHost()
    const browser = await s.launch()
    const a = await openHost(s, hostA, browser)
    const b = await openHost(s, hostB, browser)
    await signIn(s, a.page, s.accounts[0])
    await signIn(s, b.page, s.accounts[1])
    for (const p of [a.page, b.page]) {
      await openChannel(p, 'general')
      await p.getByTestId('channel-tab-resources').click()
      await p.getByTestId('resources-tab').waitFor()
      await p.getByTestId('resource-version').filter({ hasText: 'Version 0' }).waitFor()
    }

    const line = `Runbook ${Date.now()}`
    await a.page.getByTestId('resource-edit').click()
    await a.page.getByTestId('resource-editor').fill(`# ${line}\n\n- first step`)
    await a.page.getByTestId('resource-save').click()
    await a.page.getByTestId('resource-version').filter({ hasText: 'Version 1' }).waitFor()

    // B never reloads: the edit arrives on the socket.
    await b.page.getByTestId('resource-content').locator('h1', { hasText: line }).waitFor({ timeout: 15000 })
    await b.page.getByTestId('resource-version').filter({ hasText: 'Version 1' }).waitFor()
    await s.screenshot(a.page, 'resource-edited')
    await s.screenshot(b.page, 'resource-live')
  })
})
