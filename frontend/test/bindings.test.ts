import { describe, expect, it, vi } from 'vitest'
import * as B from '../src/host/bindings'
import { bindingParams } from '../src/host/generated/bindings'
import { installFakeHost } from './helpers'

// These tests are about the hand-written layer, so they run over the committed sample registry
// whatever host the generated module was built from.
vi.mock('../src/host/generated/bindings', async () => {
  const { readFileSync } = await import('node:fs')
  const { resolve } = await import('node:path')
  const { call } = await import('../src/host/bridge')
  const doc = JSON.parse(readFileSync(resolve(__dirname, 'fixtures/bindings.sample.json'), 'utf8')) as {
    bindings: { name: string; params: string[] }[]
  }
  return {
    bindingParams: Object.fromEntries(doc.bindings.map((b) => [b.name, b.params])),
    ...Object.fromEntries(doc.bindings.map((b) => [b.name, (...a: unknown[]) => call(`main.App.${b.name}`, ...a)])),
  }
})

type Fn = (...a: unknown[]) => Promise<unknown>
const fn = (name: string) => (B as unknown as Record<string, Fn>)[name]!

// Bindings whose object argument the host receives as JSON text: the board bodies and the
// task rewrite, the canvas bodies, the calendar events, and the message metadata.
const JSON_TEXT = [
  'CreateBoard',
  'UpdateBoard',
  'CreateBoardColumn',
  'UpdateBoardColumn',
  'ReorderBoardColumns',
  'CreateBoardTask',
  'UpdateBoardTask',
  'MoveBoardTask',
  'AddBoardMember',
  'ArchiveBoardTask',
  'CreateTaskComment',
  'AIImproveTask',
  'CreateCanvas',
  'UpdateCanvas',
  'CreateCanvasElement',
  'UpdateCanvasElement',
  'AddCanvasMember',
  'CreateCalendarEvent',
  'UpdateCalendarEvent',
  'SendMessage',
  'SendEncryptedDMMessage',
]
const arity = (name: string) => (bindingParams as Record<string, readonly string[]>)[name]!.length

describe('JSON text arguments', () => {
  for (const name of JSON_TEXT) {
    it(`${name} sends its object as JSON text in the last position`, async () => {
      const host = installFakeHost({ [`main.App.${name}`]: () => ({ ok: true }) })
      const n = arity(name)
      const lead = Array.from({ length: n - 1 }, (_, i) => `x${i}`)
      const obj = { title: 'Ship "it"', position: 2, labels: ['a'], nested: { ok: true } }
      await fn(name)(...lead, obj)
      expect(host.calls[0]!.args).toEqual([...lead, JSON.stringify(obj)])
    })
  }

  it('text already serialised is passed unchanged', async () => {
    const host = installFakeHost({ 'main.App.CreateBoard': () => null })
    await B.CreateBoard('tok', 'ws', '{"name":"A"}')
    expect(host.calls[0]!.args).toEqual(['tok', 'ws', '{"name":"A"}'])
  })

  it('message metadata is the empty text when there is none', async () => {
    const host = installFakeHost({ 'main.App.SendMessage': () => null, 'main.App.SendEncryptedDMMessage': () => null })
    await B.SendMessage('tok', 'ch', 'hello')
    await B.SendMessage('tok', 'ch', 'hello', null)
    await B.SendEncryptedDMMessage('tok', 'dm', 'c1ph3r', true, 3, '')
    expect(host.calls.map((c) => c.args)).toEqual([
      ['tok', 'ch', 'hello', ''],
      ['tok', 'ch', 'hello', ''],
      ['tok', 'dm', 'c1ph3r', true, 3, '', ''],
    ])
  })

  it('a missing event object is JSON null', async () => {
    const host = installFakeHost({ 'main.App.CreateCalendarEvent': () => null })
    await B.CreateCalendarEvent('tok', null)
    expect(host.calls[0]!.args).toEqual(['tok', 'null'])
  })

  it('other object arguments travel as JSON values', async () => {
    const host = installFakeHost({ 'main.App.UpdateWorkspace': () => null, 'main.App.UpdateRoutine': () => null })
    await fn('UpdateWorkspace')('tok', 'ws', { name: 'N' })
    await fn('UpdateRoutine')('tok', 'ws', 'r1', { enabled: false })
    expect(host.calls.map((c) => c.args)).toEqual([
      ['tok', 'ws', { name: 'N' }],
      ['tok', 'ws', 'r1', { enabled: false }],
    ])
  })
})

describe('bindings the host does not provide', () => {
  // The window shell rejects unknown names; the fake host does the same.
  it('native capture counts as unavailable', async () => {
    installFakeHost()
    await expect(B.nativeAudioAvailable()).resolves.toBe(false)
    installFakeHost({ 'main.App.IsNativeAudioCapturing': () => false })
    await expect(B.nativeAudioAvailable()).resolves.toBe(true)
  })

  it('bot conversations: an empty list and failures in the console only', async () => {
    installFakeHost()
    const err = vi.spyOn(console, 'error').mockImplementation(() => {})
    await expect(B.ListBotSessions('tok', 'ws', 'bot')).resolves.toEqual([])
    await expect(B.NewBotChat('tok', 'ws', 'bot')).resolves.toBeNull()
    await expect(B.ActivateBotSession('tok', 'ws', 'bot', 's')).resolves.toBeNull()
    await expect(B.DeleteBotSession('tok', 'ws', 'bot', 's')).resolves.toBeNull()
    expect(err).toHaveBeenCalledTimes(4)
    expect(String(err.mock.calls[1]![0])).toContain('NewBotChat')
  })

  const keyCases = [
    { name: 'SaveProviderKey', fallback: 'Failed to save API key' },
    { name: 'TestProviderKey', fallback: 'Test failed' },
    { name: 'DeleteProviderKey', fallback: 'Failed to remove API key' },
  ]
  for (const c of keyCases) {
    it(`${c.name}: the rejection's message, or "${c.fallback}"`, async () => {
      installFakeHost()
      await expect(fn(c.name)('tok', 'ws', 'openai')).rejects.toThrow(`unknown binding: main.App.${c.name}`)
      installFakeHost({ [`main.App.${c.name}`]: () => Promise.reject(new Error('')) })
      await expect(fn(c.name)('tok', 'ws', 'openai')).rejects.toThrow(new Error(c.fallback))
    })
  }

  it('GetInviteDetail: an expired invitation reads as such, others keep their message', async () => {
    installFakeHost({ 'main.App.GetInviteDetail': () => Promise.reject(new Error('invite expired')) })
    await expect(B.GetInviteDetail('code')).rejects.toThrow(new Error('This invite has expired.'))
    installFakeHost({ 'main.App.GetInviteDetail': () => Promise.reject(new Error('invite not found')) })
    await expect(B.GetInviteDetail('code')).rejects.toThrow(new Error('invite not found'))
  })
})
