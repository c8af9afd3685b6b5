import { test } from 'node:test'
import assert from 'node:assert/strict'
import { scenario } from '../lib/harness.js'
import { openHost, signIn, sendMessage, messageByText, waitFor } from '../lib/flows.js'

// Opens the one-to-one DM with the person named `name` through the new-message dialog (which opens
// the existing conversation when there is one).
async function openDMWith(page, name) {
  await page.getByTestId('new-dm').click()
  await page.getByTestId('dm-person').filter({ hasText: name }).first().click()
  await page.waitForURL(/\/dm\//)
  await page.getByTestId('message-list').waitFor()
}

test('a direct message both ways: send, thread reply, edit and delete reach the other person live', async () => {
  await scenario('dm', async (s) => {
    await s.startDevserver()
    const [alice, bob] = s.accounts
    assert.match(alice.email, /^alice@/)
    assert.match(bob.email, /^bob@/)
    const hostA = await s.startHost()
    const hostB = await s.startHost()
    const browser = await s.launch()
    const a = (await openHost(s, hostA, browser)).page
    const b = (await openHost(s, hostB, browser)).page
    await signIn(s, a, alice)
    await signIn(s, b, bob)
    await openDMWith(a, 'Bob')
    await openDMWith(b, 'Alice')
    assert.equal(new URL(a.url()).pathname.split('/').pop(), new URL(b.url()).pathname.split('/').pop(), 'one DM')

    // Alice writes; Bob sees it without reloading.
    const stamp = Date.now()
    const hello = `hello bob ${stamp}`
    await sendMessage(a, hello)
    await messageByText(a, hello)
    const atBob = await messageByText(b, hello)
    await s.screenshot(b, 'bob-receives')

    // Bob answers in a thread; both sides count one reply.
    await atBob.hover()
    await atBob.getByTestId('message-action-thread').click()
    await b.getByTestId('thread-panel').waitFor()
    await sendMessage(b, `thread answer ${stamp}`, 'thread-composer-input')
    await b
      .getByTestId('thread-reply')
      .filter({ hasText: `thread answer ${stamp}` })
      .waitFor()
    const summaryA = (await messageByText(a, hello)).locator('.thread-summary')
    await summaryA.waitFor({ timeout: 15000 })
    const summaryB = (await messageByText(b, hello)).locator('.thread-summary')
    await waitFor(async () => (await summaryB.textContent())?.trim() === '1 reply', 'one reply at Bob')
    assert.equal((await summaryA.textContent()).trim(), '1 reply')
    await summaryA.click()
    await a
      .getByTestId('thread-reply')
      .filter({ hasText: `thread answer ${stamp}` })
      .waitFor()
    assert.equal((await a.getByTestId('thread-panel').locator('.count').textContent()).trim(), '1 reply')
    await s.screenshot(a, 'alice-thread')
    await a.keyboard.press('Escape')
    await b.keyboard.press('Escape')

    // Bob's activity lists the direct message (encrypted: the platform's notice cannot quote it); opening it
    // shows the message, marked.
    await b.getByTestId('section-notifications').click()
    const note = b.getByTestId('activity-item').filter({ hasText: 'Encrypted message' }).first()
    await note.waitFor()
    await s.screenshot(b, 'bob-activity')
    await note.click()
    await b.getByTestId('highlighted-message').filter({ hasText: hello }).waitFor()

    // Alice's threads list the thread Bob answered; opening it shows the reply.
    await a.getByTestId('section-threads').click()
    const thread = a.getByTestId('threads-item').filter({ hasText: hello })
    await thread.waitFor({ timeout: 20000 })
    assert.match(await thread.textContent(), /1 reply/)
    await s.screenshot(a, 'alice-threads')
    await thread.click()
    await a
      .getByTestId('thread-reply')
      .filter({ hasText: `thread answer ${stamp}` })
      .waitFor()
    await a.keyboard.press('Escape')

    // Alice saves her message for later and finds it there.
    const saved = await messageByText(a, hello)
    await saved.hover()
    await saved.getByTestId('message-action-save').click()
    await a.getByTestId('section-later').click()
    // Saved items never keep an encrypted message's text.
    const later = a.getByTestId('later-item').filter({ hasText: 'Encrypted message' })
    await later.waitFor()
    await s.screenshot(a, 'alice-later')
    await later.click()
    await a.getByTestId('highlighted-message').filter({ hasText: hello }).waitFor()

    // Bob writes back at the top level.
    const back = `hi alice ${stamp}`
    await sendMessage(b, back)
    await messageByText(a, back)

    // Alice edits her message; Bob sees the new text.
    const mine = await messageByText(a, hello)
    await mine.hover()
    await mine.getByTestId('message-action-edit').click()
    await a.getByTestId('edit-input').fill(`${hello} (edited)`)
    await a.getByTestId('edit-input').press('Enter')
    await messageByText(b, `${hello} (edited)`)
    await s.screenshot(b, 'bob-sees-edit')

    // Bob deletes his message; it leaves Alice's view too.
    const his = await messageByText(b, back)
    await his.hover()
    await his.getByTestId('message-action-delete').click()
    const confirm = b.getByTestId('confirm-delete')
    if (await confirm.count()) await confirm.click()
    await waitFor(
      async () => (await a.getByTestId('message').filter({ hasText: back }).count()) === 0,
      'deleted at Alice',
    )
    await waitFor(
      async () => (await b.getByTestId('message').filter({ hasText: back }).count()) === 0,
      'deleted at Bob',
    )
    await s.screenshot(a, 'alice-after-delete')
    assert.ok(!s.devOutput.join('').includes('[page error]'), s.devOutput.join(''))
  })
})
