// @vitest-environment jsdom
import { describe, expect, it } from 'vitest'
import { mailDocument, mailPolicy, sanitizeMail } from '../src/lib/mail/html'
import { renderMarkdown } from '../src/lib/chat/markdown'

describe('HTML mail', () => {
  const dangerous: [string, string, RegExp][] = [
    ['script', '<p>hi</p><script>alert(1)</script>', /<script/i],
    ['event handler', '<img src="data:image/png;base64,AA" onerror="alert(1)">', /onerror/i],
    ['javascript link', '<a href="javascript:alert(1)">x</a>', /javascript:/i],
    ['form', '<form action="https://evil.test/"><input name="p"></form>', /<form|<input|evil/i],
    ['frame', '<iframe src="https://evil.test/"></iframe>', /<iframe/i],
    ['meta refresh', '<meta http-equiv="refresh" content="0;url=https://evil.test/">', /<meta|evil/i],
  ]
  it.each(dangerous)('drops %s', (_, html, bad) => {
    expect(sanitizeMail(html, true).html).not.toMatch(bad)
  })

  const remote: [string, string, RegExp, number][] = [
    ['image', '<img src="https://track.test/p.gif" alt="x">', /\ssrc="https/, 1],
    ['srcset', '<img srcset="https://cdn.test/a.png 2x">', /\ssrcset=/, 1],
    ['inline background', '<div style="background:url(https://t.test/bg.png)">x</div>', /url\(https/, 1],
    ['table background', '<table background="http://t.test/b.png"><tr><td>x</td></tr></table>', / background=/, 1],
    ['style sheet', '<style>p{background:url("https://t.test/s.png")}</style><p>x</p>', /url\("https/, 1],
  ]
  it.each(remote)('holds back a remote %s until allowed', (_, html, loads, n) => {
    const blocked = sanitizeMail(html)
    expect(blocked.blocked).toBe(n)
    expect(blocked.html).not.toMatch(loads)
    const allowed = sanitizeMail(html, true)
    expect(allowed.blocked).toBe(0)
    expect(allowed.html).toMatch(/t\.test|track\.test|cdn\.test/)
  })

  it('keeps inline data images and styling, opens links outside', () => {
    const c = sanitizeMail(
      '<p style="color:red"><img src="data:image/png;base64,AAAA"><a href="https://x.test/">l</a></p>',
    )
    expect(c.blocked).toBe(0)
    expect(c.html).toContain('src="data:image/png;base64,AAAA"')
    expect(c.html).toContain('style="color:red"')
    expect(c.html).toMatch(/target="_blank"/)
  })

  it('does not disturb the chat renderer, which shares the library', () => {
    sanitizeMail('<div style="color:red">x</div>')
    expect(renderMarkdown('**bold**')).toContain('<strong>bold</strong>')
    expect(sanitizeMail('<div style="color:red">x</div>').html).toContain('color:red')
  })

  it('the frame policy allows remote images only when asked and never scripts', () => {
    expect(mailPolicy(false)).toMatch(/img-src data:;/)
    expect(mailPolicy(true)).toMatch(/img-src data: http: https:/)
    const doc = mailDocument(sanitizeMail('<p>x</p>'), false, true)
    expect(doc).toContain(`content="${mailPolicy(false)}"`)
    expect(doc).not.toMatch(/script-src/)
  })
})
