// `npm start`: bundles src/ with esbuild (a few tens of milliseconds) and runs the result, which
// starts much faster than loading the TypeScript through a loader. Each process gets its own file,
// so servers started side by side never read each other's half-written bundle.
import { buildSync } from 'esbuild'
import { rmSync } from 'node:fs'
import { fileURLToPath, pathToFileURL } from 'node:url'

const dir = fileURLToPath(new URL('.', import.meta.url))
const out = `${dir}.build/main-${process.pid}.mjs`
buildSync({
  entryPoints: [`${dir}src/main.ts`],
  outfile: out,
  bundle: true,
  platform: 'node',
  format: 'esm',
  target: 'node20',
  packages: 'external',
  sourcemap: 'inline',
  logLevel: 'warning',
})
process.on('exit', () => rmSync(out, { force: true }))
process.setSourceMapsEnabled(true)
await import(pathToFileURL(out).href)
rmSync(out, { force: true })
