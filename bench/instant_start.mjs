// Start -> usable channel view (the newest messages of #general on screen), with and without the start
// cache, through the browser shell in Chromium, same run, alternating. Also: with the cache, how long
// until the platform's answer has replaced what was cached (the stale mark gone).
// Usage: node bench/instant_start.mjs [RUNS]     (ZAVIK_BIN as for the e2e scenarios)
import { scenario } from '../tests/e2e/lib/harness.js'
import { openHost, signIn, openChannel, waitFor } from '../tests/e2e/lib/flows.js'

const RUNS = Number(process.argv[2] ?? 7)
const KEY = 'dalvo:message-cache'
const median = (a) => {
  const s = [...a].sort((x, y) => x - y)
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2
}

await scenario('instant-start', async (s) => {
  await s.startDevserver()
  const host = await s.startHost()
  const browser = await s.launch()
  const context = await browser.newContext()
  const { page } = await openHost(s, host, context)
  await signIn(s, page, s.accounts[0])
  await openChannel(page, 'general')
  const saved = await waitFor(
    () =>
      page.evaluate(
        (k) => (JSON.parse(localStorage.getItem(k) || '{}').pages?.length ? localStorage.getItem(k) : ''),
        KEY,
      ),
    'the start cache',
  )
  await page.close()

  const times = { cold: [], cached: [], replaced: [] }
  for (let i = 0; i < RUNS; i++) {
    for (const mode of ['cold', 'cached']) {
      const p = await context.newPage()
      await p.addInitScript(
        ([k, v]) => (v ? localStorage.setItem(k, v) : localStorage.removeItem(k)),
        [KEY, mode === 'cached' ? saved : ''],
      )
      const t0 = Date.now()
      await p.goto(host.url)
      await p.getByTestId('message').first().waitFor({ timeout: 30000 })
      times[mode].push(Date.now() - t0)
      if (mode === 'cached') {
        await p.getByTestId('offline-cached').waitFor({ state: 'detached', timeout: 30000 })
        times.replaced.push(Date.now() - t0)
      }
      await p.close()
    }
  }
  const c = median(times.cold)
  const w = median(times.cached)
  console.log(`start -> usable #general over ${RUNS} runs (median ms; all runs)`)
  console.log(`  without the cache         ${c}   ${times.cold.join(' ')}`)
  console.log(`  with the cache            ${w}   ${times.cached.join(' ')}`)
  console.log(`  with the cache, replaced  ${median(times.replaced)}   ${times.replaced.join(' ')}`)
  console.log(`  ratio cached / cold       ${(w / c).toFixed(2)}`)
})
