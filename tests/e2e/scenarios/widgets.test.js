// Widgets in an agent's messages: one message with every message widget type and some invalid
// blocks, the text shown without them, the web page framed at its own address and unable to reach
// the app, link cards for a page that fails or stays empty, a screenshot of each type (some in both
// themes), and the channel's widget dashboard with its filter and the map tool.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { createServer } from 'node:http'
import { join } from 'node:path'
import { repo, scenario } from '../lib/harness.js'
import { openHost, signIn, messageByText, waitFor } from '../lib/flows.js'

const SKETCH =
  '<svg xmlns="http://www.w3.org/2000/svg" width="320" height="140" viewBox="0 0 320 140">' +
  '<rect width="320" height="140" fill="#eef2ff"/>' +
  '<rect x="16" y="45" width="80" height="50" rx="6" fill="#4f7cff"/><text x="56" y="75" font-size="13" ' +
  'text-anchor="middle" fill="#fff" font-family="sans-serif">client</text>' +
  '<rect x="120" y="45" width="80" height="50" rx="6" fill="#2eb67d"/><text x="160" y="75" font-size="13" ' +
  'text-anchor="middle" fill="#fff" font-family="sans-serif">sync</text>' +
  '<rect x="224" y="45" width="80" height="50" rx="6" fill="#e01e5a"/><text x="264" y="75" font-size="13" ' +
  'text-anchor="middle" fill="#fff" font-family="sans-serif">storage</text></svg>'

// An "outside" site on loopback: a page, an empty page the app may read (CORS), an image.
function startSite() {
  const server = createServer((req, res) => {
    const path = (req.url ?? '/').split('?')[0]
    server.seen.push({ path, referer: req.headers.referer ?? '', cookie: req.headers.cookie ?? '' })
    if (path === '/notes.html') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' })
      return res.end(
        '<!doctype html><html><head><title>Release notes</title></head><body style="font-family:sans-serif">' +
          '<h1>Release notes draft</h1><p>Sync is twice as fast.</p></body></html>',
      )
    }
    if (path === '/empty.html') {
      res.writeHead(200, { 'Content-Type': 'text/html', 'Access-Control-Allow-Origin': '*' })
      return res.end('<!doctype html><html><head><title>nothing</title></head><body>\n</body></html>')
    }
    if (path === '/sketch.svg') {
      res.writeHead(200, { 'Content-Type': 'image/svg+xml' })
      return res.end(SKETCH)
    }
    res.writeHead(404)
    res.end()
  })
  server.seen = []
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)))
}

// An address on loopback where nothing listens.
async function closedAddress() {
  const s = createServer()
  await new Promise((r) => s.listen(0, '127.0.0.1', r))
  const port = s.address().port
  await new Promise((r) => s.close(r))
  return `http://127.0.0.1:${port}/gone.html`
}

const block = (w) => '```present\n' + JSON.stringify(w, null, 2) + '\n```'

// The devserver's own samples of every message widget type, their outside addresses replaced by
// the loopback site's, so the demo agent's widgets are the ones shown here.
function widgetsOfEveryType(site) {
  const out = execFileSync(
    process.execPath,
    [
      '--import',
      'tsx',
      '--input-type=module',
      '-e',
      "const m = await import('./src/widgetSamples.ts'); console.log(JSON.stringify(m.messageWidgetSamples(3)))",
    ],
    { cwd: join(repo, 'devserver'), encoding: 'utf8' },
  )
  return JSON.parse(out).map((w) =>
    w.type === 'webpage'
      ? { ...w, title: 'Release notes', url: `${site}/notes.html`, height: 220 }
      : w.type === 'image'
        ? { ...w, url: `${site}/sketch.svg` }
        : w,
  )
}

async function postAsAgent(apiBase, channelId, content) {
  const r = await fetch(new URL('/__dev/post-message', apiBase), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ email: 'agent@zavik.test', channel_id: channelId, content }),
  })
  assert.equal(r.status, 200, await r.text())
}

async function setTheme(page, theme) {
  await page.evaluate(() => {
    history.pushState({}, '', '/theme')
    dispatchEvent(new PopStateEvent('popstate'))
  })
  await page.getByTestId(`theme-${theme}`).click()
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), theme)
}

test('a message with several widgets, every type rendered, invalid blocks dropped, and the dashboard', async () => {
  const site = await startSite()
  const origin = `http://127.0.0.1:${site.address().port}`
  try {
    await scenario('widgets', async (s) => {
      await s.startDevserver()
      const alice = s.accounts.find((a) => a.email.startsWith('alice'))
      const host = await s.startHost()
      const browser = await s.launch()
      const { page } = await openHost(s, host, browser)
      await page.setViewportSize({ width: 1300, height: 900 })
      await signIn(s, page, alice)
      await setTheme(page, 'dark')

      const dm = page.getByTestId('dm-item').filter({ hasText: 'Ada' }).first()
      const channelId = await dm.getAttribute('data-channel-id')
      assert.ok(channelId, 'the DM with the agent is listed')
      await dm.click()
      await page.getByTestId('message-list').waitFor()

      const widgets = widgetsOfEveryType(origin)
      const invalid = [
        '```present\n{"type": "quote", text: not json}\n```',
        block({ type: 'quote', attribution: 'no text' }),
        block({ type: 'map', markers: [{ label: 'A', latitude: 1, longitude: 2 }] }),
        block({ type: 'chart', series: [] }),
      ]
      const intro = `Here is everything about the release ${Date.now()}.`
      const content = [intro, ...widgets.map(block).slice(0, 5), invalid[0], invalid[1], ...widgets.map(block).slice(5)]
        .concat([invalid[2], invalid[3], 'That is all for now.'])
        .join('\n\n')
      await postAsAgent(s.apiBase, channelId, content)

      const msg = await messageByText(page, intro)
      const shown = msg.getByTestId('widget')
      await waitFor(async () => (await shown.count()) === widgets.length, 'every widget rendered')
      assert.deepEqual(
        await shown.evaluateAll((els) => els.map((e) => e.dataset.widgetType)),
        widgets.map((w) => w.type),
        'every valid widget, in order; the invalid blocks and the map are dropped',
      )
      const text = await msg.getByTestId('message-content').innerText()
      assert.match(text, /Here is everything about the release/)
      assert.match(text, /That is all for now\./)
      assert.doesNotMatch(text, /```|present|"type"|not json|no text|chart/, 'no block left in the text')

      // The key figures count up to their values as written.
      const kpis = msg.locator('[data-widget-type=kpi] [data-testid=kpi-value]')
      await waitFor(
        async () => JSON.stringify(await kpis.allInnerTexts()) === JSON.stringify(['3', '1,204', '4.2', '$12,480.50']),
        'the KPI count-up',
      )

      // The web page is framed at its own address and cannot reach the app.
      const frameEl = msg.locator('[data-widget-type=webpage] iframe')
      assert.equal(await frameEl.getAttribute('src'), `${origin}/notes.html`)
      assert.equal(await frameEl.getAttribute('sandbox'), 'allow-scripts allow-same-origin allow-forms allow-popups')
      await frameEl.scrollIntoViewIfNeeded()
      const frame = await waitFor(() => page.frames().find((f) => f.url() === `${origin}/notes.html`), 'the frame')
      await frame.getByText('Release notes draft').waitFor()
      const reach = await frame.evaluate(() => {
        try {
          return String(window.parent.document.title)
        } catch {
          return 'blocked'
        }
      })
      assert.equal(reach, 'blocked', 'the framed page cannot read the app')
      assert.equal(await frame.evaluate(() => window.origin), origin)
      // The image is loaded from its address.
      await msg.locator('[data-widget-type=image]').scrollIntoViewIfNeeded()
      await waitFor(
        () => msg.locator('[data-widget-type=image] img').evaluate((i) => i.complete && i.naturalWidth === 320),
        'the image',
      )
      // The app's session cookie would reach any server on the same host; none of these requests carry it.
      assert.ok(site.seen.some((r) => r.path === '/notes.html'))
      for (const r of site.seen)
        assert.deepEqual([r.path, r.referer, r.cookie], [r.path, '', ''], 'no referrer, no cookie')
      // A folded e-mail opens on click.
      const folded = msg.locator('[data-widget-type=email] [data-testid=email-message]').first()
      assert.match(await folded.innerText(), /Hi Alice, attached are the renewal terms.*…/)
      await s.screenshot(page, 'message-with-widgets')

      // One screenshot per widget type.
      for (const w of widgets) {
        const el = msg.locator(`[data-widget-type=${w.type}]`)
        await el.scrollIntoViewIfNeeded()
        await el.screenshot({ path: join(s.dir, `widget-${w.type}-dark.png`) })
      }
      await folded.getByRole('button').click()
      assert.match(await folded.innerText(), /last week\./)

      // Pages that fail or stay empty give way to link cards; a script address is never framed.
      const gone = await closedAddress()
      const second = `Pages that are not there ${Date.now()}`
      await postAsAgent(
        s.apiBase,
        channelId,
        [
          second,
          block({ type: 'webpage', title: 'Gone page', url: gone }),
          block({ type: 'webpage', title: 'Empty page', url: `${origin}/empty.html` }),
          block({ type: 'webpage', title: 'Script', url: 'javascript:alert(1)' }),
        ].join('\n'),
      )
      const msg2 = await messageByText(page, second)
      await waitFor(async () => (await msg2.getByTestId('webpage-link').count()) === 2, 'two link cards')
      assert.deepEqual(await msg2.getByTestId('webpage-link').evaluateAll((as) => as.map((a) => a.href)), [
        gone,
        `${origin}/empty.html`,
      ])
      assert.equal(await msg2.locator('iframe').count(), 0)
      assert.match(await msg2.locator('[data-widget-type=webpage]').nth(2).innerText(), /javascript:alert\(1\)/)
      await msg2.scrollIntoViewIfNeeded()
      await s.screenshot(page, 'webpage-link-cards')

      // A few types again in the light theme.
      await setTheme(page, 'light')
      await dm.click()
      const again = await messageByText(page, intro)
      for (const type of ['kpi', 'poll', 'cards', 'email', 'timeline']) {
        const el = again.locator(`[data-widget-type=${type}]`)
        await el.scrollIntoViewIfNeeded()
        await el.screenshot({ path: join(s.dir, `widget-${type}-light.png`) })
      }

      // The dashboard: every widget of the conversation, filtered by type, and the map tool.
      await page.getByTestId('widget-dashboard-button').click()
      const board = page.getByTestId('widget-dashboard')
      await board.waitFor()
      const entries = board.getByTestId('widget-dashboard-entry')
      // The seeded KPI answer, the thirteen, and the three page widgets of the second message.
      await waitFor(async () => (await entries.count()) >= widgets.length + 3, 'the dashboard entries')
      const total = await entries.count()
      assert.equal(Number(await board.getByTestId('widget-dashboard-count').innerText()), total)
      await s.screenshot(page, 'dashboard-light')
      await board.getByTestId('widget-filter-poll').click()
      assert.equal(await entries.count(), 1)
      assert.equal(await entries.first().getByTestId('widget').getAttribute('data-widget-type'), 'poll')
      await board.getByTestId('widget-filter-poll').click()
      assert.equal(await entries.count(), total)
      await board.getByTestId('widget-dashboard-map').locator('summary').click()
      await board.getByTestId('map-search-input').waitFor()
      await s.screenshot(page, 'dashboard-map-tool')
      await setTheme(page, 'dark')
      await dm.click()
      await page.getByTestId('widget-dashboard-button').click()
      await board.waitFor()
      await s.screenshot(page, 'dashboard-dark')

      // Back to the conversation from an entry.
      await board.getByTestId('widget-filter-quote').click()
      await entries.first().getByRole('button', { name: 'Show in conversation' }).click()
      await board.waitFor({ state: 'detached' })
      await page.getByTestId('message-list').waitFor()
      await messageByText(page, intro)
    })
  } finally {
    site.close()
  }
})
