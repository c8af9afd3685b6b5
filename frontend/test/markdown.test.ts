// @vitest-environment jsdom
// DOMPurify needs a faithful DOM; the default test DOM lets markup through unsanitised.
import { describe, expect, it } from 'vitest'
import { isEmojiOnly, renderMarkdown } from '../src/lib/chat/markdown'

describe('Markdown rendering', () => {
  it('keeps formatting and drops anything that could run', () => {
    const html = renderMarkdown('**bold** <img src=x onerror=alert(1)> [x](javascript:alert(1)) <script>alert(1)</script>')
    expect(html).toContain('<strong>bold</strong>')
    expect(html).not.toMatch(/<img[^>]*onerror/i)
    expect(html).not.toMatch(/<script/i)
    expect(html).not.toMatch(/href="javascript:/i)
  })

  it('opens links outside the page and highlights code', () => {
    const html = renderMarkdown('see https://example.com\n\n```js\nconst a = 1\n```')
    expect(html).toMatch(/<a [^>]*href="https:\/\/example.com"[^>]*target="_blank"/)
    expect(html).toMatch(/rel="noopener noreferrer"/)
    expect(html).toContain('hljs-keyword')
  })

  it('turns emoji into local Twemoji images, but not inside code', () => {
    const html = renderMarkdown('ship it 🚀 `🚀`')
    expect(html).toContain('src="/twemoji/1f680.svg"')
    expect(html.match(/<img/g)).toHaveLength(1)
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
