// Huddle transcription in the huddle window: the switch downloads the missing speech model from the
// devserver's model host with visible progress; the stand-in files are no model, and the panel says so.
// The platform's own transcriptions (one translated into the chosen language) show as captions and in
// the transcript, which is saved as a text file. No real model exists for a test, so nothing is
// recognised locally here.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { readFile } from 'node:fs/promises'
import { scenario } from '../lib/harness.js'
import { huddlePopup, launchWithFakeMedia, openChannel, openHost, signIn, waitFor } from '../lib/flows.js'

const SIZES = {
  'vocab.txt': 64 * 1024,
  'decoder_joint-model.int8.onnx': 512 * 1024,
  'encoder-model.int8.onnx': 4 * 1024 * 1024,
}

test('huddle transcription: model download, honest load failure, platform lines as captions and saved transcript', async () => {
  await scenario('transcription', async (s) => {
    const apiBase = await s.startDevserver()
    const devOrigin = new URL(apiBase).origin
    const dev = (path, body) =>
      fetch(devOrigin + path, { method: 'POST', body: JSON.stringify(body) }).then(async (r) => ({
        status: r.status,
        body: await r.json(),
      }))
    // Slow enough that the bar is seen moving.
    await dev('/__dev/model-host', { sizes: SIZES, throttle: 1_500_000, reset_requests: true })
    const host = await s.startHost({ ZAVIK_MODEL_HOST: devOrigin })
    const browser = await launchWithFakeMedia(s)
    const { page } = await openHost(s, host, browser)
    await page.setViewportSize({ width: 1300, height: 820 })
    const alice = s.accounts.find((a) => a.email.startsWith('alice'))
    await signIn(s, page, alice)
    await openChannel(page, 'general')
    const channelId = page.url().split('/channel/')[1]
    // The user reads translations into German; the huddle page shares this storage.
    await page.evaluate(() => localStorage.setItem('dalvo_translation_language', 'de'))

    const hp = await huddlePopup(s, page, () => page.getByTestId('huddle-start').click())
    await hp.locator('[data-testid="huddle-window"][data-phase="connected"]').waitFor({ timeout: 30000 })
    // Alt+T opens the transcript panel.
    await hp.keyboard.press('Alt+t')
    const panel = hp.getByTestId('transcript-panel')
    await panel.waitFor({ timeout: 10000 })

    // Switching on: the model is not installed, so it downloads with progress.
    assert.equal((await host.call('main.App.IsParakeetModelInstalled')).result, false)
    await hp.getByTestId('transcription-switch').check()
    const bar = hp.getByTestId('transcript-model-progress')
    await bar.waitFor({ timeout: 20000 })
    await waitFor(async () => Number((await bar.getAttribute('data-percent')) ?? 0) > 0, 'download progress', 30000)
    assert.match(await hp.getByTestId('transcription-status').textContent(), /^Downloading .+\.\.\.$/)
    await s.screenshot(hp, 'transcription-downloading')

    // The stand-ins are no model: the worker refuses them and the panel says so, with no text made up.
    const error = hp.getByTestId('transcription-error')
    await error.waitFor({ timeout: 90000 })
    assert.equal(await panel.getAttribute('data-recognition'), 'failed')
    const message = (await error.textContent()).trim()
    assert.ok(message.length > 3, `error text: ${message}`)
    assert.doesNotMatch(message, /Model file not found|undefined|\[object/)
    await hp.getByTestId('transcription-retry').waitFor()
    assert.equal((await host.call('main.App.IsParakeetModelInstalled')).result, true)
    assert.equal(await hp.getByTestId('transcript-line').count(), 0)

    // The platform's own transcriptions, once the page's chat socket holds its topic.
    await waitFor(async () => (await panel.getAttribute('data-socket')) === 'joined', 'the chat socket', 30000)
    const sent = []
    for (const body of [
      {
        channel_id: channelId,
        participant_identity: 'u-bob:web',
        display_name: 'Bob Builder',
        text: 'Good morning everyone',
        source_language: 'en',
        translations: { de: 'Guten Morgen allerseits' },
      },
      {
        channel_id: channelId,
        participant_identity: 'u-carol:web',
        display_name: 'Carol',
        text: 'Wir fangen gleich an',
        source_language: 'de',
        translations: { en: 'We start shortly' },
      },
    ]) {
      const r = await dev('/__dev/huddle-transcription', body)
      assert.equal(r.status, 200, JSON.stringify(r.body))
      sent.push(r.body)
    }
    const lines = hp.locator('[data-testid="transcript-line"][data-source="platform"]')
    await waitFor(async () => (await lines.count()) === 2, 'two transcript lines', 15000)
    const texts = await lines.allTextContents()
    assert.match(texts[0], /Bob Builder.*Guten Morgen allerseits/s)
    assert.match(texts[1], /Carol.*Wir fangen gleich an/s)
    for (const t of texts) assert.match(t, /\d{1,2}:\d{2}:\d{2}/)

    const captions = hp.getByTestId('huddle-caption')
    await waitFor(async () => (await captions.count()) === 2, 'two captions', 10000)
    const shown = await captions.allTextContents()
    assert.match(shown[0], /Bob Builder\s*Guten Morgen allerseits/)
    assert.match(shown[1], /Carol\s*Wir fangen gleich an/)
    assert.equal(await hp.getByTestId('huddle-captions').getAttribute('aria-live'), 'polite')
    await s.screenshot(hp, 'transcription-dark')
    await hp.evaluate(() => {
      document.documentElement.dataset.theme = 'light'
      document.documentElement.style.colorScheme = 'light'
    })
    await s.screenshot(hp, 'transcription-light')

    // Saving: a plain text file with the heading, the date, an empty line and the timed lines.
    const next = hp.waitForEvent('download', { timeout: 15000 })
    await hp.getByTestId('save-transcript').click()
    const download = await next
    assert.match(download.suggestedFilename(), /^huddle-transcript-\d{13}\.txt$/)
    const text = await readFile(await download.path(), 'utf8')
    const rows = text.split('\n')
    assert.equal(rows[0], '=== Huddle Transcript ===')
    assert.match(rows[1], /^Date: .+/)
    assert.equal(rows[2], '')
    const two = (n) => String(n).padStart(2, '0')
    const at = (sec) => {
      const d = new Date(sec * 1000)
      return `[${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}]`
    }
    assert.equal(rows[3], `${at(sent[0].timestamp)} Bob Builder: Guten Morgen allerseits`)
    assert.equal(rows[4], `${at(sent[1].timestamp)} Carol: Wir fangen gleich an`)
  })
})
