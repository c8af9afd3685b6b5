#!/usr/bin/env node
// Walks through the main views in Chromium against a running host (the browser shell or
// scripts/dev-host.mjs) and the devserver, checking the everyday chat flows on the way and
// taking a screenshot of each view:
//
//   node scripts/ui-shots.mjs --url=http://127.0.0.1:PORT/ --api=http://127.0.0.1:DEVPORT/api/v1 \
//       --accounts=FILE (the devserver's start lines) [--out=screenshots] \
//       [--playwright=../tests/e2e/node_modules/playwright-core]
//
// Along the way: send, edit with the Up key, react and take the reaction back, reply in a
// thread, delete, a message from a second person arriving live, an unread count and a toast
// for another channel, the typing indicator, a DM, the profile, and sign-out.
import { createRequire } from 'node:module'
import { mkdirSync, readFileSync } from 'node:fs'
import { join, resolve } from 'node:path'

const args = Object.fromEntries(process.argv.slice(2).map((a) => a.replace(/^--/, '').split(/=(.*)/s).slice(0, 2)))
const require = createRequire(import.meta.url)
const { chromium } = require(resolve(args.playwright ?? '../tests/e2e/node_modules/playwright-core'))
const out = resolve(args.out ?? 'screenshots')
mkdirSync(out, { recursive: true })
const accounts = Object.fromEntries(
  readFileSync(args.accounts, 'utf8')
    .split('\n')
    .filter((l) => l.startsWith('account: '))
    .map((l) => {
      const [, email, password] = l.split(' ')
      return [email.split('@')[0], { email, password }]
    }),
)
const dev = args.api.replace(/\/api\/v1\/?$/, '')
const post = async (email, channel_id, content) => {
  const r = await fetch(`${dev}/__dev/post-message`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ email, channel_id, content }),
  })
  if (!r.ok) throw new Error(`post-message: ${r.status} ${await r.text()}`)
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
  ],
})
const problems = []
async function signIn(who) {
  // One person per host: the host keeps a single credential store.
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 } })
  const page = await ctx.newPage()
  page.on('pageerror', (e) => problems.push(`${who}: ${e.message}`))
  // The printed address admits the page once; its later requests carry the session cookie it set.
  await page.goto(args.url)
  await page.goto(new URL('/login', args.url).href)
  await page.getByTestId('login-email').fill(accounts[who].email)
  await page.getByTestId('login-password').fill(accounts[who].password)
  await page.getByTestId('login-submit').click()
  await page.getByTestId('message-list').waitFor({ timeout: 20000 })
  return page
}
const shot = async (page, name) => {
  await page.waitForTimeout(400)
  await page.screenshot({ path: join(out, `${name}.png`) })
  console.log('screenshot', name)
}
const step = (s) => console.log('ok:', s)

try {
  const a = await signIn('alice')
  const channels = Object.fromEntries(
    await a
      .getByTestId('channel-item')
      .evaluateAll((els) => els.map((e) => [e.dataset.channelName, e.dataset.channelId])),
  )
  await a.locator('[data-testid=channel-item][data-channel-name=general]').click()
  await a.getByTestId('channel-title').filter({ hasText: 'general' }).waitFor()
  await shot(a, '01-channel')

  const stamp = Date.now().toString(36)
  const text = `Shipping the **sidebar** today 🚀 (${stamp})`
  await a.getByTestId('composer-input').fill(text)
  await a.getByTestId('composer-input').press('Enter')
  const mine = a.getByTestId('message').filter({ hasText: `Shipping the sidebar today 🚀 (${stamp})` })
  await mine.waitFor()
  await a.waitForFunction(() => !document.querySelector('[data-testid=message][data-message-id^="local:"]'))
  if ((await mine.count()) !== 1) throw new Error('the sent message shows more than once')
  step('send')

  await a.getByTestId('composer-input').press('ArrowUp')
  await a.getByTestId('edit-input').fill(`Shipping the **sidebar** tomorrow instead 🚀 (${stamp})`)
  await a.getByTestId('edit-input').press('Enter')
  const edited = a.getByTestId('message').filter({ hasText: `tomorrow instead 🚀 (${stamp})` })
  await edited.getByTestId('message-edited').waitFor()
  step('edit with the Up key')

  await edited.hover()
  await edited.getByTestId('message-action-react').click()
  await a.getByTestId('emoji-picker').waitFor()
  await shot(a, '02-emoji-picker')
  await a.locator('[data-testid=emoji-option][data-emoji="🎉"]').first().click()
  const chip = edited.locator('[data-testid=reaction-chip][data-emoji="🎉"]')
  await chip.waitFor()
  if (!(await chip.textContent()).includes('1')) throw new Error('reaction count missing')
  await chip.click()
  await chip.waitFor({ state: 'detached' })
  await edited.hover()
  await edited.getByTestId('message-action-react').click()
  await a.locator('[data-testid=emoji-option][data-emoji="👍"]').first().click()
  await edited.locator('[data-testid=reaction-chip][data-emoji="👍"]').waitFor()
  step('react, take back, react again')

  await edited.hover()
  await edited.getByTestId('message-action-thread').click()
  await a.getByTestId('thread-panel').waitFor()
  await a.getByTestId('thread-composer-input').fill(`Works for me, I will update the release notes (${stamp}).`)
  await a.getByTestId('thread-composer-input').press('Enter')
  await a
    .getByTestId('thread-reply')
    .filter({ hasText: `release notes (${stamp})` })
    .waitFor()
  await shot(a, '03-thread')
  await a.keyboard.press('Escape')
  await a.getByTestId('thread-panel').waitFor({ state: 'detached' })
  step('thread reply; Escape closes the panel')

  await post(accounts.bob.email, channels.general, `Live from Bob: the build is green ✅ (${stamp})`)
  await a
    .getByTestId('message')
    .filter({ hasText: `the build is green ✅ (${stamp})` })
    .waitFor({ timeout: 10000 })
  step('a message from a second person arrives live')

  await post(accounts.bob.email, channels.engineering, `Can someone review the socket change? (${stamp})`)
  await a
    .getByTestId('toast')
    .filter({ hasText: `review the socket change? (${stamp})` })
    .waitFor({ timeout: 10000 })
  const badge = a.locator('[data-testid=channel-item][data-channel-name=engineering] [data-testid=channel-unread]')
  await badge.waitFor()
  await shot(a, '04-toast-and-unread')
  step(`toast and unread count (${await badge.textContent()}) for another channel`)

  // A second person types: Bob on a chat socket of his own (the host keeps one credential
  // store, so a second signed-in page would share Alice's session).
  const login = await fetch(`${args.api.replace(/\/+$/, '')}/auth/login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(accounts.bob),
  }).then((r) => r.json())
  const { Socket } = require('phoenix')
  const WebSocket = require('ws')
  const bobSocket = new Socket(`${dev.replace(/^http/, 'ws')}/ws`, {
    transport: WebSocket,
    params: { token: login.data.tokens.access_token },
  })
  bobSocket.connect()
  const lobby = bobSocket.channel('chat:lobby', {})
  await new Promise((ok, fail) => lobby.join().receive('ok', ok).receive('error', fail))
  const typing = setInterval(() => lobby.push('typing', { channel_id: channels.general }), 1500)
  lobby.push('typing', { channel_id: channels.general })
  await a.getByTestId('typing-indicator').filter({ hasText: 'Bob is typing' }).waitFor({ timeout: 10000 })
  await shot(a, '05-typing')
  clearInterval(typing)
  lobby.push('stop_typing', { channel_id: channels.general })
  await a
    .getByTestId('typing-indicator')
    .filter({ hasText: 'Bob is typing' })
    .waitFor({ state: 'detached', timeout: 10000 })
  bobSocket.disconnect()
  step('typing indicator, gone on "stop_typing"')

  await a.getByTestId('members-button').click()
  await a.getByTestId('members-panel').waitFor()
  await shot(a, '06-members')
  await a.keyboard.press('Escape')

  await edited.hover()
  await edited.getByTestId('message-action-delete').click()
  await a.getByTestId('confirm-delete').click()
  await edited.waitFor({ state: 'detached' })
  step('delete')

  await badge.click().catch(() => a.locator('[data-testid=channel-item][data-channel-name=engineering]').click())
  await a.getByTestId('channel-title').filter({ hasText: 'engineering' }).waitFor()
  await badge.waitFor({ state: 'detached' })
  step('opening the channel clears its count')

  await a.getByTestId('dm-item').first().click()
  await a.getByTestId('composer-input').fill(`Lunch at noon? (${stamp})`)
  await a.getByTestId('composer-input').press('Enter')
  const dmMsg = a.getByTestId('message').filter({ hasText: `Lunch at noon? (${stamp})` })
  await dmMsg.waitFor()
  await a.waitForFunction(() => !document.querySelector('[data-testid=message].pending'), null, { timeout: 15000 })
  const failed = await dmMsg.locator('.failed-line').count()
  await shot(a, '07-dm')
  if (failed) console.log(`NOT CONFIRMED: direct message: ${await dmMsg.locator('.failed-line').textContent()}`)
  else step('direct message')

  await a.getByTestId('user-menu').click()
  await a.getByRole('menuitem', { name: 'Profile and status' }).click()
  await a.getByTestId('profile-view').waitFor()
  await shot(a, '08-profile')

  await a.getByTestId('user-menu').click()
  await a.getByTestId('signout').click()
  await a.getByTestId('login-email').waitFor()
  const left = await a.evaluate(() => [localStorage.getItem('access_token'), localStorage.getItem('refresh_token')])
  if (left.some(Boolean)) throw new Error('tokens left in storage after sign-out')
  await shot(a, '09-signed-out')
  step('sign-out clears the tokens')
} finally {
  await browser.close()
}
if (problems.length) {
  console.error('page errors:\n' + problems.join('\n'))
  process.exit(1)
}
console.log('all views done')
