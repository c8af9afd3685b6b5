// The record types and window operations the generator writes from the registry description.
import { describe, expect, it } from 'vitest'
import { parseDescription, renderModule } from '../scripts/gen-bindings.mjs'
import * as generated from '../src/host/generated/bindings'
import { installFakeHost } from './helpers'

const member = (key: string, type: unknown, optional = false, nullable = false) => ({ key, type, optional, nullable })

describe('record interfaces and typed results', () => {
  const src = renderModule(
    parseDescription({
      bindings: [
        { name: 'GetPage', params: ['text'], result: 'json', returns: { nullable: { record: 'Page' } } },
        { name: 'GetRows', params: [], result: 'json', returns: { array: { nullable: 'string' } } },
        { name: 'GetRaw', params: [], result: 'json', returns: 'raw' },
        { name: 'Old', params: [], result: 'json' },
      ],
      windowOps: [
        { name: 'window.SetSize', params: ['int', 'int'], result: 'void', returns: 'void' },
        { name: 'window.IsMaximised', params: [], result: 'bool', returns: 'boolean' },
        { name: 'dialog.Queue', params: ['text?'], result: 'void', returns: 'void' },
      ],
      records: {
        Page: [
          member('items', { array: { record: 'Item' } }, false, true),
          member('by_id', { map: { record: 'Item' } }),
          member('extra', 'raw', true),
          member('total', 'integer'),
        ],
        Item: [member('id', 'string'), member('note', 'string', true, true), member('meta', 'generic', false, true)],
      },
    }),
  )

  it('writes one interface per record with optional and nullable members', () => {
    expect(src).toContain(
      'export interface Item {\n  id: string\n  note?: string | null\n  meta: unknown\n}\n' +
        '\nexport interface Page {\n  items: Item[] | null\n  by_id: Record<string, Item>\n  extra?: unknown\n  total: number\n}',
    )
  })

  it('types each wrapper with its described result, the tag when there is none', () => {
    expect(src).toContain('export function GetPage(a0: string): Promise<Page | null> {')
    expect(src).toContain('export function GetRows(): Promise<(string | null)[]> {')
    expect(src).toContain('export function GetRaw(): Promise<unknown> {')
    expect(src).toContain('export function Old(): Promise<unknown> {')
  })

  it('groups the window operations by area under their own names', () => {
    expect(src).toContain(
      "export const dialogOps = {\n  Queue: (a0: string | null): Promise<void> => call('dialog.Queue', a0) as Promise<void>,\n} as const",
    )
    expect(src).toContain(
      "  IsMaximised: (): Promise<boolean> => call('window.IsMaximised') as Promise<boolean>,\n" +
        "  SetSize: (a0: number, a1: number): Promise<void> => call('window.SetSize', a0, a1) as Promise<void>,",
    )
  })
})

describe('parseDescription refuses records and operations it cannot trust', () => {
  const base = { bindings: [] as unknown[] }
  const cases: { doc: unknown; error: RegExp }[] = [
    { doc: { ...base, records: { A: [member('x', 'float')] } }, error: /record A\.x: unknown JSON type "float"/ },
    {
      doc: { ...base, records: { A: [member('x', { record: 'B' })] } },
      error: /record A\.x: record "B" is not described/,
    },
    {
      doc: { ...base, records: { A: [member('x', { array: 'string', map: 'string' })] } },
      error: /malformed JSON type/,
    },
    {
      doc: { ...base, records: { A: [member('x', 'string'), member('x', 'integer')] } },
      error: /member x is listed twice/,
    },
    { doc: { ...base, records: { A: [member('a-b', 'string')] } }, error: /record A: member 0 has no usable "key"/ },
    { doc: { ...base, records: { lower: [] } }, error: /"lower" is not an upper camel case name/ },
    {
      doc: { bindings: [{ name: 'A', params: [], result: 'json', returns: { record: 'Nope' } }] },
      error: /A: record "Nope" is not described/,
    },
    {
      doc: { ...base, windowOps: [{ name: 'shell.Show', params: [] }] },
      error: /window, clipboard or dialog operation/,
    },
    {
      doc: {
        ...base,
        windowOps: [
          { name: 'window.Show', params: [] },
          { name: 'window.Show', params: [] },
        ],
      },
      error: /window\.Show is listed twice/,
    },
  ]
  for (const c of cases) {
    it(String(c.error), () => expect(() => parseDescription(c.doc)).toThrow(c.error))
  }
})

describe('the generated window operations', () => {
  it('reach the shell under their full names with their arguments in order', async () => {
    const mod = generated as unknown as Record<
      string,
      Record<string, (...a: unknown[]) => Promise<unknown>> | undefined
    >
    if (!mod.windowOps) return // a description without window operations
    const host = installFakeHost({ 'window.SetSize': () => null, 'clipboard.GetText': () => 'copied' })
    await mod.windowOps.SetSize!(800, 600)
    await expect(mod.clipboardOps!.GetText!()).resolves.toBe('copied')
    expect(host.calls).toEqual([
      { name: 'window.SetSize', args: [800, 600] },
      { name: 'clipboard.GetText', args: [] },
    ])
  })
})
