import { describe, expect, it } from 'vitest'
import { linksInLine } from '../src/lib/agents/terminalLinks'

describe('links in terminal lines', () => {
  it.each([
    ['see http://127.0.0.1:8080/ now', [{ start: 5, end: 26, url: 'http://127.0.0.1:8080/' }]],
    ['https://a.example/x.', [{ start: 1, end: 19, url: 'https://a.example/x' }]],
    ['(https://a.example/wiki/X_(y))', [{ start: 2, end: 29, url: 'https://a.example/wiki/X_(y)' }]],
    [
      'two: http://a.example, http://b.example',
      [
        { start: 6, end: 21, url: 'http://a.example' },
        { start: 24, end: 39, url: 'http://b.example' },
      ],
    ],
    ['ftp://a.example javascript:alert(1) file:///etc', []],
    ['http:// alone', []],
  ])('%j', (line, links) => {
    expect(linksInLine(line)).toEqual(links)
  })
})
