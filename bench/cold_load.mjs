// Cold load of the whole UI in Chromium: a fresh browser context (empty cache, new connections) per
// load, timed from navigation to the load event, the browser shell and nginx taking turns.
//   node bench/cold_load.mjs SHELL_URL KEY NGINX_URL [ROUNDS]
import { chromium } from '../tests/e2e/node_modules/playwright-core/index.mjs'

const [shellUrl, key, nginxUrl, roundsArg] = process.argv.slice(2)
const rounds = Number(roundsArg || 15)
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: [
    '--headless',
    '--no-sandbox',
    '--disable-gpu',
    '--disable-background-networking',
    '--disable-component-update',
    '--no-first-run',
  ],
})

async function load(url, headers) {
  const ctx = await browser.newContext({ extraHTTPHeaders: headers })
  const page = await ctx.newPage()
  let bytes = 0
  let files = 0
  page.on('response', async (r) => {
    files += 1
    const len = Number(r.headers()['content-length'] || 0)
    bytes += len
  })
  const t0 = performance.now()
  await page.goto(url, { waitUntil: 'load' })
  const ms = performance.now() - t0
  await ctx.close()
  return { ms, files, bytes }
}

const median = (a) => {
  const s = [...a].sort((x, y) => x - y)
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2
}

// One warm-up each: the browser's own start-up costs are not the servers'.
await load(nginxUrl, {})
await load(shellUrl, { 'X-Zavik-Key': key })
const shell = []
const nginx = []
let files = {}
for (let i = 0; i < rounds; i++) {
  const n = await load(nginxUrl, {})
  const z = await load(shellUrl, { 'X-Zavik-Key': key })
  nginx.push(n.ms)
  shell.push(z.ms)
  files = { nginx: n.files, shell: z.files }
}
await browser.close()
const ratio = median(shell) / median(nginx)
console.log(`cold load to the load event, median of ${rounds} (files: nginx ${files.nginx}, shell ${files.shell})`)
console.log(`nginx          ${median(nginx).toFixed(1)} ms`)
console.log(`browser shell  ${median(shell).toFixed(1)} ms   ${ratio.toFixed(2)} x nginx (budget <= 1.2)`)
process.exit(ratio <= 1.2 ? 0 : 1)
