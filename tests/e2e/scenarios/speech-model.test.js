// The speech model from app settings: downloaded from the devserver playing the model host, with
// visible progress; cancelled mid-file (nothing installed, no partial file); retried to completion.
// The recognition worker from the built assets answers its protocol with the model absent and with the
// stand-in files (which are no model), and nothing is fetched beyond loopback.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync, readdirSync, statSync } from 'node:fs'
import { join } from 'node:path'
import { scenario } from '../lib/harness.js'
import { openHost, signIn, waitFor } from '../lib/flows.js'

const SIZES = {
  'vocab.txt': 96 * 1024,
  'decoder_joint-model.int8.onnx': 1024 * 1024,
  'encoder-model.int8.onnx': 8 * 1024 * 1024,
}

// Runs the built recognition worker in the page and sends it the requests, one at a time.
async function askWorker(page, requests) {
  return page.evaluate(async (reqs) => {
    const seen = new Set()
    let url = null
    for (const e of performance.getEntriesByType('resource')) {
      const u = new URL(e.name)
      if (!u.pathname.startsWith('/assets/') || !u.pathname.endsWith('.js') || seen.has(u.pathname)) continue
      seen.add(u.pathname)
      const m = /recognizer\.worker-[\w-]+\.js/.exec(await (await fetch(u.pathname)).text())
      if (m) url = '/assets/' + m[0]
    }
    if (!url) return { error: 'worker asset not found' }
    const w = new Worker(url, { type: 'module' })
    const replies = []
    for (const r of reqs) {
      replies.push(
        await new Promise((resolve) => {
          const t = setTimeout(() => resolve({ type: 'timeout', id: r.id }), 90000)
          w.onmessage = (e) => {
            if (e.data.id !== r.id || e.data.type === 'load-progress') return
            clearTimeout(t)
            resolve(e.data)
          }
          w.onerror = (e) => {
            clearTimeout(t)
            resolve({ type: 'worker-error', id: r.id, payload: { message: e.message } })
          }
          w.postMessage(r)
        }),
      )
    }
    w.terminate()
    return { url, replies }
  }, requests)
}

test('speech model: download with progress, cancel leaves nothing installed, retry installs', async () => {
  await scenario('speech-model', async (s) => {
    const apiBase = await s.startDevserver()
    const devOrigin = new URL(apiBase).origin
    // Slow enough to see the bar move and to cancel inside the encoder.
    const setHost = (body) =>
      fetch(devOrigin + '/__dev/model-host', { method: 'POST', body: JSON.stringify(body) }).then((r) => r.json())
    await setHost({ sizes: SIZES, throttle: 1_500_000, reset_requests: true })
    const host = await s.startHost({ ZAVIK_MODEL_HOST: devOrigin })
    const browser = await s.launch()
    const { context, page } = await openHost(s, host, browser)
    const outside = []
    context.on('request', (r) => {
      const h = new URL(r.url()).hostname
      if (h !== '127.0.0.1' && h !== 'localhost' && !r.url().startsWith('data:') && !r.url().startsWith('blob:'))
        outside.push(r.url())
    })
    await page.setViewportSize({ width: 1300, height: 900 })
    const alice = s.accounts.find((a) => a.email.startsWith('alice'))
    await signIn(s, page, alice)

    await page.getByTestId('section-settings').click()
    const panel = page.getByTestId('speech-model-panel')
    await panel.waitFor({ timeout: 15000 })
    await panel.scrollIntoViewIfNeeded()
    await waitFor(async () => (await panel.getAttribute('data-state')) === 'absent', 'the model reported absent')
    assert.equal((await host.call('main.App.IsParakeetModelInstalled')).result, false)

    // The worker with no model: its protocol answers.
    const absent = await askWorker(page, [
      { type: 'transcribe', id: 1, payload: { audio: new Array(4).fill(0) } },
      { type: 'ping', id: 2, payload: null },
      { type: 'load-local', id: 3, payload: { baseUrl: '/models/parakeet' } },
    ])
    assert.match(absent.url ?? absent.error, /^\/assets\/recognizer\.worker-/)
    assert.deepEqual(absent.replies.slice(0, 2), [
      { type: 'error', id: 1, payload: { message: 'Model not loaded' } },
      { type: 'error', id: 2, payload: { message: 'Unknown message type: ping' } },
    ])
    assert.equal(absent.replies[2].type, 'error')
    assert.match(absent.replies[2].payload.message, /Model file not found: .*\/models\/parakeet\/.* \(HTTP 404\)/)

    // Download: the bar moves into the encoder, then cancel.
    await page.getByTestId('speech-model-download').click()
    const bar = page.getByTestId('speech-model-progress')
    await bar.waitFor({ timeout: 15000 })
    await waitFor(async () => Number(await bar.getAttribute('data-percent')) >= 70, 'progress into the encoder', 30000)
    await s.screenshot(page, 'speech-model-downloading')
    const shown = Number(await bar.getAttribute('data-percent'))
    assert.ok(shown >= 70 && shown < 100, `percent ${shown}`)
    assert.match(await panel.textContent(), /Downloading encoder-model\.int8\.onnx\.\.\./)
    await page.getByTestId('speech-model-cancel').click()
    await waitFor(async () => (await panel.getAttribute('data-state')) === 'cancelled', 'the cancelled state', 20000)
    assert.match(await page.getByTestId('speech-model-error').textContent(), /encoder-model\.int8\.onnx/)
    await s.screenshot(page, 'speech-model-cancelled')
    const dir = join(host.home, '.zv/models/parakeet')
    assert.deepEqual(readdirSync(dir).sort(), ['decoder_joint-model.int8.onnx', 'vocab.txt'])
    assert.equal((await host.call('main.App.IsParakeetModelInstalled')).result, false)

    // Retry: only the missing file is fetched, and the model ends installed.
    await setHost({ throttle: 4_000_000, reset_requests: true })
    await page.getByTestId('speech-model-retry').click()
    await waitFor(async () => (await panel.getAttribute('data-state')) === 'installed', 'the installed state', 60000)
    await s.screenshot(page, 'speech-model-installed')
    assert.deepEqual((await setHost({})).requests, ['encoder-model.int8.onnx'])
    assert.deepEqual(readdirSync(dir).sort(), Object.keys(SIZES).sort())
    for (const [name, size] of Object.entries(SIZES)) assert.equal(statSync(join(dir, name)).size, size, name)
    assert.equal((await host.call('main.App.IsParakeetModelInstalled')).result, true)
    assert.ok(!existsSync(join(dir, 'encoder-model.int8.onnx.tmp')))

    // The stand-ins are served under /models/parakeet/ but are no model: the runtime, loaded from our
    // own assets, refuses them with a readable error.
    const res = await page.evaluate(async () => (await fetch('/models/parakeet/vocab.txt')).status)
    assert.equal(res, 200)
    const standIn = await askWorker(page, [
      { type: 'load-local', id: 4, payload: { baseUrl: '/models/parakeet' } },
      { type: 'transcribe', id: 5, payload: { audio: [0] } },
    ])
    assert.equal(standIn.replies[0].type, 'error', JSON.stringify(standIn.replies[0]))
    assert.ok(standIn.replies[0].payload.message.length > 0)
    assert.doesNotMatch(standIn.replies[0].payload.message, /Model file not found/)
    assert.deepEqual(standIn.replies[1], { type: 'error', id: 5, payload: { message: 'Model not loaded' } })
    assert.deepEqual(outside, [], 'requests beyond loopback')
  })
})
