// The wrappers are generated from the host's own registry description; these tests check the
// generator and that the module it wrote matches the registry named by ZAVIK_BINDINGS_JSON.
import { afterEach, describe, expect, it } from 'vitest'
import { spawnSync } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { parseRegistry, renderModule } from '../scripts/gen-bindings.mjs'
import * as generated from '../src/host/generated/bindings'
import { installFakeHost } from './helpers'

const ROOT = resolve(__dirname, '..')

describe('renderModule', () => {
  it('writes one typed wrapper per binding that calls "main.App.<Name>" with every argument', () => {
    const src = renderModule(
      parseRegistry({
        bindings: [
          {
            name: 'Every',
            params: ['text', 'int', 'bool', 'double', 'json', 'text[]', 'text?', 'raw'],
            result: 'json',
          },
          { name: 'Nothing', params: [], result: 'void' },
          { name: 'Flag', params: ['bool'], result: 'bool' },
        ],
      }),
    )
    expect(src).toContain(
      'export function Every(a0: string, a1: number, a2: boolean, a3: number, a4: unknown, a5: string[] | null, a6: string | null, a7: unknown): Promise<unknown> {\n' +
        "  return call('main.App.Every', a0, a1, a2, a3, a4, a5, a6, a7) as Promise<unknown>\n}",
    )
    expect(src).toContain(
      "export function Nothing(): Promise<void> {\n  return call('main.App.Nothing') as Promise<void>\n}",
    )
    expect(src).toContain('export function Flag(a0: boolean): Promise<boolean>')
    expect(src).toContain('  Every: ["text","int","bool","double","json","text[]","text?","raw"],')
  })

  it('orders bindings by name so the output does not depend on registration order', () => {
    const a = renderModule(
      parseRegistry({
        bindings: [
          { name: 'B', params: [] },
          { name: 'A', params: [] },
        ],
      }),
    )
    const b = renderModule(
      parseRegistry({
        bindings: [
          { name: 'A', params: [] },
          { name: 'B', params: [] },
        ],
      }),
    )
    expect(a).toBe(b)
  })
})

describe('parseRegistry refuses a description it cannot trust', () => {
  const cases: { doc: unknown; error: RegExp }[] = [
    { doc: [], error: /"bindings" array/ },
    { doc: { bindings: [{ name: 'lowerCase', params: [] }] }, error: /upper camel case/ },
    { doc: { bindings: [{ name: 'Bad-Name', params: [] }] }, error: /upper camel case/ },
    {
      doc: {
        bindings: [
          { name: 'A', params: [] },
          { name: 'A', params: [] },
        ],
      },
      error: /A is listed twice/,
    },
    {
      doc: { bindings: [{ name: 'A', params: ['text', 'float'] }] },
      error: /A: parameter 1 has unknown type tag "float"/,
    },
    { doc: { bindings: [{ name: 'A' }] }, error: /A: "params" must be an array/ },
    { doc: { bindings: [{ name: 'A', params: [], result: 'record' }] }, error: /A: unknown result tag "record"/ },
  ]
  for (const c of cases) {
    it(String(c.error), () => expect(() => parseRegistry(c.doc)).toThrow(c.error))
  }
})

// Each case starts node; on a busy machine that alone can take seconds.
describe('the gen script', { timeout: 30000 }, () => {
  let dir = ''
  afterEach(() => dir && rmSync(dir, { recursive: true, force: true }))

  function run(env: Record<string, string | undefined>) {
    const e = { ...process.env, ...env }
    for (const [k, v] of Object.entries(env)) if (v === undefined) delete e[k]
    return spawnSync(process.execPath, ['scripts/gen-bindings.mjs'], { cwd: ROOT, env: e, encoding: 'utf8' })
  }

  it('fails with a clear message when ZAVIK_BINDINGS_JSON is not set', () => {
    const r = run({ ZAVIK_BINDINGS_JSON: undefined })
    expect(r.status).toBe(2)
    expect(r.stderr).toContain('ZAVIK_BINDINGS_JSON is not set')
  })

  it('fails when the file is missing or malformed, naming it', () => {
    dir = mkdtempSync(join(tmpdir(), 'zavik-gen-'))
    const missing = run({ ZAVIK_BINDINGS_JSON: join(dir, 'nope.json') })
    expect(missing.status).toBe(2)
    expect(missing.stderr).toContain('nope.json, which does not exist')
    writeFileSync(join(dir, 'bad.json'), '{"bindings":[{"name":"X","params":["blob"]}]}')
    const bad = run({ ZAVIK_BINDINGS_JSON: join(dir, 'bad.json'), ZAVIK_BINDINGS_OUT: join(dir, 'out.ts') })
    expect(bad.status).toBe(2)
    expect(bad.stderr).toContain('X: parameter 0 has unknown type tag "blob"')
  })

  it('writes the module for a valid description', () => {
    dir = mkdtempSync(join(tmpdir(), 'zavik-gen-'))
    writeFileSync(join(dir, 'b.json'), '{"bindings":[{"name":"GetAPIBase","params":[],"result":"text"}]}')
    const r = run({ ZAVIK_BINDINGS_JSON: join(dir, 'b.json'), ZAVIK_BINDINGS_OUT: join(dir, 'out.ts') })
    expect(r.status).toBe(0)
    expect(readFileSync(join(dir, 'out.ts'), 'utf8')).toContain('export function GetAPIBase(): Promise<string>')
  })
})

describe('the generated module matches the registry it was built from', () => {
  const path = process.env.ZAVIK_BINDINGS_JSON
  const registry = path ? parseRegistry(JSON.parse(readFileSync(resolve(ROOT, path), 'utf8'))) : []
  const mod = generated as unknown as Record<string, unknown>

  it('has a wrapper with the right arity for every registered binding, and nothing else', () => {
    expect(path, 'ZAVIK_BINDINGS_JSON must be set').toBeTruthy()
    for (const b of registry) {
      expect(typeof mod[b.name], b.name).toBe('function')
      expect((mod[b.name] as (...a: unknown[]) => unknown).length, b.name).toBe(b.params.length)
    }
    const fns = Object.keys(mod).filter((k) => typeof mod[k] === 'function')
    expect(fns.sort()).toEqual(registry.map((b) => b.name).sort())
  })

  it('a wrapper reaches the host under "main.App.<Name>" with its arguments in order', async () => {
    const host = installFakeHost({ 'main.App.GetMessages': () => ({ messages: [] }) })
    const GetMessages = mod.GetMessages as ((...a: unknown[]) => Promise<unknown>) | undefined
    if (!GetMessages) return // a host without this binding
    await expect(GetMessages('tok', 'chan', 50, 10)).resolves.toEqual({ messages: [] })
    expect(host.calls).toEqual([{ name: 'main.App.GetMessages', args: ['tok', 'chan', 50, 10] }])
  })
})
