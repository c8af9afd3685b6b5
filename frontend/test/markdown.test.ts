// @vitest-environment jsdom
// DOMPurify needs a faithful DOM; the default test DOM lets markup through unsanitised.
import { describe, expect, it } from 'vitest'
import { computed } from 'vue'
import { isEmojiOnly, loadHighlighter, renderMarkdown } from '../src/lib/chat/markdown'

describe('Markdown rendering', () => {
  it('keeps formatting and drops anything that could run', () => {
    const html = renderMarkdown(
      '**bold** <img src=x onerror=alert(1)> [x](javascript:alert(1)) <script>alert(1)</script>',
    )
    expect(html).toContain('<strong>bold</strong>')
    expect(html).not.toMatch(/<img[^>]*onerror/i)
    expect(html).not.toMatch(/<script/i)
    expect(html).not.toMatch(/href="javascript:/i)
  })

  it('shows code plain until the highlighter has loaded, then highlighted (nothing stale kept)', async () => {
    const text = 'plain first\n\n```ts\nconst a: number = 1 < 2 ? 3 : 4\n```'
    const shown = computed(() => renderMarkdown(text))
    const before = shown.value
    expect(before).toContain('const a: number = 1 &lt; 2 ? 3 : 4')
    expect(before).not.toContain('hljs-keyword')
    await loadHighlighter()
    const after = shown.value // a view showing it redraws by itself
    expect(after).toContain('hljs-keyword')
    expect(after).not.toMatch(/<script/i)
  })

  it('opens links outside the page and highlights code', async () => {
    await loadHighlighter()
    const html = renderMarkdown('see https://example.com\n\n```js\nconst a = 1\n```')
    expect(html).toMatch(/<a [^>]*href="https:\/\/example.com"[^>]*target="_blank"/)
    expect(html).toMatch(/rel="noopener noreferrer"/)
    expect(html).toContain('hljs-keyword')
  })

  it('draws emoji with local Twemoji images, keeps the characters, and leaves code alone', () => {
    const html = renderMarkdown('ship it 🚀 `🚀`')
    expect(html).toContain(
      '<span class="emoji" data-emoji-image="1f680" style="background-image:url(/twemoji/1f680.svg)">🚀</span>',
    )
    expect(html.match(/data-emoji-image/g)).toHaveLength(1)
  })

  it('shows raw HTML as text, so no markup of the sender gets an inline style', () => {
    const html = renderMarkdown(
      '<span style="background-image:url(/twemoji/1f680.svg)">x</span> <b style="color:red">y</b> 🎉',
    )
    expect(html).toContain('&lt;b style="color:red"&gt;')
    expect(html.match(/<[a-z]+ [^>]*style=/g)).toEqual(['<span class="emoji" data-emoji-image="1f389" style='])
  })

  it('marks mentions', () => {
    expect(renderMarkdown('thanks @Bob!')).toContain('<span class="mention">@Bob</span>')
  })

  it('knows a message of emoji only', () => {
    expect(isEmojiOnly('🎉🎉')).toBe(true)
    expect(isEmojiOnly('🎉 ok')).toBe(false)
    expect(isEmojiOnly('42')).toBe(false)
  })
})
