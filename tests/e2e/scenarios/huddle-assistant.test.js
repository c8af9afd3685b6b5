import { test } from 'node:test'
import assert from 'node:assert/strict'
import { scenario } from '../lib/harness.js'
import { huddlePopup, launchWithFakeMedia, openChannel, openHost, signIn, waitFor } from '../lib/flows.js'

const ADJECTIVES = 'Swift|Bright|Keen|Bold|Sharp|Quick|Warm|Calm|Wise|Cool'
const ANIMALS = 'Falcon|Otter|Panda|Fox|Owl|Dolphin|Lynx|Hawk|Koala|Robin'

const entries = (page) => page.locator('[data-testid="assistant-entry"]')
const finalEntry = (page, text) =>
  page.locator('[data-testid="assistant-entry"][data-working="no"][data-role="assistant"]').filter({ hasText: text })

// Every text and state the panel's entries took, also those gone before a check could see them.
async function recordEntries(page) {
  await page.evaluate(() => {
    const seen = (window.__assistantSeen = [])
    const note = () => {
      for (const e of document.querySelectorAll('[data-testid="assistant-entry"]')) {
        const t = `${e.getAttribute('data-working')}|${e.textContent.replace(/\s+/g, ' ').trim()}`
        if (!seen.includes(t)) seen.push(t)
      }
    }
    new MutationObserver(note).observe(document.body, {
      subtree: true,
      childList: true,
      characterData: true,
      attributes: true,
    })
  })
}
const seen = (page) => page.evaluate(() => window.__assistantSeen ?? [])

test('the personal huddle assistant: set up on first use, answers, fills the share pad, reaches another bot, clears, remembered', async () => {
  await scenario('huddle-assistant', async (s) => {
    await s.startDevserver()
    const alice = s.accounts.find((a) => a.email.startsWith('alice'))
    const browser = await launchWithFakeMedia(s)
    const host = await s.startHost()
    const { page: a } = await openHost(s, host, browser)
    await a.setViewportSize({ width: 1300, height: 820 })
    await signIn(s, a, alice)
    await openChannel(a, 'general')

    const token = await a.evaluate(() => localStorage.getItem('access_token'))
    const ws = await a.evaluate(() => localStorage.getItem('dalvo:last-workspace'))
    assert.ok(token && ws)
    const api = async (path) => {
      const r = await fetch(`${s.apiBase}${path}`, { headers: { Authorization: `Bearer ${token}` } })
      const body = await r.json()
      return body.data ?? body
    }
    const huddleAgents = async () => (await api(`/workspaces/${ws}/bots/`)).bots.filter((b) => b.is_huddle_agent)
    assert.equal((await huddleAgents()).length, 0)

    const ah = await huddlePopup(s, a, () => a.getByTestId('huddle-start').click())
    await ah.locator('[data-testid="huddle-window"][data-phase="connected"]').waitFor({ timeout: 30000 })
    await recordEntries(ah)

    // First use: the assistant is made for this user and channel, and greets by name.
    await ah.getByTestId('toggle-assistant').click()
    await ah.getByTestId('assistant-panel').waitFor()
    const greeting = finalEntry(ah, 'your personal AI assistant for this huddle')
    await greeting.waitFor({ timeout: 20000 })
    const text = (await greeting.textContent()).replace(/\s+/g, ' ')
    const name = new RegExp(`Hey! I'm (Huddle · (?:${ADJECTIVES}) (?:${ANIMALS})), your personal AI assistant`).exec(
      text,
    )?.[1]
    assert.ok(name, text)
    assert.ok((await seen(ah)).some((t) => t.startsWith('yes|') && t.includes('Setting up your personal assistant...')))
    assert.equal(await ah.locator('[data-testid="assistant-panel"] h2').textContent(), name)
    const made = await huddleAgents()
    assert.equal(made.length, 1)
    assert.equal(made[0].name, name)
    assert.equal(made[0].sandbox_size_mb, 512)
    assert.equal(made[0].llm_model, 'qwen3.6')
    await s.screenshot(ah, 'assistant-greeting')

    // Its sandbox starts in the background; a question asked before that only gets "still starting".
    await waitFor(
      async () => (await api(`/workspaces/${ws}/bots/${made[0].id}/respin/`)).status === 'running',
      'the assistant’s sandbox running',
      20000,
    )

    const ask = async (line) => {
      const input = ah.getByTestId('assistant-input')
      await ah.locator('[data-testid="assistant-send"]:not([disabled])').waitFor({ timeout: 20000 })
      await input.fill(line)
      await input.press('Enter')
    }

    // A question: a working entry first, then the answer in its place.
    await ask('What should we decide today?')
    await finalEntry(ah, 'About “What should we decide today').waitFor({ timeout: 30000 })
    assert.ok(
      (await seen(ah)).some((t) => t.startsWith('yes|')),
      'a working entry was shown',
    )
    await s.screenshot(ah, 'assistant-answer')

    // A checklist goes to the share pad, where everyone in the huddle sees it.
    await ask('show a checklist for the launch')
    await finalEntry(ah, 'I put it on the share pad').waitFor({ timeout: 30000 })
    await ah.getByTestId('toggle-pad').click()
    await ah.getByTestId('pad-widget').first().waitFor({ timeout: 10000 })
    assert.equal(await ah.getByTestId('assistant-panel').count(), 0, 'the pad took the panel’s place')
    await s.screenshot(ah, 'share-pad-checklist')

    // Back to the assistant: the same one, its conversation kept.
    await ah.getByTestId('toggle-assistant').click()
    await finalEntry(ah, 'I put it on the share pad').waitFor({ timeout: 10000 })

    // "@Helper" goes to that bot's direct message without the mention; its answer shows here.
    await ask('@Helper what is 6*7')
    await finalEntry(ah, '6 * 7 = 42').waitFor({ timeout: 30000 })
    const helperEntry = finalEntry(ah, '6 * 7 = 42')
    assert.match(await helperEntry.locator('.who').textContent(), /^Helper$/)
    const dms = await api(`/workspaces/${ws}/dms/`)
    const members = (await api(`/workspaces/${ws}/members`)).members
    const helper = members.find((m) => m.is_bot && m.display_name === 'Helper')
    const helperDM = dms.find((d) => d.members.some((m) => m.user_id === helper.user_id))
    assert.ok(helperDM, 'a direct message with Helper')
    const page = await api(`/channels/${helperDM.id}/messages/?limit=20&offset=0`)
    assert.ok(
      page.messages.some((m) => m.user_id !== helper.user_id && m.content === 'what is 6*7'),
      'sent without the mention',
    )
    await s.screenshot(ah, 'assistant-helper')

    // "/clear" starts the assistant afresh.
    await ask('/clear')
    await waitFor(async () => (await entries(ah).count()) === 1, 'one entry after /clear')
    assert.equal(
      (await entries(ah).first().locator('.text').textContent()).trim(),
      "Context cleared. I'm starting fresh — just type a message to continue.",
    )
    await s.screenshot(ah, 'assistant-cleared')

    // Closed and opened again: the same assistant, no second agent.
    await ah.getByTestId('assistant-close').click()
    await ah.getByTestId('assistant-panel').waitFor({ state: 'detached' })
    await ah.keyboard.press('Alt+KeyA')
    await ah.getByTestId('assistant-panel').waitFor()
    await ah.locator('[data-testid="assistant-panel"][data-phase="ready"]').waitFor({ timeout: 20000 })
    assert.equal(await ah.locator('[data-testid="assistant-panel"] h2').textContent(), name)
    assert.equal((await huddleAgents()).length, 1, 'no second agent')
    const kept = await ah.evaluate(
      ([w, c]) => Object.keys(localStorage).filter((k) => k.startsWith(`huddle_agent_${w}_`) && k.endsWith(`_${c}`)),
      [ws, made[0].source_channel_id],
    )
    assert.equal(kept.length, 1)
    await s.screenshot(ah, 'assistant-reopened')
  })
})
