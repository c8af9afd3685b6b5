#!/usr/bin/env node
// What the page loads at start: builds the UI into a scratch folder and prints the entry chunk and
// the chunks it imports statically (what every start loads), then the same for the signed-in shell
// (the entry plus the home view's chunk and its static imports), raw and gzip, with the biggest
// modules of each chunk. Run from frontend/ after `npm run gen`:
//
//   node scripts/bundle-report.mjs [--top=8] [--json=PATH]
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, relative } from 'node:path'
import { gzipSync } from 'node:zlib'
import { build } from 'vite'

const args = Object.fromEntries(process.argv.slice(2).map((a) => a.replace(/^--/, '').split(/=(.*)/s).slice(0, 2)))
const TOP = Number(args.top ?? 8)
const out = mkdtempSync(join(tmpdir(), 'zavik-bundle-'))
let bundle = {}

try {
  await build({
    mode: 'production',
    logLevel: 'warn',
    build: { outDir: out, emptyOutDir: true },
    plugins: [{ name: 'zavik-bundle-report', generateBundle: (_, b) => void (bundle = b) }],
  })
} finally {
  rmSync(out, { recursive: true, force: true })
}

const chunks = Object.values(bundle).filter((c) => c.type === 'chunk')
const byFile = new Map(chunks.map((c) => [c.fileName, c]))
const entry = chunks.find((c) => c.isEntry)
const home = chunks.find((c) => c.facadeModuleId?.endsWith('/views/HomeView.vue'))

/** The chunk and everything it imports statically. */
function closure(roots) {
  const seen = new Set()
  const unvisited = [...roots]
  while (unvisited.length) {
    const c = unvisited.pop()
    if (!c || seen.has(c.fileName)) continue
    seen.add(c.fileName)
    for (const f of c.imports) unvisited.push(byFile.get(f))
  }
  return [...seen].map((f) => byFile.get(f))
}

const size = (c) => ({ raw: Buffer.byteLength(c.code), gzip: gzipSync(c.code).length })
const kb = (n) => (n / 1024).toFixed(1).padStart(7)

function report(title, set) {
  let raw = 0
  let gzip = 0
  console.log(`\n${title}`)
  for (const c of set.sort((a, b) => b.code.length - a.code.length)) {
    const s = size(c)
    raw += s.raw
    gzip += s.gzip
    console.log(`  ${kb(s.raw)} KB ${kb(s.gzip)} KB gz  ${c.fileName}`)
    const mods = Object.entries(c.modules)
      .map(([id, m]) => [relative(process.cwd(), id.replace(/^\0/, '')), m.renderedLength])
      .sort((a, b) => b[1] - a[1])
      .slice(0, TOP)
    for (const [id, n] of mods) console.log(`            ${kb(n)} KB  ${id}`)
  }
  console.log(`  ${kb(raw)} KB ${kb(gzip)} KB gz  total`)
  return { raw, gzip, chunks: set.map((c) => c.fileName) }
}

const result = {
  entry: report('Entry (every start):', closure([entry])),
  shell: report('Signed-in shell (entry + home view):', closure([entry, home])),
}
if (args.json) writeFileSync(args.json, JSON.stringify(result, null, 1))
