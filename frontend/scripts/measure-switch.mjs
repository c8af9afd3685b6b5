#!/usr/bin/env node
// Measures switching to a channel that holds 10,000 messages, in Chromium, through a running
// host (the browser shell, or scripts/dev-host.mjs) and a platform server with seed data:
//
//   node scripts/measure-switch.mjs --url=http://127.0.0.1:PORT/ --email=E --password=P [--runs=7]
//       [--playwright=../tests/e2e/node_modules/playwright-core] [--shot=PATH]
//
// The page signs in and opens a channel; 10,000 messages are put into another channel's
// history in the page's store (as after paging through all of it); then the time from the
// click on that channel in the sidebar until the list shows it, painted, is taken. Each run
// switches away and back again, so the first run includes building rows and measuring.
import { createRequire } from 'node:module'
import { resolve } from 'node:path'

const args = Object.fromEntries(process.argv.slice(2).map((a) => a.replace(/^--/, '').split(/=(.*)/s).slice(0, 2)))
const require = createRequire(import.meta.url)
const { chromium } = require(resolve(args.playwright ?? '../tests/e2e/node_modules/playwright-core'))
const RUNS = Number(args.runs ?? 7)
const N = Number(args.count ?? 10000)

const MARKER = `--zavik-measure=${process.pid}`

/** CPU time (ms) used so far by this run's browser and all its child processes (Linux /proc). */
function cpuMs() {
  const { readdirSync, readFileSync } = require('node:fs')
  const stats = new Map()
  let root = -1
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue
    try {
      const st = readFileSync(`/proc/${d}/stat`, 'utf8')
      const f = st.slice(st.lastIndexOf(')') + 2).split(' ')
      stats.set(Number(d), { ppid: Number(f[1]), ticks: Number(f[11]) + Number(f[12]) })
      if (root < 0 && readFileSync(`/proc/${d}/cmdline`, 'utf8').includes(MARKER)) root = Number(d)
    } catch {
      /* gone */
    }
  }
  if (root < 0) return NaN
  let ticks = 0
  const want = new Set([root])
  for (let grew = true; grew;) {
    grew = false
    for (const [pid, s] of stats) {
      if (!want.has(pid) && want.has(s.ppid)) {
        want.add(pid)
        grew = true
      }
    }
  }
  for (const pid of want) ticks += stats.get(pid)?.ticks ?? 0
  return ticks * 10 // USER_HZ is 100 on Linux
}

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: [
    '--headless',
    '--no-sandbox',
    '--disable-gpu',
    '--disable-background-networking',
    '--disable-component-update',
    '--no-first-run',
    MARKER,
  ],
})
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } })
  page.on('pageerror', (e) => console.error('pageerror:', e.message))
  page.on('crash', () => console.error('page crashed'))
  page.on('console', (m) => m.type() === 'error' && console.error('console:', m.text()))
  // The printed address admits the page once; its later requests carry the session cookie it set.
  await page.goto(args.url)
  await page.goto(new URL('/login', args.url).href)
  await page.getByTestId('login-email').fill(args.email)
  await page.getByTestId('login-password').fill(args.password)
  await page.getByTestId('login-submit').click()
  await page.getByTestId('message-list').waitFor({ timeout: 20000 })
  const items = await page.getByTestId('channel-item').evaluateAll((els) => els.map((e) => e.dataset.channelId))
  if (items.length < 2) throw new Error('need two channels')
  const [home, big] = [items[0], items[1]]
  // Open the big channel once, so its newest page from the server is in its history as it
  // would be, then go back.
  await page.locator(`[data-testid=channel-item][data-channel-id="${big}"]`).click()
  await page.waitForSelector(`[data-testid=message-list][data-channel-id="${big}"] [data-testid=message]`)
  await page.waitForTimeout(300)
  await page.locator(`[data-testid=channel-item][data-channel-id="${home}"]`).click()
  await page.waitForSelector(`[data-testid=message-list][data-channel-id="${home}"]`)

  // 10,000 messages of a few authors over many days, some with Markdown and code.
  const made = await page.evaluate(
    ({ big, N }) => {
      const pinia = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia
      const store = pinia._s.get('messages')
      const chat = pinia._s.get('chat')
      const authors = chat.members.slice(0, 5).map((m) => m.user_id)
      const lines = [
        'Short one.',
        'Has anyone looked at **the beta** yet?',
        'A longer message that wraps over more than one line in the list, with a link https://example.com/doc and some more words to make it long enough.',
        'Code:\n```js\nconst x = 42\n```',
        'Nice 🎉',
      ]
      // Newer than anything the server has, so the newest of them sits at the bottom.
      const t0 = Date.now() - N * 97_000
      const messages = []
      for (let i = 0; i < N; i++) {
        const created = new Date(t0 + i * 97_000).toISOString()
        messages.push({
          id: `bench-${i}`,
          channel_id: big,
          user_id: authors[i % 3 === 0 ? (i / 3) % authors.length : i % authors.length] ?? 'x',
          content: `${lines[i % lines.length]} #${i}`,
          type: 'text',
          created,
          modified: created,
          edited_at: null,
          edited_by: null,
          parent_id: null,
          is_deleted: false,
          encrypted: false,
          key_version: 0,
          reply_count: 0,
          latest_reply_at: null,
          bot_app_id: null,
          reactions:
            i % 7 === 0 ? [{ id: `r${i}`, message_id: `bench-${i}`, user_id: authors[0], emoji: '👍', created }] : [],
          files: null,
          link_previews: null,
        })
      }
      const had = store.history(big).messages
      store.setHistory(big, { messages: [...had, ...messages], total: N + had.length, hasMore: false })
      return messages.length
    },
    { big, N },
  )

  // CPU the page uses while nothing happens (animations, timers): should be near zero.
  await page.waitForTimeout(500)
  const idle0 = cpuMs()
  await page.waitForTimeout(2000)
  const idleCpuPerSecond = (cpuMs() - idle0) / 2
  const times = []
  const work = []
  const cdp = await page.context().newCDPSession(page)
  await cdp.send('Performance.enable')
  const metrics = async () =>
    Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]))
  for (let r = 0; r < RUNS; r++) {
    const before = await metrics()
    const cpu0 = cpuMs()
    const ms = await page.evaluate(
      ({ big, last }) =>
        new Promise((done) => {
          const start = performance.now()
          document.querySelector(`[data-testid=channel-item][data-channel-id="${big}"]`).click()
          const check = () => {
            const list = document.querySelector(`[data-testid=message-list][data-channel-id="${big}"]`)
            if (list && list.querySelector(`[data-message-id="${last}"]`)) {
              // Two frames: the one that lays out the list and the one after it is painted.
              requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now() - start)))
            } else requestAnimationFrame(check)
          }
          check()
        }),
      { big, last: `bench-${N - 1}` },
    )
    times.push(ms)
    const cpu = cpuMs() - cpu0
    const after = await metrics()
    const d = (k) => Math.round((after[k] - before[k]) * 10000) / 10
    work.push({
      cpu,
      script: d('ScriptDuration'),
      layout: d('LayoutDuration'),
      style: d('RecalcStyleDuration'),
      task: d('TaskDuration'),
    })
    await page.locator(`[data-testid=channel-item][data-channel-id="${home}"]`).click()
    await page.waitForSelector(`[data-testid=message-list][data-channel-id="${home}"]`)
    await page.waitForTimeout(300)
  }
  if (args.shot) {
    await page.locator(`[data-testid=channel-item][data-channel-id="${big}"]`).click()
    await page.waitForTimeout(500)
    await page.mouse.move(700, 400)
    for (let i = 0; i < 20; i++) await page.mouse.wheel(0, -2500)
    await page.waitForTimeout(300)
    await page.screenshot({ path: args.shot })
  }
  const rendered = await page.evaluate(() => document.querySelectorAll('[data-testid=message]').length)
  const sorted = [...times].sort((a, b) => a - b)
  const load = (await import('node:os')).loadavg()[0]
  console.log(
    JSON.stringify({
      messages: made,
      loadAverage: Math.round(load * 10) / 10,
      idleCpuPerSecond,
      work,
      runs: times.map((t) => Math.round(t * 10) / 10),
      median: Math.round(sorted[sorted.length >> 1] * 10) / 10,
      max: Math.round(sorted[sorted.length - 1] * 10) / 10,
      renderedRows: rendered,
    }),
  )
} finally {
  await browser.close()
}
