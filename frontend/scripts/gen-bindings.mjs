#!/usr/bin/env node
// Writes src/host/generated/bindings.ts from the host's own description of its binding
// registry (`zavik --describe-bindings`), so that the UI's wrappers always match the host
// it is built into. The input file is named by ZAVIK_BINDINGS_JSON.
import { readFileSync, writeFileSync, mkdirSync, existsSync } from 'node:fs'
import { dirname, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'

/** TypeScript type of each parameter tag the registry uses. */
export const PARAM_TYPES = {
  text: 'string',
  int: 'number',
  bool: 'boolean',
  double: 'number',
  json: 'unknown',
  'text[]': 'string[] | null',
  'text?': 'string | null',
  raw: 'unknown',
}

/** TypeScript type of the promised value for each result tag. */
export const RESULT_TYPES = {
  void: 'void',
  text: 'string',
  int: 'number',
  bool: 'boolean',
  double: 'number',
  json: 'unknown',
}

const IDENT = /^[A-Z][A-Za-z0-9_]*$/
const OP_NAME = /^(window|clipboard|dialog)\.[A-Z][A-Za-z0-9_]*$/
const KEY = /^[A-Za-z_$][A-Za-z0-9_$]*$/

/** TypeScript type of each scalar JSON type the registry describes. */
export const JSON_TYPES = {
  string: 'string',
  integer: 'number',
  number: 'number',
  boolean: 'boolean',
  raw: 'unknown',
  generic: 'unknown',
}

/**
 * TypeScript spelling of a described JSON type; throws when the type is malformed or names a
 * record the description does not list.
 * @param {unknown} t
 * @param {Set<string>} records
 * @param {string} where
 * @returns {string}
 */
export function tsType(t, records, where) {
  if (typeof t === 'string') {
    if (!Object.hasOwn(JSON_TYPES, t)) throw new Error(`${where}: unknown JSON type ${JSON.stringify(t)}`)
    return /** @type {any} */ (JSON_TYPES)[t]
  }
  const o = /** @type {any} */ (t)
  const keys = o && typeof o === 'object' && !Array.isArray(o) ? Object.keys(o) : []
  if (keys.length !== 1) throw new Error(`${where}: malformed JSON type ${JSON.stringify(t)}`)
  const [k] = keys
  if (k === 'record') {
    if (typeof o.record !== 'string' || !records.has(o.record)) {
      throw new Error(`${where}: record ${JSON.stringify(o.record)} is not described`)
    }
    return o.record
  }
  if (k === 'array') {
    const inner = tsType(o.array, records, where)
    return /[ |&]/.test(inner) ? `(${inner})[]` : `${inner}[]`
  }
  if (k === 'map') return `Record<string, ${tsType(o.map, records, where)}>`
  if (k === 'nullable') {
    const inner = tsType(o.nullable, records, where)
    return inner === 'unknown' ? inner : `${inner} | null`
  }
  throw new Error(`${where}: malformed JSON type ${JSON.stringify(t)}`)
}

/**
 * @typedef {{name: string, params: string[], result: string, returns?: unknown}} Entry
 * @typedef {{key: string, type: unknown, optional: boolean, nullable: boolean}} Member
 * @typedef {{bindings: Entry[], windowOps: Entry[], records: Record<string, Member[]>}} Registry
 */

/**
 * @param {any} b
 * @param {string} where
 * @param {RegExp} pattern
 * @param {Set<string>} seen
 * @returns {Entry}
 */
function parseEntry(b, where, pattern, seen) {
  if (!b || typeof b.name !== 'string' || !pattern.test(b.name)) {
    const what = pattern === IDENT ? 'an upper camel case identifier' : 'a window, clipboard or dialog operation'
    throw new Error(`${where}: "name" must be ${what}, got ${JSON.stringify(b?.name)}`)
  }
  if (seen.has(b.name)) throw new Error(`${where}: binding ${b.name} is listed twice`)
  seen.add(b.name)
  if (!Array.isArray(b.params)) throw new Error(`${b.name}: "params" must be an array of type tags`)
  b.params.forEach((/** @type {unknown} */ p, /** @type {number} */ j) => {
    if (typeof p !== 'string' || !Object.hasOwn(PARAM_TYPES, p)) {
      throw new Error(`${b.name}: parameter ${j} has unknown type tag ${JSON.stringify(p)}`)
    }
  })
  const result = b.result ?? 'void'
  if (typeof result !== 'string' || !Object.hasOwn(RESULT_TYPES, result)) {
    throw new Error(`${b.name}: unknown result tag ${JSON.stringify(result)}`)
  }
  /** @type {Entry} */
  const e = { name: b.name, params: [...b.params], result }
  if (b.returns !== undefined) e.returns = b.returns
  return e
}

const byName = (/** @type {{name: string}} */ a, /** @type {{name: string}} */ b) =>
  a.name < b.name ? -1 : a.name > b.name ? 1 : 0

/**
 * Checks the registry description: its bindings, the window operations and the records their
 * results use. Throws an Error whose message says what is wrong and where.
 * @param {unknown} doc
 * @returns {Registry}
 */
export function parseDescription(doc) {
  const d = /** @type {any} */ (doc)
  if (!d || typeof d !== 'object' || !Array.isArray(d.bindings)) {
    throw new Error('registry description must be an object with a "bindings" array')
  }
  const recordsIn = d.records ?? {}
  if (typeof recordsIn !== 'object' || Array.isArray(recordsIn)) throw new Error('"records" must be an object')
  const names = new Set(Object.keys(recordsIn))
  /** @type {Record<string, Member[]>} */
  const records = {}
  for (const name of [...names].sort()) {
    if (!IDENT.test(name)) throw new Error(`records: ${JSON.stringify(name)} is not an upper camel case name`)
    const members = recordsIn[name]
    if (!Array.isArray(members)) throw new Error(`record ${name}: members must be an array`)
    const keys = new Set()
    records[name] = members.map((/** @type {any} */ m, /** @type {number} */ i) => {
      if (!m || typeof m.key !== 'string' || !KEY.test(m.key)) {
        throw new Error(`record ${name}: member ${i} has no usable "key"`)
      }
      if (keys.has(m.key)) throw new Error(`record ${name}: member ${m.key} is listed twice`)
      keys.add(m.key)
      tsType(m.type, names, `record ${name}.${m.key}`)
      return { key: m.key, type: m.type, optional: m.optional === true, nullable: m.nullable === true }
    })
  }
  const seen = new Set()
  const bindings = d.bindings.map((/** @type {any} */ b, /** @type {number} */ i) =>
    parseEntry(b, `bindings[${i}]`, IDENT, seen),
  )
  const ops = d.windowOps ?? []
  if (!Array.isArray(ops)) throw new Error('"windowOps" must be an array')
  const windowOps = ops.map((/** @type {any} */ b, /** @type {number} */ i) =>
    parseEntry(b, `windowOps[${i}]`, OP_NAME, seen),
  )
  for (const e of [...bindings, ...windowOps])
    if (e.returns !== undefined && e.returns !== 'void') tsType(e.returns, names, e.name)
  bindings.sort(byName)
  windowOps.sort(byName)
  return { bindings, windowOps, records }
}

/**
 * Checks the registry description and returns its bindings sorted by name.
 * @param {unknown} doc
 * @returns {Entry[]}
 */
export function parseRegistry(doc) {
  return parseDescription(doc).bindings
}

/**
 * @param {Entry} e
 * @param {Set<string>} records
 */
function resultType(e, records) {
  if (e.returns === undefined || e.returns === 'void') return /** @type {any} */ (RESULT_TYPES)[e.result]
  return tsType(e.returns, records, e.name)
}

/**
 * Source text of the generated module: the record interfaces, one wrapper per binding and the
 * window, clipboard and dialog operations grouped by area.
 * @param {Entry[] | Registry} registry
 */
export function renderModule(registry) {
  const reg = Array.isArray(registry) ? { bindings: registry, windowOps: [], records: {} } : registry
  const { bindings, windowOps, records } = reg
  const names = new Set(Object.keys(records))
  const lines = [
    '// Generated by scripts/gen-bindings.mjs from the host binding registry. Do not edit.',
    "import { call } from '../bridge'",
    '',
  ]
  for (const [name, members] of Object.entries(records)) {
    lines.push(`export interface ${name} {`)
    for (const m of members) {
      let t = tsType(m.type, names, `record ${name}.${m.key}`)
      if (m.nullable && t !== 'unknown') t += ' | null'
      lines.push(`  ${m.key}${m.optional ? '?' : ''}: ${t}`)
    }
    lines.push('}', '')
  }
  lines.push(
    '/** Parameter type tags of every binding the host registers, by binding name. */',
    'export const bindingParams = {',
    ...bindings.map((b) => `  ${b.name}: ${JSON.stringify(b.params)},`),
    '} as const satisfies Record<string, readonly string[]>',
    '',
    'export type HostBindingName = keyof typeof bindingParams',
    '',
  )
  for (const b of bindings) {
    const params = b.params.map((tag, i) => `a${i}: ${/** @type {any} */ (PARAM_TYPES)[tag]}`).join(', ')
    const args = b.params.map((_, i) => `, a${i}`).join('')
    const res = resultType(b, names)
    lines.push(
      `export function ${b.name}(${params}): Promise<${res}> {`,
      `  return call('main.App.${b.name}'${args}) as Promise<${res}>`,
      '}',
      '',
    )
  }
  /** @type {Map<string, Entry[]>} */
  const areas = new Map()
  for (const op of windowOps) {
    const area = op.name.slice(0, op.name.indexOf('.'))
    areas.set(area, [...(areas.get(area) ?? []), op])
  }
  for (const [area, ops] of areas) {
    lines.push(`/** The ${area} operations every window shell answers. */`, `export const ${area}Ops = {`)
    for (const op of ops) {
      const params = op.params.map((tag, i) => `a${i}: ${/** @type {any} */ (PARAM_TYPES)[tag]}`).join(', ')
      const args = op.params.map((_, i) => `, a${i}`).join('')
      const res = resultType(op, names)
      lines.push(
        `  ${op.name.slice(area.length + 1)}: (${params}): Promise<${res}> => call('${op.name}'${args}) as Promise<${res}>,`,
      )
    }
    lines.push('} as const', '')
  }
  return lines.join('\n')
}

function main() {
  const here = dirname(fileURLToPath(import.meta.url))
  const src = process.env.ZAVIK_BINDINGS_JSON
  if (!src) {
    console.error(
      'gen-bindings: ZAVIK_BINDINGS_JSON is not set.\n' +
        '  Point it at the host registry description, e.g. <build>/bindings.json written by the C++ build\n' +
        '  (or `zavik --describe-bindings > bindings.json`); for UI work without a host use\n' +
        '  ZAVIK_BINDINGS_JSON=test/fixtures/bindings.sample.json',
    )
    process.exit(2)
  }
  const path = resolve(process.cwd(), src)
  if (!existsSync(path)) {
    console.error(`gen-bindings: ZAVIK_BINDINGS_JSON names ${path}, which does not exist`)
    process.exit(2)
  }
  let registry
  try {
    registry = parseDescription(JSON.parse(readFileSync(path, 'utf8')))
  } catch (e) {
    console.error(`gen-bindings: ${path}: ${/** @type {Error} */ (e).message}`)
    process.exit(2)
  }
  const out = process.env.ZAVIK_BINDINGS_OUT
    ? resolve(process.cwd(), process.env.ZAVIK_BINDINGS_OUT)
    : resolve(here, '../src/host/generated/bindings.ts')
  const text = renderModule(registry)
  mkdirSync(dirname(out), { recursive: true })
  if (!existsSync(out) || readFileSync(out, 'utf8') !== text) writeFileSync(out, text)
  console.log(
    `gen-bindings: ${registry.bindings.length} bindings, ${registry.windowOps.length} window operations and ` +
      `${Object.keys(registry.records).length} records from ${path}`,
  )
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) main()
