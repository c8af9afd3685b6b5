// The update flow in the real UI: a copy of the host stamped as an older release, inside a private
// namespace where a local TLS server plays the release service and the download hosts
// (tests/update-ns). The banner offers the newer release, "Update now" shows the download reaching
// 100 % and ends at the restart prompt; the new program is in place of the copy and has started.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { spawn, spawnSync, execFileSync } from 'node:child_process'
import { copyFileSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { createHash } from 'node:crypto'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'

const here = dirname(fileURLToPath(import.meta.url))
const repo = resolve(here, '../../..')
const ns = join(repo, 'tests/update-ns')
const ASSET = 'Zavik-linux-amd64.tar.gz'

if (process.env.ZAVIK_IN_UPDATE_NS !== '1') {
  test('update banner, download to 100 % and restart prompt (inside a private namespace)', (t) => {
    // A plain node run of this file inside the namespace; the outer runner's context must not leak in,
    // or the inner run would skip its tests.
    const env = { ...process.env }
    delete env.NODE_TEST_CONTEXT
    const r = spawnSync(join(ns, 'ns-run'), [process.execPath, fileURLToPath(import.meta.url)], {
      stdio: ['ignore', 'inherit', 'pipe'],
      env,
    })
    const err = r.stderr.toString()
    if (r.status === 77) return t.skip(err.trim())
    process.stderr.write(err)
    assert.equal(r.status, 0, 'the scenario inside the namespace failed')
  })
} else {
  test('inside the namespace: banner, progress to 100 %, restart prompt', async () => {
    const work = mkdtempSync(join(tmpdir(), 'zavik-e2e-update-'))
    const bin = join(work, 'bin')
    execFileSync('mkdir', ['-p', bin, join(work, 'pkg'), join(work, 'tmp')])
    const exe = join(bin, 'zavik')
    copyFileSync(process.env.ZAVIK_BIN || join(repo, 'build/zavik'), exe)
    execFileSync('chmod', ['755', exe])
    execFileSync(join(ns, 'stamp-version'), [exe, '1.0.0'])
    const original = createHash('sha256').update(readFileSync(exe)).digest('hex')

    // The release: a newer version whose Linux asset is a small program that leaves a mark when started.
    const marker = join(work, 'restarted')
    writeFileSync(join(work, 'pkg/zavik'), '#!/bin/sh\necho started > "$ZAVIK_E2E_MARKER"\n', { mode: 0o755 })
    writeFileSync(join(work, 'pkg/padding.bin'), Buffer.alloc(8 << 20, 7))
    const archive = join(work, ASSET)
    execFileSync('tar', ['-czf', archive, '-C', join(work, 'pkg'), 'zavik', 'padding.bin'])
    const digest = createHash('sha256').update(readFileSync(archive)).digest('hex')
    const dl = `/zavik/zavik/releases/download/v1.2.0/${ASSET}`
    const routes = {
      'api.github.com /repos/zavik/zavik/releases/latest': {
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({
          tag_name: 'v1.2.0',
          html_url: 'https://github.com/zavik/zavik/releases/tag/v1.2.0',
          published_at: '2026-12-01T10:00:00Z',
          assets: [{ name: ASSET, browser_download_url: `https://github.com${dl}` }],
        }),
      },
      [`github.com ${dl}`]: { status: 302, headers: { Location: `https://objects.githubusercontent.com/p/${ASSET}` } },
      [`objects.githubusercontent.com /p/${ASSET}`]: { file: archive },
      [`github.com ${dl}.sha256`]: { body: `${digest}  ${ASSET}\n` },
    }
    writeFileSync(join(work, 'routes.json'), JSON.stringify(routes))
    const svc = spawn('python3', [join(ns, 'release_service.py'), join(work, 'routes.json')], {
      stdio: ['ignore', 'pipe', 'inherit'],
    })
    await new Promise((ok, no) => {
      svc.stdout.once('data', ok)
      svc.once('exit', (c) => no(new Error(`release service ended with ${c}`)))
    })

    process.env.ZAVIK_BIN = exe
    const { scenario } = await import('../lib/harness.js')
    const { openHost, waitFor } = await import('../lib/flows.js')
    try {
      await scenario('update', async (s) => {
        await s.startDevserver()
        const host = await s.startHost({ TMPDIR: join(work, 'tmp'), ZAVIK_E2E_MARKER: marker })
        const browser = await s.launch()
        const { page } = await openHost(s, host, browser)
        await page.setViewportSize({ width: 1200, height: 800 })
        const now = page.locator('[data-test=update-now]')
        await now.waitFor({ timeout: 30000 })
        assert.match(
          await page.locator('.update-banner').innerText(),
          /zavik v1\.2\.0 is available \(you have 1\.0\.0\)/,
        )
        await s.screenshot(page, 'update-offer')

        // Every percent the banner shows is recorded, however quickly the phases pass.
        await page.evaluate(() => {
          window.__percents = []
          new MutationObserver(() => {
            const el = document.querySelector('[data-test=update-percent]')
            if (el) window.__percents.push(el.textContent.trim())
          }).observe(document.body, { subtree: true, childList: true, characterData: true })
        })
        await now.click()
        await page.locator('[data-test=update-restart]').waitFor({ timeout: 60000 })
        await s.screenshot(page, 'update-restart-prompt')
        const seen = await page.evaluate(() => window.__percents)
        assert.ok(seen.includes('100 %'), `progress shown: ${seen.join(', ')}`)

        await waitFor(() => existsSync(marker), 'the new program started', 15000)
        assert.equal(readFileSync(exe, 'utf8'), readFileSync(join(work, 'pkg/zavik'), 'utf8'))
        const old = createHash('sha256')
          .update(readFileSync(exe + '.old'))
          .digest('hex')
        assert.equal(old, original)
      })
    } finally {
      svc.kill()
      rmSync(work, { recursive: true, force: true })
    }
  })
}
