import { test } from 'node:test'
import assert from 'node:assert/strict'
import { createServer } from 'node:http'
import { scenario } from '../lib/harness.js'
import { openHost, waitFor } from '../lib/flows.js'

// A page served by another local server (another port of 127.0.0.1) while the user's browser holds the
// shell's session cookie: cookies are not port-scoped, so the browser sends it along. Every way such a
// page can post without a CORS preflight must fail to run a binding.
function attackerPage(target) {
  const call = JSON.stringify({ name: 'main.App.SetAPIBase', args: ['http://attacker.invalid/api/v1'] })
  return `<!doctype html><html><body>
<form id="f" method="POST" enctype="text/plain" action="${target}/__zavik/call" target="sink">
  <input name='${call.slice(0, -2)}' value='"]}'>
</form>
<iframe name="sink"></iframe>
<script>
window.results = [];
const body = ${JSON.stringify(call)};
const tries = [
  () => fetch('${target}/__zavik/call', { method: 'POST', mode: 'no-cors', credentials: 'include', body }),
  () => fetch('${target}/__zavik/call', { method: 'POST', mode: 'no-cors', credentials: 'include',
    headers: { 'Content-Type': 'text/plain' }, body }),
  () => fetch('${target}/__zavik/call?x=1', { method: 'POST', mode: 'no-cors', credentials: 'include',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body }),
  () => navigator.sendBeacon('${target}/__zavik/call', new Blob([body], { type: 'text/plain' })),
];
window.attack = async () => {
  for (const t of tries) {
    try { await t(); window.results.push('sent'); } catch (e) { window.results.push(String(e)); }
  }
  document.getElementById('f').submit();
  return window.results;
};
</script></body></html>`
}

test('a page on another local port cannot call bindings with the session cookie', async () => {
  await scenario('admission', async (s) => {
    await s.startDevserver()
    const host = await s.startHost()
    const before = await host.call('main.App.GetAPIBase')
    assert.equal(before.result, s.apiBase)

    // The attacker cannot read the shell's answers (no-cors, form posts); the test reads their status
    // codes from the browser's side.
    const attacker = createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html' })
      res.end(attackerPage(host.origin))
    })
    await new Promise((r) => attacker.listen(0, '127.0.0.1', r))
    try {
      const browser = await s.launch()
      const context = await browser.newContext()
      const { page } = await openHost(s, host, context)
      await page.getByTestId('login-email').waitFor({ timeout: 20000 })
      const cookies = await context.cookies(host.origin)
      const session = cookies.find((c) => c.name === 'zavik_session')
      assert.ok(session, 'the printed address sets the session cookie')
      assert.notEqual(session.value, host.key, 'the cookie holds a secret of its own, never the key')
      assert.equal(session.httpOnly, true)
      assert.equal(session.sameSite, 'Strict')

      const evil = await context.newPage()
      ;(s.pages ||= []).push(evil)
      const statuses = []
      evil.on('response', (r) => {
        if (r.url().includes('/__zavik/call')) statuses.push(r.status())
      })
      await evil.goto(`http://127.0.0.1:${attacker.address().port}/`)
      const sent = await evil.evaluate(() => window.attack())
      assert.equal(sent.length, 4)
      await waitFor(async () => statuses.length >= 4, 'the attacking requests to be answered')
      await new Promise((r) => setTimeout(r, 500))
      for (const st of statuses) assert.ok(st === 403 || st === 415, `refused, got ${st} of ${statuses}`)
      assert.ok(statuses.includes(403), 'the cookie alone does not admit a page of another port')

      const after = await host.call('main.App.GetAPIBase')
      assert.equal(after.result, s.apiBase, 'no binding ran')

      // The shell's own page still works with the same cookie.
      const own = await page.evaluate(async () => {
        const r = await fetch('/__zavik/call', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ name: 'main.App.GetAPIBase', args: [] }),
        })
        return [r.status, await r.json()]
      })
      assert.deepEqual(own, [200, { result: s.apiBase }])
      // A text/plain call from the own page (no preflight either) is refused by its type.
      const plain = await page.evaluate(
        async () =>
          (
            await fetch('/__zavik/call', {
              method: 'POST',
              headers: { 'Content-Type': 'text/plain' },
              body: JSON.stringify({ name: 'main.App.SetAPIBase', args: ['http://attacker.invalid/api/v1'] }),
            })
          ).status,
      )
      assert.equal(plain, 415)
      assert.equal((await host.call('main.App.GetAPIBase')).result, s.apiBase)
    } finally {
      attacker.close()
    }
  })
})
