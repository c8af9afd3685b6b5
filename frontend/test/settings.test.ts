import { describe, expect, it } from 'vitest'
import { DEFAULT_PREFS, clearCaches, readPrefs, writePref } from '../src/stores/settings'
import { TokensApi } from '../src/views/settings/tokensApi'
import { memoryStore } from './helpers'

describe('settings preferences', () => {
  it('fall back to their defaults for missing or unreadable values', () => {
    expect(readPrefs(memoryStore())).toEqual(DEFAULT_PREFS)
    const odd = memoryStore({
      dalvo_sound_effects: 'false',
      dalvo_reaction_sounds: 'yes',
      dalvo_gif_play_mode: 'sometimes',
      dalvo_gif_max_width: '9999',
      dalvo_gif_compact: 'true',
    })
    expect(readPrefs(odd)).toEqual({ ...DEFAULT_PREFS, soundEffects: false, gifCompact: true })
  })
  it('are written under the keys the rest of the page reads', () => {
    const st = memoryStore()
    writePref('linkPreviews', false, st)
    writePref('gifMaxWidth', 480, st)
    writePref('gifPlayMode', 'hover', st)
    expect(Object.fromEntries(st.data)).toEqual({
      dalvo_link_previews_enabled: 'false',
      dalvo_gif_max_width: '480',
      dalvo_gif_play_mode: 'hover',
    })
    expect(readPrefs(st)).toMatchObject({ linkPreviews: false, gifMaxWidth: 480, gifPlayMode: 'hover' })
  })
  it('clearing caches leaves the session and preferences alone', async () => {
    const st = memoryStore({
      'dalvo:message-cache': '{}',
      recent_searches: '[]',
      access_token: 't',
      dalvo_theme: 'light',
    })
    expect(await clearCaches(st)).toBe(2)
    expect([...st.data.keys()].sort()).toEqual(['access_token', 'dalvo_theme'])
    expect(await clearCaches(st)).toBe(0)
  })
})

describe('API tokens client', () => {
  const reply = (status: number, body: unknown) =>
    Promise.resolve(new Response(typeof body === 'string' ? body : JSON.stringify(body), { status }))

  it('sends the bearer token and unwraps the envelope', async () => {
    const seen: { url: string; init: RequestInit }[] = []
    const api = new TokensApi(
      () => 'zavik://app/api/v1',
      () => 'acc',
      (url, init) => {
        seen.push({ url: String(url), init: init! })
        return reply(200, { success: true, data: { tokens: [{ id: 'a/b', name: 'x' }] } })
      },
    )
    expect(await api.list()).toEqual([{ id: 'a/b', name: 'x' }])
    await api.revoke('a/b')
    expect(seen.map((s) => `${s.init.method} ${s.url}`)).toEqual([
      'GET zavik://app/api/v1/users/me/api-tokens',
      'DELETE zavik://app/api/v1/users/me/api-tokens/a%2Fb',
    ])
    expect((seen[0].init.headers as Record<string, string>).Authorization).toBe('Bearer acc')
  })

  it("fails with the platform's message, or the status without one", async () => {
    const cases: [number, unknown, string][] = [
      [400, { success: false, error: { message: 'name is required' } }, 'name is required'],
      [502, 'Bad Gateway', 'HTTP 502'],
      [200, { success: false, error: {} }, 'HTTP 200'],
    ]
    for (const [status, body, message] of cases) {
      const api = new TokensApi(
        () => '',
        () => '',
        () => reply(status, body),
      )
      await expect(api.create('n', 0)).rejects.toThrow(message)
    }
  })
})
