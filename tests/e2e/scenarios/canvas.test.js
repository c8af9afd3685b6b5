import { test } from 'node:test'
import assert from 'node:assert/strict'
import { scenario } from '../lib/harness.js'
import { openHost, signIn, waitFor } from '../lib/flows.js'

const noteWith = (page, text) =>
  page.locator('[data-testid="canvas-element"][data-type="sticky_note"]', { hasText: text })
const position = (loc) => loc.evaluate((el) => [parseFloat(el.style.left), parseFloat(el.style.top)])

test('two people on one canvas: one adds, writes on and moves a note, the other sees it live', async () => {
  await scenario('canvas', async (s) => {
    await s.startDevserver()
    const alice = s.accounts.find((a) => a.email.startsWith('alice'))
    const bob = s.accounts.find((a) => a.email.startsWith('bob'))
    const browser = await s.launch()
    const { page: a } = await openHost(s, await s.startHost(), browser)
    const { page: b } = await openHost(s, await s.startHost(), browser)
    for (const p of [a, b]) await p.setViewportSize({ width: 1400, height: 860 })
    await signIn(s, a, alice)
    await signIn(s, b, bob)

    // Alice creates the canvas; Bob opens it from his list.
    const name = `Retro ${Date.now()}`
    await a.getByTestId('section-canvas').click()
    await a.getByLabel('New canvas').fill(name)
    await a.getByRole('button', { name: 'Create canvas' }).click()
    await a.getByTestId('canvas-surface').waitFor({ timeout: 15000 })
    await b.getByTestId('section-canvas').click()
    await b.getByRole('button', { name: new RegExp(name) }).click()
    await b.getByTestId('canvas-surface').waitFor({ timeout: 15000 })
    await s.screenshot(b, 'bob-empty-canvas')

    // A note, with words typed into it.
    await a.getByRole('button', { name: 'Note', exact: true }).click()
    const mine = a.locator('[data-testid="canvas-element"][data-type="sticky_note"]')
    await mine.waitFor()
    await mine.dblclick()
    const words = 'Ship the beta'
    await a.getByLabel('Text', { exact: true }).fill(words)
    await a.getByTestId('canvas-surface').click({ position: { x: 20, y: 20 } })
    const theirs = noteWith(b, words)
    await theirs.waitFor({ timeout: 10000 })
    await s.screenshot(b, 'bob-sees-the-note')

    // Alice drags it; the note lands in the same place on Bob's canvas.
    const before = await position(theirs)
    const box = await noteWith(a, words).boundingBox()
    await a.mouse.move(box.x + box.width / 2, box.y + box.height / 2)
    await a.mouse.down()
    for (let i = 1; i <= 10; i++) await a.mouse.move(box.x + box.width / 2 + i * 24, box.y + box.height / 2 + i * 12)
    await a.mouse.up()
    const after = await position(noteWith(a, words))
    assert.deepEqual(after, [before[0] + 240, before[1] + 120])
    await waitFor(async () => {
      const p = await position(theirs)
      return p[0] === after[0] && p[1] === after[1]
    }, 'the move on Bob’s canvas')
    await s.screenshot(a, 'alice-moved-the-note')
    await s.screenshot(b, 'bob-sees-the-move')

    // Undo puts it back, for both.
    await a.getByRole('button', { name: 'Undo' }).click()
    await waitFor(async () => (await position(theirs))[0] === before[0], 'the undone move on Bob’s canvas')
  })
})
