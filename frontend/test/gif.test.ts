import { describe, expect, it } from 'vitest'
import { gifFile, gifFileName, gifPage, playing, tileWidth } from '../src/lib/gif/gifs'

describe('GIF search replies and previews', () => {
  it('reads results, skipping entries without an http(s) image', () => {
    const page = gifPage({
      data: [
        { id: 'a', title: 'Party', images: { fixed_height: { url: 'http://x/a.gif', width: '96', height: '72' } } },
        { id: 'b', images: { original: { url: 'javascript:alert(1)' } } },
        { id: 'c', images: {} },
        { id: 'd', title: 'Wave', images: { original: { url: 'https://x/d.gif', width: 10 } } },
      ],
      pagination: { total_count: 9, offset: 0 },
    })
    expect(page.items.map((g) => [g.id, g.url, g.width, g.height])).toEqual([
      ['a', 'http://x/a.gif', 96, 72],
      ['d', 'https://x/d.gif', 10, 0],
    ])
    expect(page.total).toBe(9)
    expect(gifPage(null).items).toEqual([])
  })

  it('plays previews by the stored preferences', () => {
    const table: [Parameters<typeof playing>, boolean][] = [
      [['always', true, false], true],
      [['always', false, false], false],
      [['always', false, true], true],
      [['hover', true, false], false],
      [['hover', true, true], true],
      [['never', true, true], false],
    ]
    for (const [args, want] of table) expect(playing(...args), args.join(' ')).toBe(want)
    expect(tileWidth(false, 360)).toBe(150)
    expect(tileWidth(true, 360)).toBe(96)
    expect(tileWidth(false, 120)).toBe(120)
  })

  it('turns a picked GIF into a file to send', async () => {
    const g = { id: 'x', title: 'Party / Confetti!', url: 'http://h/x.gif', width: 1, height: 1 }
    expect(gifFileName(g)).toBe('party-confetti.gif')
    expect(gifFileName({ ...g, title: '' })).toBe('x.gif')
    const bytes = new Uint8Array([0x47, 0x49, 0x46])
    const f = await gifFile(g, (async () => new Response(bytes, { status: 200 })) as typeof fetch)
    expect(f.name).toBe('party-confetti.gif')
    expect(f.type).toBe('image/gif')
    expect(new Uint8Array(await f.arrayBuffer())).toEqual(bytes)
    await expect(gifFile(g, (async () => new Response('', { status: 404 })) as typeof fetch)).rejects.toThrow('404')
  })
})

describe('the composer GIF button', () => {
  it('shows only when the GIF picker preference is on and a workspace is open', async () => {
    const { createApp, h, nextTick } = await import('vue')
    const { createPinia, setActivePinia } = await import('pinia')
    const { default: Composer } = await import('../src/components/chat/Composer.vue')
    const { useChatStore } = await import('../src/stores/chat')
    const { useSettingsStore } = await import('../src/stores/settings')
    const pinia = createPinia()
    setActivePinia(pinia)
    const el = document.createElement('div')
    document.body.appendChild(el)
    const app = createApp({ render: () => h(Composer, { placeholder: 'Message' }) })
    app.use(pinia)
    app.mount(el)
    const button = () => el.querySelector('[data-testid="gif-button"]')
    expect(button()).toBeNull()
    useChatStore().currentWorkspaceId = 'w1'
    await nextTick()
    expect(button()).not.toBeNull()
    useSettingsStore().prefs.gifPicker = false
    await nextTick()
    expect(button()).toBeNull()
    app.unmount()
  })
})
