import { test } from 'node:test'
import assert from 'node:assert/strict'
import { scenario } from '../lib/harness.js'
import { launchWithFakeMedia, openHost, signIn, openChannel, hostLog, waitFor } from '../lib/flows.js'

// Every sound the page starts or stops, so the ring can be checked without speakers.
function recordSounds() {
  window.__sounds = []
  const Real = window.Audio
  window.Audio = class extends Real {
    constructor(src) {
      super(src)
      this.__src = String(src)
    }
    play() {
      window.__sounds.push(['play', this.__src])
      return super.play().catch(() => undefined)
    }
    pause() {
      window.__sounds.push(['pause', this.__src])
      return super.pause()
    }
  }
}
const soundsOf = (page) => page.evaluate(() => window.__sounds.filter(([, src]) => src.endsWith('/sounds/call.wav')))

async function startHuddle(page, context) {
  const popup = context.waitForEvent('page', { timeout: 20000 })
  await page.getByTestId('huddle-start').click()
  const p = await popup
  await p.waitForURL(/\/huddle-window$/)
  return p
}

async function leave(p) {
  await p.getByTestId('leave-huddle').click()
  await p.locator('[data-testid="huddle-window"][data-phase="ended"]').waitFor()
  await p.close()
}

const connected = (p) => p.locator('[data-testid="huddle-window"][data-phase="connected"]').waitFor({ timeout: 30000 })

test('incoming call: ring, accept joins, decline stops; the huddles list and a past session', async () => {
  await scenario('huddle-pages', async (s) => {
    await s.startDevserver()
    const hostA = await s.startHost()
    const hostB = await s.startHost()
    await launchWithFakeMedia(s)
    const ctxA = await s.browser.newContext()
    const ctxB = await s.browser.newContext()
    for (const c of [ctxA, ctxB]) {
      await c.addInitScript(recordSounds)
      c.on('page', (p) => p.on('pageerror', (e) => s.devOutput.push(`[popup error] ${e}\n`)))
    }
    const a = await openHost(s, hostA, ctxA)
    const b = await openHost(s, hostB, ctxB)
    await signIn(s, a.page, s.accounts[0])
    await signIn(s, b.page, s.accounts[1])
    await openChannel(a.page, 'engineering')
    await openChannel(b.page, 'general')
    const engineeringId = a.page.url().split('/channel/')[1]

    // Alice starts a huddle: the huddle page opens and joins; Bob's main window rings.
    const popA = await startHuddle(a.page, ctxA)
    await connected(popA)
    const call = b.page.getByTestId('incoming-call')
    await call.waitFor({ timeout: 15000 })
    assert.equal(await call.getAttribute('data-channel-id'), engineeringId)
    assert.match(await call.innerText(), /Alice is calling/)
    assert.match(await call.innerText(), /Huddle · #engineering/)
    assert.deepEqual(await soundsOf(b.page), [['play', '/sounds/call.wav']])
    await s.screenshot(b.page, 'incoming-call')

    // Accepting: the ring stops, Bob's shell opens the channel and his huddle page joins the same room.
    const popupB = ctxB.waitForEvent('page', { timeout: 20000 })
    await b.page.getByTestId('incoming-accept').click()
    const popB = await popupB
    await call.waitFor({ state: 'detached' })
    assert.deepEqual(
      (await soundsOf(b.page)).map(([what]) => what),
      ['play', 'pause'],
    )
    await b.page.waitForURL(new RegExp(`/channel/${engineeringId}$`))
    await connected(popB)
    await waitFor(
      async () => /2 in the huddle/.test(await popA.getByTestId('huddle-window').innerText()),
      "Bob in Alice's huddle",
    )
    await b.page.getByTestId('huddle-running').waitFor()
    await s.screenshot(popB, 'bob-in-huddle')
    await s.screenshot(b.page, 'bob-main-window-in-huddle')

    // A chat line in the session, as the huddle page posts it.
    const token = await a.page.evaluate(() => localStorage.getItem('access_token'))
    const api = (path, init = {}) =>
      fetch(`${s.apiBase}${path}`, {
        ...init,
        headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      }).then((r) => r.json())
    const live = (await api(`/realtime/channels/${engineeringId}/huddles`)).data.find((x) => !x.ended_at)
    assert.ok(live, 'a running session in the channel')
    const line = `notes from the huddle ${Date.now()}`
    const sent = await api(`/realtime/huddles/${live.id}/messages/send`, {
      method: 'POST',
      body: JSON.stringify({ content: line }),
    })
    assert.ok(sent.success, JSON.stringify(sent))

    // Both leave: the session ends; Bob's main window no longer shows him in a huddle.
    await leave(popB)
    await leave(popA)
    await b.page.getByTestId('huddle-running').waitFor({ state: 'detached', timeout: 15000 })
    await waitFor(
      async () => (await api(`/realtime/huddles/${live.id}`)).data?.ended_at,
      'the session to end after both left',
      20000,
    )

    // A second call, declined: the ring stops and nothing opens on Bob's side.
    await openChannel(a.page, 'general')
    const popA2 = await startHuddle(a.page, ctxA)
    await call.waitFor({ timeout: 15000 })
    assert.match(await call.innerText(), /#general/)
    await b.page.getByTestId('incoming-decline').click()
    await call.waitFor({ state: 'detached' })
    assert.deepEqual(
      (await soundsOf(b.page)).map(([what]) => what),
      ['play', 'pause', 'play', 'pause'],
    )
    assert.equal(ctxB.pages().length, 1, 'no huddle page opened for the declined call')
    const openedB = (await hostLog(hostB)).match(/Opened huddle window/g) ?? []
    assert.equal(openedB.length, 1, 'only the accepted call opened a huddle window')
    await connected(popA2)
    await leave(popA2)

    // The huddles list: the past session with its chat line and event log.
    await b.page.getByTestId('section-huddles').click()
    await b.page.getByTestId('huddles-view').waitFor()
    const row = b.page.locator(`[data-testid="huddle-session"][data-session-id="${live.id}"]`)
    await row.waitFor({ timeout: 15000 })
    assert.equal(await row.getAttribute('data-live'), 'false')
    await row.click()
    const detail = b.page.locator(`[data-testid="huddle-detail"][data-session-id="${live.id}"]`)
    await detail.getByTestId('huddle-detail-message').filter({ hasText: line }).waitFor()
    const events = await detail
      .getByTestId('huddle-detail-event')
      .evaluateAll((els) => els.map((e) => [e.dataset.eventType, e.textContent.trim()]))
    const types = events.map(([t]) => t)
    for (const t of ['started', 'joined', 'left', 'ended']) assert.ok(types.includes(t), `event ${t} in ${types}`)
    assert.ok(
      events.some(([t, text]) => t === 'joined' && /Bob/.test(text)),
      `Bob's join in the log: ${JSON.stringify(events)}`,
    )
    await s.screenshot(b.page, 'huddles-list-detail')

    // The channel's own huddles tab lists the same session.
    await openChannel(b.page, 'engineering')
    await b.page.getByTestId('channel-tab-huddles').click()
    await b.page
      .locator(`[data-testid="huddles-tab"] [data-testid="huddle-session"][data-session-id="${live.id}"]`)
      .waitFor()
    await s.screenshot(b.page, 'channel-huddles-tab')
  })
})
