// Vite plugin for the emoji assets: the Twemoji images are served under /twemoji/ (copied into
// the build from the @twemoji/svg package, so the page never fetches them from elsewhere),
// and the picker's emoji list comes as a compact module built from unicode-emoji-json.
import { copyFileSync, createReadStream, existsSync, mkdirSync, readFileSync, readdirSync } from 'node:fs'
import { createRequire } from 'node:module'
import { dirname, join } from 'node:path'

const require = createRequire(import.meta.url)
const VIRTUAL = 'virtual:emoji-data'
const RESOLVED = '\0' + VIRTUAL
const NAMES = 'virtual:twemoji-names'
const RESOLVED_NAMES = '\0' + NAMES

function svgDir() {
  return dirname(require.resolve('@twemoji/svg/package.json'))
}

/** The hex name Twemoji gives an emoji (the same rule as twemojiName in src/lib/chat/emoji.ts). */
export function twemojiName(emoji) {
  const s = emoji.includes('\u200d') ? emoji : emoji.replace(/\ufe0f/g, '')
  return Array.from(s, (c) => c.codePointAt(0).toString(16)).join('-')
}

/** [[group name, [[emoji, name, skin tones 0|1], ...]], ...] with only emojis that have an image. */
export function compactEmojiData() {
  const groups = JSON.parse(readFileSync(require.resolve('unicode-emoji-json/data-by-group.json'), 'utf8'))
  const have = new Set(
    readdirSync(svgDir())
      .filter((f) => f.endsWith('.svg'))
      .map((f) => f.slice(0, -4)),
  )
  return groups.map((g) => [
    g.name,
    g.emojis.filter((e) => have.has(twemojiName(e.emoji))).map((e) => [e.emoji, e.name, e.skin_tone_support ? 1 : 0]),
  ])
}

export function emojiAssets() {
  let outDir = 'dist'
  return {
    name: 'zavik-emoji-assets',
    configResolved(cfg) {
      outDir = cfg.build.outDir
    },
    resolveId(id) {
      return id === VIRTUAL ? RESOLVED : id === NAMES ? RESOLVED_NAMES : null
    },
    load(id) {
      if (id === RESOLVED_NAMES) {
        const names = readdirSync(svgDir())
          .filter((f) => f.endsWith('.svg'))
          .map((f) => f.slice(0, -4))
        return `export default ${JSON.stringify(names.join(' '))}`
      }
      if (id !== RESOLVED) return null
      return `export default ${JSON.stringify(compactEmojiData())}`
    },
    configureServer(server) {
      server.middlewares.use((req, res, next) => serveSvg(req, res, next))
    },
    configurePreviewServer(server) {
      server.middlewares.use((req, res, next) => serveSvg(req, res, next))
    },
    writeBundle() {
      const from = svgDir()
      const to = join(outDir, 'twemoji')
      mkdirSync(to, { recursive: true })
      for (const f of readdirSync(from)) if (f.endsWith('.svg')) copyFileSync(join(from, f), join(to, f))
    },
  }
}

function serveSvg(req, res, next) {
  const m = /^\/twemoji\/([0-9a-f-]+\.svg)$/.exec((req.url ?? '').split('?')[0])
  if (!m) return next()
  const file = join(svgDir(), m[1])
  if (!existsSync(file)) return next()
  res.setHeader('Content-Type', 'image/svg+xml')
  res.setHeader('Cache-Control', 'public, max-age=86400')
  createReadStream(file).pipe(res)
}
