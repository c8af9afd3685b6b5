import { test } from 'node:test'
import assert from 'node:assert/strict'
import { createServer } from 'node:net'
import { createServer as createHttpServer } from 'node:http'
import { createRequire } from 'node:module'
import { join } from 'node:path'
import { repo, scenario } from '../lib/harness.js'
import { huddlePopup, launchWithFakeMedia, openChannel, openHost, signIn, waitFor } from '../lib/flows.js'

const connected = (page) =>
  page.locator('[data-testid="huddle-window"][data-phase="connected"]').waitFor({ timeout: 30000 })
const names = (page) => page.getByTestId('participant-name').allTextContents()

// The other participant's tile shows moving pictures (frames decoded from the peer connection).
async function seesVideoOf(page, name) {
  const tile = page.locator(`[data-testid="participant-tile"][data-name="${name}"][data-video="on"]`)
  await tile.waitFor({ timeout: 30000 })
  await waitFor(
    () => tile.locator('video').evaluate((v) => v.videoWidth > 0 && v.readyState >= 2 && !v.paused),
    `${name}'s video playing`,
    30000,
  )
}

test('two people in one huddle: video, participants, reaction, chat, poll vote, music, leaving; the media server time-out', async () => {
  await scenario('huddle', async (s) => {
    await s.startDevserver()
    const devOrigin = new URL(s.apiBase).origin
    const alice = s.accounts.find((a) => a.email.startsWith('alice'))
    const bob = s.accounts.find((a) => a.email.startsWith('bob'))
    const browser = await launchWithFakeMedia(s)
    const aliceHost = await s.startHost()
    const bobHost = await s.startHost()
    const { page: a } = await openHost(s, aliceHost, browser)
    const { page: b } = await openHost(s, bobHost, browser)
    for (const p of [a, b]) await p.setViewportSize({ width: 1300, height: 820 })
    await signIn(s, a, alice)
    await signIn(s, b, bob)
    await openChannel(a, 'general')
    await openChannel(b, 'general')

    // Alice starts a video huddle; the host opens the huddle window, which joins from the host's join info.
    const ah = await huddlePopup(s, a, () => a.getByTestId('huddle-start-video').click())
    await waitFor(async () => (await aliceHost.call('main.App.IsHuddleWindowOpen')).result === true, 'huddle window')
    await connected(ah)
    assert.match(await ah.getByTestId('huddle-header').textContent(), /^Huddle · #general$/)

    // Bob is called and accepts.
    await b.getByTestId('incoming-call').waitFor({ timeout: 20000 })
    await s.screenshot(b, 'bob-is-called')
    const bh = await huddlePopup(s, b, () => b.getByTestId('incoming-accept').click())
    await waitFor(async () => (await bobHost.call('main.App.IsHuddleWindowOpen')).result === true, 'bob huddle window')
    await connected(bh)
    // Accepting a video call joins with the camera on; it may still be starting (a click now would turn it off).
    const bobCamera = bh.getByTestId('toggle-camera')
    await waitFor(async () => (await bobCamera.getAttribute('aria-pressed')) === 'true', 'Bob’s camera on', 20000)

    // Each sees the other in the list and the other's video.
    await waitFor(async () => (await names(ah)).length === 2, 'two participants for Alice')
    await waitFor(async () => (await names(bh)).length === 2, 'two participants for Bob')
    const other = async (page) => (await names(page)).map((n) => n.trim()).find((n) => !n.endsWith('(you)'))
    const bobSeen = await other(ah)
    const aliceSeen = await other(bh)
    assert.ok(bobSeen && aliceSeen && bobSeen !== aliceSeen, `${bobSeen} / ${aliceSeen}`)
    await seesVideoOf(ah, bobSeen)
    await seesVideoOf(bh, aliceSeen)
    await s.screenshot(ah, 'alice-sees-bob')
    await s.screenshot(bh, 'bob-sees-alice')

    // A reaction from Alice floats on Bob's page and marks her tile.
    await ah.locator('[data-testid="reaction-button"][data-emoji="👏"]').click()
    await bh.locator('[data-testid="floating-reaction"][data-emoji="👏"]').waitFor({ timeout: 10000 })
    await bh.getByTestId('tile-reaction').filter({ hasText: '👏' }).waitFor({ timeout: 10000 })
    await s.screenshot(bh, 'bob-sees-a-reaction')

    // Bob writes in the huddle chat; Alice's chat button counts it, and opening shows it.
    await bh.getByTestId('toggle-chat').click()
    await bh.getByTestId('huddle-chat-input').fill('Hello from Bob')
    await bh.getByTestId('huddle-chat-input').press('Enter')
    await bh
      .locator('[data-testid="huddle-chat-line"][data-state="stored"]', { hasText: 'Hello from Bob' })
      .waitFor({ timeout: 10000 })
    await ah.getByTestId('chat-unread').filter({ hasText: '1' }).waitFor({ timeout: 10000 })
    await ah.getByTestId('toggle-chat').click()
    await ah.getByTestId('huddle-chat-line').filter({ hasText: 'Hello from Bob' }).waitFor({ timeout: 10000 })
    await s.screenshot(ah, 'alice-reads-the-chat')

    // Alice opens the share pad with a poll; Bob votes; Alice sees the vote.
    await ah.getByTestId('toggle-pad').click()
    await ah.getByTestId('pad-open').click()
    await ah.getByTestId('poll-question').fill('Lunch?')
    await ah.getByTestId('poll-options').fill('Pizza, Soup')
    await ah.getByTestId('poll-add').click()
    await bh.getByTestId('toggle-pad').click()
    const bobPoll = bh.getByTestId('pad-widget').filter({ hasText: 'Lunch?' })
    await bobPoll.waitFor({ timeout: 10000 })
    await bobPoll.getByRole('button', { name: /Soup/ }).click()
    const alicePoll = ah.getByTestId('pad-widget').filter({ hasText: 'Lunch?' })
    await alicePoll.getByText('1 vote', { exact: true }).waitFor({ timeout: 10000 })
    await s.screenshot(ah, 'alice-sees-the-vote')

    // Alice starts the music; both players play the same track.
    await ah.getByTestId('toggle-music').click()
    await ah.getByTestId('music-toggle').click()
    for (const p of [ah, bh]) {
      await p.locator('[data-testid="music-player"][data-playing="yes"]').waitFor({ timeout: 10000 })
    }
    assert.equal(
      await ah.getByTestId('music-player').getAttribute('data-track'),
      await bh.getByTestId('music-player').getAttribute('data-track'),
    )
    await bh.getByTestId('music-next').click()
    await waitFor(
      async () =>
        (await ah.getByTestId('music-player').getAttribute('data-track')) ===
        (await bh.getByTestId('music-player').getAttribute('data-track')),
      'the next track for both',
    )
    await s.screenshot(bh, 'music-for-both')

    // Bob leaves: his window closes and Alice sees him gone.
    await bh.getByTestId('leave-huddle').click()
    await waitFor(async () => (await bobHost.call('main.App.IsHuddleWindowOpen')).result === false, 'bob window closed')
    await waitFor(async () => (await names(ah)).length === 1, 'Bob gone from Alice’s list')
    await s.screenshot(ah, 'bob-left')
    await ah.getByTestId('leave-huddle').click()
    await waitFor(
      async () => (await aliceHost.call('main.App.IsHuddleWindowOpen')).result === false,
      'alice window closed',
    )
    // A closed window's page is gone; the browser shell leaves the tab, so the test closes it.
    await ah.close()
    await bh.close()

    // The media server path: an address that accepts and never answers ends in the 15 s message.
    const silent = createServer(() => {})
    await new Promise((r) => silent.listen(0, '127.0.0.1', r))
    try {
      const r = await fetch(`${devOrigin}/__dev/huddle-transport`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ mode: 'livekit', url: `ws://127.0.0.1:${silent.address().port}` }),
      })
      assert.equal(r.status, 200, await r.text())
      const lk = await huddlePopup(s, a, () => a.getByTestId('huddle-start').click())
      await waitFor(async () => (await aliceHost.call('main.App.IsHuddleWindowOpen')).result === true, 'window again')
      await lk.locator('[data-testid="huddle-window"][data-phase="connecting"]').waitFor({ timeout: 10000 })
      const began = Date.now()
      const err = lk.getByTestId('huddle-error')
      await err.waitFor({ timeout: 30000 })
      const waited = Date.now() - began
      assert.match(await err.textContent(), /Connection to LiveKit timed out \(15s\)/)
      assert.ok(waited > 12000 && waited < 25000, `gave up after ${waited} ms`)
      await s.screenshot(lk, 'livekit-time-out')
    } finally {
      silent.close()
    }
  })
})

// The simulator's room on its own, between two plain pages: the room code bundled as it is.
test('devserver room: camera video, data to all and to one, and a departure reach the other page', async () => {
  await scenario('huddle-room', async (s) => {
    await s.startDevserver()
    const esbuild = createRequire(join(repo, 'devserver/package.json'))('esbuild')
    const bundle = await esbuild.build({
      stdin: {
        contents: "import { DevRoom } from './src/lib/huddle/devRoom'; window.DevRoom = DevRoom",
        resolveDir: join(repo, 'frontend'),
        loader: 'ts',
      },
      bundle: true,
      format: 'iife',
      write: false,
    })
    const js = bundle.outputFiles[0].text
    const site = createHttpServer((req, res) => {
      if (req.url === '/room.js') return res.writeHead(200, { 'Content-Type': 'text/javascript' }).end(js)
      res.writeHead(200, { 'Content-Type': 'text/html' }).end('<script src="/room.js"></script>')
    })
    await new Promise((r) => site.listen(0, '127.0.0.1', r))
    try {
      const api = async (path, token, body) => {
        const r = await fetch(s.apiBase + path, {
          method: body ? 'POST' : 'GET',
          headers: { 'Content-Type': 'application/json', ...(token ? { Authorization: `Bearer ${token}` } : {}) },
          body: body ? JSON.stringify(body) : undefined,
        })
        const env = await r.json()
        assert.ok(r.ok, JSON.stringify(env))
        return env.data
      }
      const tokens = []
      for (const who of ['alice', 'bob']) {
        const acct = s.accounts.find((a) => a.email.startsWith(who))
        tokens.push((await api('/auth/login', null, acct)).tokens.access_token)
      }
      const ws = (await api('/workspaces/', tokens[0])).workspaces[0]
      const general = (await api(`/workspaces/${ws.id}/channels/`, tokens[0])).channels.find(
        (c) => c.name === 'general',
      )
      const room = 'dalvo-' + general.id.replaceAll('-', '').slice(0, 20)
      const browser = await launchWithFakeMedia(s)
      const pages = []
      for (const [i, t] of tokens.entries()) {
        const reply = await api('/realtime/livekit/token', t, {
          room_name: room,
          display_name: `P${i}`,
          channel_id: general.id,
          device_id: `dev${i}`,
        })
        assert.equal(reply.transport, 'devserver')
        const page = await (await browser.newContext()).newPage()
        ;(s.pages ||= []).push(page)
        await page.goto(`http://127.0.0.1:${site.address().port}/`)
        await page.evaluate(
          async ({ url, token }) => {
            const r = new window.DevRoom()
            window.room = r
            window.got = []
            r.on('data', (payload, from) => window.got.push({ payload, from }))
            await r.connect(url, token, { timeoutMs: 15000 })
            await r.setMicrophone(true)
            await r.setCamera(true)
          },
          { url: reply.url, token: reply.token },
        )
        pages.push(page)
      }
      const [p0, p1] = pages
      const id0 = await p0.evaluate(() => window.room.localIdentity())
      const id1 = await p1.evaluate(() => window.room.localIdentity())
      // The camera of the first page plays on the second, decoded frame by frame.
      await waitFor(
        () =>
          p1.evaluate(async (id) => {
            const p = window.room.participants().find((x) => x.identity === id)
            if (!p?.streams.camera || !p.cameraOn || !p.micOn) return false
            const v = document.createElement('video')
            v.muted = true
            v.srcObject = p.streams.camera
            await v.play()
            await new Promise((r) => setTimeout(r, 500))
            return v.videoWidth > 0
          }, id0),
        'the first page’s camera on the second',
        30000,
      )
      // Data to all, then to one by identity.
      await p0.evaluate(() => window.room.publishData('{"type":"recording","action":"started"}'))
      await p1.evaluate((id) => window.room.publishData('{"type":"huddle_chat","content":"psst"}', { to: [id] }), id0)
      await waitFor(() => p1.evaluate(() => window.got.length === 1), 'data at the second page')
      await waitFor(() => p0.evaluate(() => window.got.length === 1), 'data at the first page')
      assert.deepEqual(await p1.evaluate(() => window.got), [
        { payload: '{"type":"recording","action":"started"}', from: id0 },
      ])
      assert.deepEqual(await p0.evaluate(() => window.got), [
        { payload: '{"type":"huddle_chat","content":"psst"}', from: id1 },
      ])
      // The first page leaves; the second sees it gone.
      await p0.evaluate(() => window.room.disconnect())
      await waitFor(() => p1.evaluate(() => window.room.participants().length === 1), 'the departure')
    } finally {
      site.close()
    }
  })
})
