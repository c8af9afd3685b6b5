// Accessibility of the main views: axe-core runs in each one and fails on serious or critical
// violations; the results are written next to the screenshots. Also: keyboard-only sign-in with a
// visible focus ring.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync, writeFileSync } from 'node:fs'
import { createRequire } from 'node:module'
import { join } from 'node:path'
import { scenario } from '../lib/harness.js'
import { openHost } from '../lib/flows.js'

const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8')

async function audit(s, page, label, results) {
  await page.addScriptTag({ content: axeSource })
  const r = await page.evaluate(async () => {
    // eslint-disable-next-line no-undef
    const out = await axe.run(document, { resultTypes: ['violations'] })
    return out.violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      help: v.help,
      nodes: v.nodes.slice(0, 5).map((n) => n.target.join(' ')),
    }))
  })
  results[label] = r
  await s.screenshot(page, label)
  return r.filter((v) => v.impact === 'serious' || v.impact === 'critical')
}

test('the main views have no serious or critical accessibility violations', async () => {
  await scenario('a11y', async (s) => {
    await s.startDevserver()
    const alice = s.accounts.find((a) => a.email.startsWith('alice'))
    const host = await s.startHost()
    const browser = await s.launch()
    const { page } = await openHost(s, host, browser)
    await page.setViewportSize({ width: 1300, height: 820 })
    const results = {}
    const bad = {}
    const check = async (label) => {
      const b = await audit(s, page, label, results)
      if (b.length) bad[label] = b
    }

    // Sign-in by keyboard alone, with a visible focus ring on the focused field.
    await page.getByTestId('login-email').waitFor({ timeout: 20000 })
    await check('login')
    await page.getByTestId('login-email').focus()
    const ring = await page.evaluate(() => {
      const st = getComputedStyle(document.activeElement)
      return st.outlineStyle !== 'none' || st.boxShadow !== 'none'
    })
    assert.ok(ring, 'the focused field shows where the focus is')
    await page.keyboard.type(alice.email)
    // Tab on to the password field, past whatever the form puts between.
    for (let i = 0; i < 6; i++) {
      await page.keyboard.press('Tab')
      if (await page.evaluate(() => document.activeElement?.dataset?.testid === 'login-password')) break
    }
    await page.keyboard.type(alice.password)
    await page.keyboard.press('Enter')
    await page.getByTestId('sidebar').waitFor({ timeout: 20000 })
    await page.getByTestId('channel-item').first().waitFor({ timeout: 20000 })
    await page.getByTestId('message-list').waitFor({ timeout: 20000 })
    await check('channel')

    for (const path of ['/profile', '/app-settings', '/theme', '/api-tokens']) {
      await page.evaluate((p) => {
        history.pushState({}, '', p)
        dispatchEvent(new PopStateEvent('popstate'))
      }, path)
      await page.getByTestId('channel-title').first().waitFor({ timeout: 15000 })
      await page.waitForTimeout(300)
      await check(path.slice(1))
    }

    writeFileSync(join(s.dir, 'axe-results.json'), JSON.stringify(results, null, 2))
    const summary = Object.entries(results)
      .map(([view, v]) => `${view}: ${v.length ? v.map((x) => `${x.id}(${x.impact})`).join(', ') : 'no violations'}`)
      .join('\n')
    writeFileSync(join(s.dir, 'axe-summary.txt'), summary + '\n')
    assert.deepEqual(bad, {}, `serious or critical violations:\n${JSON.stringify(bad, null, 2)}`)
  })
})
