// Workspace bots end to end: a bot created in the apps section, added to a channel and mentioned
// there answers in its style; the same bot answers in the channel's chats tab; a message is read
// aloud (the page's audio element reaches "playing" with a real duration); the voice-profile page
// records a clip with the (fake) microphone, uploads it and plays the simulated clone.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { scenario } from '../lib/harness.js'
import {
  openHost,
  signIn,
  openChannel,
  sendMessage,
  messageByText,
  waitFor,
  launchWithFakeMedia,
} from '../lib/flows.js'

// The state of an audio element: playing, its duration and position.
const audioState = (locator) =>
  locator.evaluate((a) => ({ playing: !a.paused && !a.ended, duration: a.duration, time: a.currentTime, src: a.src }))

test('bots: created, added to a channel, answers a mention and in chats; read-aloud plays; voice profile', async () => {
  await scenario('bots', async (s) => {
    await s.startDevserver(['--agent-delay-ms=200'])
    const host = await s.startHost()
    const browser = await launchWithFakeMedia(s)
    const context = await browser.newContext({ viewport: { width: 1280, height: 860 }, permissions: ['microphone'] })
    const { page } = await openHost(s, host, context)
    await signIn(s, page, s.accounts[0])

    // --- a new bot in the apps section -----------------------------------------------------------
    await page.getByTestId('section-apps').click()
    await page.getByTestId('apps-view').waitFor()
    await page.getByTestId('bot-new').click()
    await page.getByTestId('bot-name').fill('Marlowe')
    await page.getByTestId('bot-prompt').fill('You are a pirate. Answer like one.')
    await s.screenshot(page, 'bot-form')
    await page.getByTestId('bot-save').click()
    const card = page.getByTestId('bot-Marlowe')
    await card.waitFor({ timeout: 15000 })

    // A generated picture, a preset voice and its preview.
    await card.getByTestId('bot-avatar-random').click()
    await waitFor(async () => (await card.locator('img.pic').count()) === 1, 'the bot picture')
    await card.getByLabel('Voice preset').selectOption({ index: 1 })
    await card.getByRole('button', { name: 'Apply' }).click()
    await waitFor(async () => /Preset/.test(await card.getByTestId('bot-voice-state').innerText()), 'the preset voice')
    await card.getByTestId('bot-voice-preview').click()
    const preview = card.getByTestId('bot-voice-audio')
    await preview.waitFor({ timeout: 30000 })
    await waitFor(async () => (await audioState(preview)).duration > 0, 'the preview audio', 30000)

    // Added to #general.
    await card.getByTestId('bot-channel-select').selectOption({ label: '#general' })
    await card.getByTestId('bot-channel-add').click()
    await waitFor(async () => /#general/.test(await card.innerText()), 'the bot in #general')
    await s.screenshot(page, 'apps-bot')

    // --- a mention in the channel gets the bot's answer -------------------------------------------
    await openChannel(page, 'general')
    await sendMessage(page, '@Marlowe what is 6 * 7?')
    const reply = await messageByText(page, 'Arr! 6 * 7 = 42.')
    assert.match(await reply.innerText(), /Yo-ho!/)
    await s.screenshot(page, 'bot-answer')

    // --- the chats tab asks the same bot directly -----------------------------------------------
    await page.getByTestId('channel-tab-chats').click()
    await page.getByTestId('bot-chats').waitFor()
    await page.getByTestId('bot-chat-input').fill('hello')
    await page.getByTestId('bot-chat-input').press('Enter')
    const answer = page.getByTestId('bot-chat-bot').last()
    await answer.waitFor({ timeout: 15000 })
    assert.equal(await answer.innerText(), 'Arr! Hello, I be Marlowe. Yo-ho!')
    await s.screenshot(page, 'bot-chats')
    await page.getByTestId('channel-tab-messages').click()

    // --- read aloud ---------------------------------------------------------------------------------
    const msg = await messageByText(page, 'Arr! 6 * 7 = 42.')
    await msg.hover()
    await msg.getByTestId('message-action-read-aloud').click()
    const player = msg.getByTestId('read-aloud-player')
    await player.waitFor({ timeout: 30000 })
    const audio = page.locator('audio[data-read-aloud]')
    await waitFor(async () => (await player.getAttribute('data-status')) === 'playing', 'the player playing', 30000)
    const st = await audioState(audio)
    assert.ok(st.playing, 'the audio element plays')
    assert.ok(st.duration > 0, `duration ${st.duration}`)
    await s.screenshot(page, 'read-aloud-playing')
    // A second click pauses, a third resumes at the same place.
    await msg.getByTestId('message-action-read-aloud').click()
    await waitFor(async () => (await player.getAttribute('data-status')) === 'paused', 'paused')
    const at = (await audioState(audio)).time
    await msg.getByTestId('message-action-read-aloud').click()
    await waitFor(async () => (await player.getAttribute('data-status')) === 'playing', 'playing again')
    assert.ok((await audioState(audio)).time >= at)

    // --- the voice profile: a recorded clip, uploaded, and the clone's preview --------------------
    // A page without a sidebar entry, reached from the apps section.
    await page.getByTestId('section-apps').click()
    await page.getByTestId('voice-profile-link').click()
    await page.getByTestId('voice-profile-view').waitFor({ timeout: 15000 })
    await page.getByTestId('voice-record').click()
    await page.waitForTimeout(1500)
    await page.getByTestId('voice-stop').click()
    await page.getByTestId('voice-upload').click()
    await waitFor(
      async () => /A clip is stored/.test(await page.getByTestId('voice-profile-state').innerText()),
      'the clip stored',
    )
    await page.getByTestId('voice-preview').click()
    const cloned = page.getByTestId('voice-preview-audio')
    await cloned.waitFor({ timeout: 30000 })
    await waitFor(async () => (await audioState(cloned)).duration > 0, 'the cloned voice', 30000)
    await s.screenshot(page, 'voice-profile')
  })
})
