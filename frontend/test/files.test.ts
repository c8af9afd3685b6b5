import { describe, expect, it } from 'vitest'
import {
  fileAddress,
  formatSize,
  newItems,
  nextToStart,
  progressOf,
  toBase64,
  transition,
  type UploadEvent,
  type UploadItem,
  type UploadState,
} from '../src/lib/files/uploads'
import { appendPage, isVersionConflict, pageOf, typeArgument } from '../src/lib/files/lists'

const item = (state: UploadState, size = 10): UploadItem => ({
  key: 'k',
  name: 'a',
  size,
  state,
  error: '',
  attempts: 0,
})

describe('upload states', () => {
  it('moves only along the allowed transitions', () => {
    const fail: UploadEvent = { type: 'failure', error: 'upload failed with status 500' }
    const table: [UploadState, UploadEvent, UploadState][] = [
      ['queued', { type: 'start' }, 'uploading'],
      ['queued', { type: 'cancel' }, 'cancelled'],
      ['queued', { type: 'success' }, 'queued'],
      ['uploading', { type: 'success' }, 'done'],
      ['uploading', fail, 'failed'],
      ['uploading', { type: 'cancel' }, 'uploading'],
      ['failed', { type: 'retry' }, 'queued'],
      ['failed', { type: 'cancel' }, 'cancelled'],
      ['failed', { type: 'start' }, 'failed'],
      ['done', { type: 'retry' }, 'done'],
      ['done', { type: 'cancel' }, 'done'],
      ['cancelled', { type: 'retry' }, 'cancelled'],
    ]
    for (const [from, ev, to] of table) expect(transition(item(from), ev).state, `${from} + ${ev.type}`).toBe(to)
  })

  it('keeps the error of a failure until the retry, and counts attempts', () => {
    let i = transition(item('queued'), { type: 'start' })
    i = transition(i, { type: 'failure', error: 'boom' })
    expect(i.error).toBe('boom')
    expect(transition(item('uploading'), { type: 'failure', error: '' }).error).toBe('Upload failed')
    i = transition(i, { type: 'retry' })
    expect(i.error).toBe('')
    i = transition(i, { type: 'start' })
    expect(i.attempts).toBe(2)
  })

  it('starts one file at a time, in order', () => {
    const items = newItems(
      [
        { name: 'a', size: 1 },
        { name: 'b', size: 2 },
      ],
      'm1',
    )
    expect(nextToStart(items)?.name).toBe('a')
    const running = [transition(items[0]!, { type: 'start' }), items[1]!]
    expect(nextToStart(running)).toBeNull()
    expect(nextToStart([transition(running[0]!, { type: 'success' }), items[1]!])?.name).toBe('b')
    expect(nextToStart([item('done'), item('failed'), item('cancelled')])).toBeNull()
  })

  it('reports progress by bytes, leaving cancelled files out', () => {
    expect(progressOf([item('done', 30), item('uploading', 70)])).toMatchObject({
      doneBytes: 30,
      totalBytes: 100,
      fraction: 0.3,
      active: true,
      expected: 2,
    })
    expect(progressOf([item('done', 30), item('cancelled', 70)])).toMatchObject({ fraction: 1, active: false })
    expect(progressOf([item('failed', 5), item('done', 5)])).toMatchObject({ failed: 1, expected: 1, active: false })
    expect(progressOf([item('done', 0)]).fraction).toBe(1)
    expect(progressOf([]).fraction).toBe(1)
  })
})

describe('file helpers', () => {
  it('encodes base64 like the host decodes it, also past the slice size', () => {
    const bytes = new Uint8Array(0x8000 * 2 + 3).map((_, i) => (i * 7) & 0xff)
    const b64 = toBase64(bytes.buffer)
    expect(Buffer.from(b64, 'base64').equals(Buffer.from(bytes))).toBe(true)
    expect(toBase64(new Uint8Array([0xff, 0xfe]).buffer)).toBe('//4=')
    expect(toBase64(new ArrayBuffer(0))).toBe('')
  })

  it('formats sizes and resolves the platform’s own paths', () => {
    expect([0, 1023, 1024, 1536, 10 * 1024 * 1024, 3 * 1024 ** 3].map(formatSize)).toEqual([
      '0 B',
      '1023 B',
      '1.0 KB',
      '1.5 KB',
      '10 MB',
      '3.0 GB',
    ])
    expect(fileAddress('/uploads/x/a.png', 'http://127.0.0.1:9000/api/v1')).toBe(
      'http://127.0.0.1:9000/uploads/x/a.png',
    )
    expect(fileAddress('https://cdn.example/a.png', 'http://127.0.0.1:9000/api/v1')).toBe('https://cdn.example/a.png')
    expect(fileAddress('/uploads/a', 'not a url')).toBe('/uploads/a')
  })

  it('reads list pages and merges further pages', () => {
    expect(pageOf({ results: [{ id: 'f1' }], count: 7 })).toEqual({ items: [{ id: 'f1' }], count: 7 })
    expect(pageOf({ success: false, error: { message: 'token expired' } })).toEqual({ items: [], count: 0 })
    expect(pageOf(null)).toEqual({ items: [], count: 0 })
    const key = (x: { id: string }) => x.id
    expect(appendPage([{ id: 'a' }, { id: 'b' }], [{ id: 'b' }, { id: 'c' }], key).map(key)).toEqual(['a', 'b', 'c'])
    expect(['all', 'image', 'video'].map((f) => typeArgument(f as 'all'))).toEqual(['', 'image', 'video'])
    expect(isVersionConflict('Version conflict: the resource is at version 4')).toBe(true)
    expect(isVersionConflict('edit conflict')).toBe(true)
    expect(isVersionConflict('channel not found')).toBe(false)
  })
})
