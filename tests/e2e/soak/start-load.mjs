// What a signed-in start costs the page: the browser shell in Chromium, signed in, reloaded so that
// the page starts as it does for a returning user, until #general shows its messages. Prints the
// scripts the page fetched (count, bytes as sent and as decoded) and the JS heap after a garbage
// collection, as the median of a few reloads.
// Usage: node tests/e2e/soak/start-load.mjs [--runs=3]      (ZAVIK_BIN picks the program)
import { scenario } from '../lib/harness.js'
import { openHost, signIn, openChannel } from '../lib/flows.js'

const RUNS = Number(process.argv.find((a) => a.startsWith('--runs='))?.split('=')[1] ?? 3)
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]

await scenario('start-load', async (s) => {
  await s.startDevserver()
  const host = await s.startHost()
  const browser = await s.launch()
  const context = await browser.newContext()
  const { page } = await openHost(s, host, context)
  await signIn(s, page, s.accounts[0])
  await openChannel(page, 'general')
  const cdp = await context.newCDPSession(page)
  await cdp.send('Performance.enable')
  const rows = []
  for (let i = 0; i < RUNS; i++) {
    await page.reload()
    await page.getByTestId('message').first().waitFor({ timeout: 30000 })
    // Let lazy parts that the view asks for by itself arrive.
    await page.waitForLoadState('networkidle')
    await cdp.send('HeapProfiler.collectGarbage')
    const m = Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((x) => [x.name, x.value]))
    const js = await page.evaluate(() =>
      performance
        .getEntriesByType('resource')
        .concat(performance.getEntriesByType('navigation'))
        .filter((e) => /\.js(\?|$)/.test(e.name))
        .map((e) => ({ name: e.name.replace(/^.*\//, ''), sent: e.encodedBodySize, size: e.decodedBodySize })),
    )
    const row = {
      scripts: js.length,
      sentKB: +(js.reduce((a, e) => a + e.sent, 0) / 1024).toFixed(1),
      sizeKB: +(js.reduce((a, e) => a + e.size, 0) / 1024).toFixed(1),
      heapMB: +(m.JSHeapUsedSize / 1048576).toFixed(2),
      nodes: m.Nodes,
      listeners: m.JSEventListeners,
    }
    console.log(JSON.stringify({ ...row, files: js.map((e) => e.name) }))
    rows.push(row)
  }
  await s.screenshot(page, 'general')
  const out = Object.fromEntries(Object.keys(rows[0]).map((k) => [k, median(rows.map((r) => r[k]))]))
  console.log(`median of ${RUNS}: ${JSON.stringify(out)}`)
})
