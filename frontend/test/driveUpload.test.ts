import { describe, expect, it } from 'vitest'
import { base64Of, baseName, fileBase64, sizeText } from '../src/lib/drives/upload'

describe('drive uploads in the page', () => {
  it('encodes a file in slices exactly as one piece, reporting progress up to 1', async () => {
    const bytes = new Uint8Array(100_000 + 5)
    for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 131) & 255
    const seen: number[] = []
    const text = await fileBase64(new Blob([bytes]), (s) => seen.push(s), 3 * 1024)
    expect(text).toBe(Buffer.from(bytes).toString('base64'))
    expect(seen.at(-1)).toBe(1)
    expect([...seen].sort((a, b) => a - b)).toEqual(seen)
    expect(await fileBase64(new Blob([]))).toBe('')
    expect(base64Of(new Uint8Array([0xff, 0, 1]))).toBe('/wAB')
  })

  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1536, '1.5 KB'],
    [20 * 1024 * 1024, '20.0 MB'],
    [-1, ''],
  ])('size %d reads %s', (n, want) => expect(sizeText(n)).toBe(want))

  it.each([
    ['/home/a/report.pdf', 'report.pdf'],
    ['C:\\Users\\a\\x.txt', 'x.txt'],
    ['/tmp/dir/', 'dir'],
  ])('base name of %s', (p, want) => expect(baseName(p)).toBe(want))
})
