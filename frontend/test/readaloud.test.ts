import { beforeEach, describe, expect, it } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { AudioCache, authorKey, voiceKey } from '../src/lib/speech/cache'
import { useBotsStore } from '../src/stores/bots'
import { useChatStore } from '../src/stores/chat'
import { useReadAloudStore, type SpeechEnv } from '../src/stores/readAloud'
import { installFakeHost } from './helpers'

describe('AudioCache', () => {
  it('keeps 50 entries, dropping and releasing the oldest first', () => {
    const released: string[] = []
    const c = new AudioCache<string>((v) => released.push(v))
    for (let i = 1; i <= 50; i++) c.set(`k${i}`, `v${i}`)
    expect(c.size).toBe(50)
    expect(released).toEqual([])
    c.set('k51', 'v51')
    expect(c.size).toBe(50)
    expect(released).toEqual(['v1'])
    expect(c.has('k1')).toBe(false)
    // Setting a key again makes it the newest and releases what it held.
    c.set('k2', 'v2b')
    expect(released).toEqual(['v1', 'v2'])
    c.set('k52', 'v52')
    expect(released).toEqual(['v1', 'v2', 'v3'])
    expect(c.get('k2')).toBe('v2b')
    c.clear()
    expect(c.size).toBe(0)
    expect(released).toHaveLength(3 + 50)
  })
  it('keys by author or by voice', () => {
    expect(authorKey('m1', 'u1')).toBe('m1:author:u1')
    expect(voiceKey('m1', 'af_heart')).toBe('m1:kokoro:af_heart')
  })
})

class FakeAudio {
  src = ''
  currentTime = 0
  duration = 4
  paused = true
  failPlay = false
  private handlers: Record<string, (() => void)[]> = {}
  addEventListener(name: string, fn: () => void): void {
    ;(this.handlers[name] ??= []).push(fn)
  }
  fire(name: string): void {
    for (const f of this.handlers[name] ?? []) f()
  }
  async play(): Promise<void> {
    if (this.failPlay) throw new Error('NotAllowedError')
    this.paused = false
  }
  pause(): void {
    this.paused = true
  }
}

interface Req {
  url: string
  body: Record<string, unknown>
}

describe('read-aloud store', () => {
  let requests: Req[]
  let authorStatus: number
  let audio: FakeAudio
  let revoked: string[]
  let urls: number

  beforeEach(async () => {
    installFakeHost({
      'main.App.GetWorkspaces': () => [{ id: 'w1', name: 'W', slug: 'w', description: '', icon_url: '', owner: '' }],
      'main.App.GetWorkspaceUnreadSummary': () => [],
      'main.App.GetChannels': () => [],
      'main.App.GetDMs': () => [],
      'main.App.GetWorkspaceMembers': () => [],
      'main.App.GetChannelUnreadSummary': () => [],
      'main.App.ListWorkspaceBots': () => [
        { id: 'b1', bot_user_id: 'u-bot', name: 'Echo', kokoro_voice: 'am_adam', auto_tts: true },
      ],
    })
    setActivePinia(createPinia())
    localStorage.clear()
    localStorage.setItem('access_token', 'tok')
    const chat = useChatStore()
    await chat.loadWorkspaces()
    await chat.selectWorkspace('w1')
    await useBotsStore().load()
    requests = []
    authorStatus = 200
    revoked = []
    urls = 0
    audio = new FakeAudio()
    const env: SpeechEnv = {
      fetch: (async (url: string, init?: RequestInit) => {
        requests.push({ url, body: JSON.parse(String(init?.body ?? '{}')) })
        if (url.includes('/voice/synthesize') && authorStatus !== 200)
          return new Response('no voice', { status: authorStatus })
        return new Response(new Uint8Array([0xff, 0xfb, 1, 2]), { status: 200 })
      }) as typeof fetch,
      makeAudio: () => audio as unknown as HTMLAudioElement,
      objectURL: () => `blob:${++urls}`,
      revokeURL: (u) => revoked.push(u),
      frame: () => 1,
      cancelFrame: () => {},
      language: () => 'en-GB',
    }
    useReadAloudStore().useEnv(env)
  })

  const msg = (id: string, content: string, user_id = 'u-alice') => ({ id, content, user_id })

  it('reads in the author voice with the guessed language; the same message pauses and resumes', async () => {
    const ra = useReadAloudStore()
    await ra.play(msg('m1', '안녕하세요 **여러분**'))
    expect(requests).toHaveLength(1)
    expect(requests[0].url).toMatch(/\/users\/u-alice\/voice\/synthesize$/)
    expect(requests[0].body).toEqual({ text: '안녕하세요 여러분', language: 'ko' })
    expect(ra.status).toBe('playing')
    expect(audio.src).toBe('blob:1')
    audio.currentTime = 1.5
    await ra.play(msg('m1', '안녕하세요 **여러분**'))
    expect(ra.status).toBe('paused')
    expect(audio.paused).toBe(true)
    await ra.play(msg('m1', '안녕하세요 **여러분**'))
    expect(ra.status).toBe('playing')
    expect(audio.currentTime).toBe(1.5)
    ra.seek(0.5)
    expect(audio.currentTime).toBe(2)
    expect(ra.progress).toBe(0.5)
    audio.fire('ended')
    expect(ra.status).toBe('idle')
    expect(ra.progress).toBe(1)
    expect(requests).toHaveLength(1)
  })

  it('falls back to the workspace voice when the author has none; a bot author uses its own voice', async () => {
    const ra = useReadAloudStore()
    authorStatus = 404
    await ra.play(msg('m2', 'Hello there'))
    expect(requests.map((r) => r.url.replace(/^.*\/api\/v1/, ''))).toEqual([
      '/users/u-alice/voice/synthesize',
      '/workspaces/w1/tts/synthesize',
    ])
    expect(requests[1].body).toEqual({ text: 'Hello there', voice: 'af_heart', format: 'mp3' })
    expect(ra.status).toBe('playing')
    ra.setVoiceMode('kokoro')
    await ra.play(msg('m3', 'From the bot', 'u-bot'))
    expect(requests[2].body).toEqual({ text: 'From the bot', voice: 'am_adam', format: 'mp3' })
    expect(localStorage.getItem('dalvo:tts-voice-mode')).toBe('kokoro')
  })

  it('plays nothing for a message of only code and links; reports errors in the player', async () => {
    const ra = useReadAloudStore()
    await ra.play(msg('m4', '```\nx\n```\nhttps://a.test'))
    expect(requests).toHaveLength(0)
    expect(ra.status).toBe('idle')
    localStorage.removeItem('access_token')
    await ra.play(msg('m5', 'hi'))
    expect(ra.status).toBe('error')
    expect(ra.errorMessage).toBe('Not authenticated')
    localStorage.setItem('access_token', 'tok')
    audio.failPlay = true
    await ra.play(msg('m6', 'hi'))
    expect(ra.errorMessage).toBe('Playback failed')
  })

  it('the 51st synthesised message drops the oldest audio', async () => {
    const ra = useReadAloudStore()
    for (let i = 1; i <= 51; i++) await ra.play(msg(`n${i}`, `message ${i}`))
    expect(ra.cacheSize()).toBe(50)
    expect(ra.cachedKey('n1:author:u-alice')).toBe(false)
    expect(revoked).toEqual(['blob:1'])
    const before = requests.length
    await ra.play(msg('n51', 'message 51'))
    await ra.play(msg('n2', 'message 2'))
    expect(requests.length).toBe(before)
  })

  it('reads a bot answer by itself when its bot speaks answers', async () => {
    const ra = useReadAloudStore()
    ra.onNewMessage({ ...msg('m7', 'Hi!', 'u-bot'), channel_id: 'c1' }, 'c1')
    await new Promise((r) => setTimeout(r, 0))
    expect(ra.activeMessageId).toBe('m7')
    ra.stop()
    ra.onNewMessage({ ...msg('m8', 'Hi!', 'u-alice'), channel_id: 'c1' }, 'c1')
    ra.setAutoRead(false)
    ra.onNewMessage({ ...msg('m9', 'Hi!', 'u-bot'), channel_id: 'c1' }, 'c1')
    expect(ra.activeMessageId).toBe('')
  })
})
