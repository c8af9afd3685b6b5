import { test } from 'node:test'
import assert from 'node:assert/strict'
import { scenario } from '../lib/harness.js'
import { openHost, signIn, hostLog, waitFor } from '../lib/flows.js'

const column = (page, title) =>
  page.getByTestId('board-column').filter({ has: page.locator('h3', { hasText: new RegExp(`^${title}$`) }) })
const card = (scope, title) => scope.getByTestId('task-card').filter({ hasText: title })
const titlesIn = (page, title) => column(page, title).locator('[data-testid="task-card"] .title').allTextContents()

async function openBoard(s, page, label) {
  await page.getByTestId('section-board').click()
  await page.getByTestId('board-link').filter({ hasText: 'Product roadmap' }).click()
  await page.getByTestId('task-card').first().waitFor({ timeout: 20000 })
  await s.screenshot(page, `${label}-board`)
}

test('two people on one board: moves, comments, pointers and an approved agent action', async () => {
  await scenario('boards', async (s) => {
    await s.startDevserver()
    const alice = s.accounts.find((a) => a.email.startsWith('alice'))
    const bob = s.accounts.find((a) => a.email.startsWith('bob'))
    const hostA = await s.startHost()
    const hostB = await s.startHost()
    const browser = await s.launch()
    const { page: a } = await openHost(s, hostA, browser)
    const { page: b } = await openHost(s, hostB, browser)
    await a.setViewportSize({ width: 1400, height: 860 })
    await b.setViewportSize({ width: 1400, height: 860 })
    await signIn(s, a, alice)
    await signIn(s, b, bob)
    await openBoard(s, a, 'alice')
    await openBoard(s, b, 'bob')

    // Alice's pointer shows up on Bob's board with her name.
    const surface = a.locator('.surface')
    const box = await surface.boundingBox()
    for (let i = 0; i < 8; i++) {
      await a.mouse.move(box.x + 300 + i * 20, box.y + 200 + i * 10)
      await a.waitForTimeout(60)
    }
    const pointer = b.getByTestId('board-pointer').filter({ hasText: 'Alice' })
    await pointer.waitFor({ timeout: 10000 })
    await s.screenshot(b, 'bob-sees-alice-pointer')

    // Alice drags a task to the top of "To do"; Bob sees it arrive there.
    const moved = 'Export a board as CSV'
    await a.dragAndDrop(
      `[data-testid="task-card"]:has-text("${moved}")`,
      `[data-testid="board-column"]:has(h3:text-is("To do")) [data-testid="task-card"] >> nth=0`,
      { targetPosition: { x: 20, y: 4 } },
    )
    await waitFor(async () => (await titlesIn(a, 'To do'))[0] === moved, 'the drop in Alice’s board')
    await waitFor(async () => (await titlesIn(b, 'To do'))[0] === moved, 'the move in Bob’s board')
    assert.ok(!(await titlesIn(b, 'Backlog')).includes(moved))
    await s.screenshot(b, 'bob-sees-the-move')

    // And by keyboard: picked up with Space, one column to the right, put down.
    const keyed = card(column(a, 'To do'), 'Sidebar redesign')
    await keyed.focus()
    await a.keyboard.press('Space')
    await a.keyboard.press('ArrowRight')
    await a.keyboard.press('Space')
    await waitFor(async () => (await titlesIn(b, 'In progress')).includes('Sidebar redesign'), 'the keyboard move')

    // Bob has the task open; Alice comments on it; the comment appears for Bob.
    await card(b, moved).click()
    await b.getByTestId('task-detail').waitFor()
    await card(a, moved).click()
    await a.getByTestId('task-detail').waitFor()
    const text = `Let's ship this on Friday ${Date.now()}`
    await a.getByTestId('comment-input').fill(text)
    await a.getByTestId('comment-input').press('Enter')
    await b.getByTestId('task-comment').filter({ hasText: text }).waitFor({ timeout: 10000 })
    await s.screenshot(b, 'bob-sees-the-comment')
    await a.getByRole('button', { name: 'Close task' }).click()

    // The agent's proposal waits for approval; Alice approves and both boards get the task.
    await a.getByRole('button', { name: /Pending actions/ }).click()
    const action = a.getByTestId('pending-action').filter({ hasText: 'Write the 2.0 announcement' })
    await action.waitFor()
    await s.screenshot(a, 'pending-action')
    await action.getByRole('button', { name: 'Approve' }).click()
    await action.waitFor({ state: 'detached' })
    await card(column(a, 'To do'), 'Write the 2.0 announcement').waitFor({ timeout: 10000 })
    await card(column(b, 'To do'), 'Write the 2.0 announcement').waitFor({ timeout: 10000 })
    await s.screenshot(b, 'bob-sees-the-approved-task')

    assert.match(await hostLog(hostA), /Fetching board detail /)
    assert.match(await hostLog(hostB), /Fetching boards for workspace /)
  })
})

test('a move the platform refuses is undone with a message', async () => {
  await scenario('boards-refused', async (s) => {
    await s.startDevserver()
    const alice = s.accounts.find((a) => a.email.startsWith('alice'))
    const host = await s.startHost()
    const browser = await s.launch()
    const { page } = await openHost(s, host, browser)
    await page.setViewportSize({ width: 1400, height: 860 })
    await signIn(s, page, alice)
    await openBoard(s, page, 'alice')
    // "In progress" takes at most 3 tasks and holds 2: the second one dropped there is refused.
    for (const title of ['Search inside threads', 'Sidebar redesign']) {
      await page.dragAndDrop(
        `[data-testid="task-card"]:has-text("${title}")`,
        `[data-testid="board-column"]:has(h3:text-is("In progress")) [data-testid="task-card"] >> nth=0`,
        { targetPosition: { x: 20, y: 4 } },
      )
    }
    const notice = page.getByTestId('board-notice')
    await notice.waitFor({ timeout: 10000 })
    assert.match(await notice.textContent(), /Could not move "Sidebar redesign": .*limit.*undone/)
    await waitFor(async () => (await titlesIn(page, 'To do')).includes('Sidebar redesign'), 'the undo')
    assert.equal((await titlesIn(page, 'In progress')).length, 3)
    await s.screenshot(page, 'refused-move-undone')
  })
})
