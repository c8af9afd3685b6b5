// UI steps shared by the scenarios.
import assert from 'node:assert/strict'

export async function openHost(s, host, browserOrContext) {
  const context = browserOrContext.newPage ? browserOrContext : await browserOrContext.newContext()
  const page = await context.newPage()
  ;(s.pages ||= []).push(page)
  page.on('pageerror', (e) => s.devOutput.push(`[page error] ${e}\n`))
  await page.goto(host.url)
  return { context, page }
}

export async function signIn(s, page, account) {
  await page.getByTestId('login-email').waitFor({ timeout: 20000 })
  await s.screenshot(page, 'sign-in')
  await page.getByTestId('login-email').fill(account.email)
  await page.getByTestId('login-password').fill(account.password)
  await page.getByTestId('login-submit').click()
  await page.getByTestId('sidebar').waitFor({ timeout: 20000 })
  await page.getByTestId('channel-item').first().waitFor({ timeout: 20000 })
}

export async function openChannel(page, name) {
  const item = page.locator(`[data-testid="channel-item"][data-channel-name="${name}"]`)
  await item.click()
  await page.getByTestId('message-list').waitFor()
  return item
}

export async function sendMessage(page, text, testid = 'composer-input') {
  const input = page.getByTestId(testid)
  await input.click()
  await input.fill(text)
  await input.press('Enter')
}

export async function messageByText(page, text) {
  const m = page.getByTestId('message').filter({ hasText: text })
  await m.first().waitFor({ timeout: 15000 })
  return m.first()
}

export async function hostLog(host) {
  const r = await host.call('main.App.GetLogsText')
  assert.ok(!r.error, r.error)
  return r.result
}

export async function waitFor(check, what, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs
  let last
  while (Date.now() < end) {
    last = await check()
    if (last) return last
    await new Promise((r) => setTimeout(r, 200))
  }
  throw new Error(`timed out waiting for ${what}`)
}

// Chromium with its fake camera and microphone, permission prompts answered yes, sound without a gesture.
export function launchWithFakeMedia(s) {
  return s.launch([
    '--use-fake-device-for-media-stream',
    '--use-fake-ui-for-media-stream',
    '--autoplay-policy=no-user-gesture-required',
  ])
}

// In the browser shell the page itself opens the huddle window as a popup at its path; the action
// that starts or accepts the huddle is what opens it.
export async function huddlePopup(s, opener, action) {
  const next = opener.waitForEvent('popup', { timeout: 20000 })
  await action()
  const page = await next
  ;(s.pages ||= []).push(page)
  page.on('pageerror', (e) => s.devOutput.push(`[huddle page error] ${e}\n`))
  await page.waitForURL(/\/huddle-window$/)
  await page.setViewportSize({ width: 1200, height: 800 })
  return page
}
