// A long session under live traffic: the devserver's other people talk, react, type and come and go in
// the user's channels and DMs (their old messages deleted again, so the channels keep their size)
// while the user switches channels and scrolls. Every minute, in #general at its newest message and
// after a garbage collection: the page's DOM nodes, event listeners, JS heap, live timers and open
// sockets, the server's socket count, and the PSS of the browser and host process tree.
// Nothing the page keeps may grow with the traffic: the last sample is held against the first one
// taken after the warm-up (--baseline minutes). Writes soak.json beside the screenshots.
// Usage: node tests/e2e/soak/soak.mjs [--minutes=5] [--baseline=1] [--rate=4]
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { scenario } from '../lib/harness.js'
import { openHost, signIn, openChannel } from '../lib/flows.js'

const arg = (name, dflt) => Number(process.argv.find((a) => a.startsWith(`--${name}=`))?.split('=')[1] ?? dflt)
const MINUTES = arg('minutes', 5)
const BASELINE = arg('baseline', 1)
const RATE = arg('rate', 4)

// Counts what the page keeps alive that the browser's own metrics do not: timers and sockets.
const COUNTERS = `(() => {
  const live = new Set(), sockets = new Set()
  const st = setTimeout, ct = clearTimeout, si = setInterval, ci = clearInterval
  window.setTimeout = function (fn, ms, ...a) { const id = st(function () { live.delete(id); return typeof fn === 'function' ? fn.apply(this, arguments) : undefined }, ms, ...a); live.add(id); return id }
  window.clearTimeout = (id) => { live.delete(id); ct(id) }
  window.setInterval = function (...a) { const id = si(...a); live.add(id); return id }
  window.clearInterval = (id) => { live.delete(id); ci(id) }
  const WS = window.WebSocket
  window.WebSocket = class extends WS {
    constructor(...a) { super(...a); sockets.add(this); this.addEventListener('close', () => sockets.delete(this)) }
  }
  window.__soak = () => ({ timers: live.size, sockets: [...sockets].filter((s) => s.readyState <= 1).length })
})()`

function treePids(root) {
  const kids = new Map()
  for (const line of execFileSync('ps', ['-e', '-o', 'pid=,ppid=']).toString().trim().split('\n')) {
    const [pid, ppid] = line.trim().split(/\s+/).map(Number)
    if (!kids.has(ppid)) kids.set(ppid, [])
    kids.get(ppid).push(pid)
  }
  const out = []
  const pending = [root]
  while (pending.length) {
    const p = pending.pop()
    out.push(p)
    pending.push(...(kids.get(p) ?? []))
  }
  return out
}

function pssKiB(pids) {
  let total = 0
  for (const p of pids) {
    try {
      total += Number(/^Pss:\s+(\d+)/m.exec(readFileSync(`/proc/${p}/smaps_rollup`, 'utf8'))?.[1] ?? 0)
    } catch {
      /* gone meanwhile */
    }
  }
  return total
}

async function dev(s, method, path, body) {
  const r = await fetch(new URL(path, s.apiBase), {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  })
  assert.equal(r.status, 200, `${method} ${path}`)
  return r.json()
}

await scenario('soak', async (s) => {
  await s.startDevserver()
  const devPid = s.children[0].pid
  const host = await s.startHost()
  const browser = await s.launch()
  const context = await browser.newContext()
  await context.addInitScript(COUNTERS)
  const { page } = await openHost(s, host, context)
  await signIn(s, page, s.accounts[0])
  await openChannel(page, 'general')
  const cdp = await context.newCDPSession(page)
  await cdp.send('Performance.enable')

  const names = await page.$$eval('[data-testid="channel-item"]', (els) => els.map((e) => e.dataset.channelName))
  await dev(s, 'POST', '/__dev/traffic', { email: s.accounts[0].email, rate: RATE, delete_after: 150 })

  async function sample(minute) {
    await openChannel(page, 'general')
    // Messages keep arriving: scroll the list itself rather than hold on to a row that may be replaced.
    await page.getByTestId('message-list').hover()
    await page.mouse.wheel(0, 50000)
    await page.waitForTimeout(1500)
    await cdp.send('HeapProfiler.collectGarbage')
    const m = Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((x) => [x.name, x.value]))
    const own = await page.evaluate(() => window.__soak())
    const stats = await (await fetch(new URL('/__dev/stats', s.apiBase))).json()
    // Everything this process started but the devserver: the browser's processes and the host.
    const mine = treePids(process.pid).filter((p) => p !== process.pid && !treePids(devPid).includes(p))
    const row = {
      minute,
      nodes: m.Nodes,
      listeners: m.JSEventListeners,
      heapMB: +(m.JSHeapUsedSize / 1048576).toFixed(1),
      timers: own.timers,
      sockets: own.sockets,
      serverSockets: JSON.stringify(stats.sockets ?? null),
      pssMB: +(pssKiB(mine) / 1024).toFixed(1),
    }
    console.log(JSON.stringify(row))
    return row
  }

  const rows = []
  const start = Date.now()
  let step = 0
  // On a machine loaded by other work a click can wait past its time-out now and then; over an hour
  // that must not end the run. Only a page that stops answering for several actions in a row does.
  let stalled = 0
  let stalls = 0
  async function act(fn) {
    try {
      await fn()
      stalled = 0
    } catch (e) {
      stalls++
      if (++stalled >= 5) throw e
      console.log(`user action stalled (${stalled} in a row): ${String(e.message).split('\n')[0]}`)
    }
  }
  for (let minute = 1; minute <= MINUTES; minute++) {
    // Switch among the channels and DMs and scroll, until the minute is up.
    while (Date.now() - start < minute * 60_000 - 5000) {
      const name = names[step++ % names.length]
      await act(async () => {
        await openChannel(page, name)
        const list = page.getByTestId('message-list')
        await list.hover()
        for (let i = 0; i < 3; i++) await page.mouse.wheel(0, -1500)
        await page.waitForTimeout(800)
        await page.mouse.wheel(0, 20000)
        const dm = page.getByTestId('dm-item').nth(step % 3)
        if (step % 4 === 0 && (await dm.count())) await dm.click()
        await page.waitForTimeout(1500)
      })
    }
    let row
    await act(async () => {
      row = await sample(minute)
    })
    if (row) rows.push(row)
  }
  console.log(`user actions that stalled and were skipped: ${stalls}`)
  const sent = await dev(s, 'GET', '/__dev/traffic')
  await dev(s, 'DELETE', '/__dev/traffic')
  await s.screenshot(page, 'after')
  writeFileSync(join(s.dir, 'soak.json'), JSON.stringify(rows, null, 1))

  const first = rows.find((r) => r.minute === BASELINE) ?? rows[0]
  const last = rows.at(-1)
  console.log(`traffic sent: ${JSON.stringify(sent.sent)}`)
  console.log(
    `minute ${first.minute} -> ${last.minute}: PSS ${first.pssMB} -> ${last.pssMB} MB (${(last.pssMB / first.pssMB).toFixed(3)} x, budget <= 1.1 over an hour); ` +
      `nodes ${first.nodes} -> ${last.nodes}, listeners ${first.listeners} -> ${last.listeners}, ` +
      `heap ${first.heapMB} -> ${last.heapMB} MB, timers ${first.timers} -> ${last.timers}, sockets ${first.sockets} -> ${last.sockets}`,
  )
  // Bounds generous enough for what differs between two looks at the same channel, far below what a
  // store, list or listener that grows with each event would add over these minutes.
  assert.ok(last.nodes <= first.nodes * 1.25 + 300, `DOM nodes grew: ${first.nodes} -> ${last.nodes}`)
  assert.ok(last.listeners <= first.listeners * 1.25 + 50, `listeners grew: ${first.listeners} -> ${last.listeners}`)
  assert.ok(last.heapMB <= first.heapMB * 1.3 + 2, `JS heap grew: ${first.heapMB} -> ${last.heapMB} MB`)
  assert.ok(last.timers <= first.timers + 10, `timers grew: ${first.timers} -> ${last.timers}`)
  assert.ok(last.sockets <= first.sockets, `sockets grew: ${first.sockets} -> ${last.sockets}`)
  assert.equal(last.serverSockets, first.serverSockets, 'the server holds as many sockets as before')
})
