import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'
import type { Plugin } from 'vite'
import { emojiAssets } from './scripts/emoji-assets.mjs'

// The entry page and its assets always come from the page's own origin; a "crossorigin"
// attribute would only make a custom-scheme origin insist on CORS headers for them.
function sameOriginAssets(): Plugin {
  return {
    name: 'zavik-same-origin-assets',
    enforce: 'post',
    transformIndexHtml: (html) => html.replace(/ crossorigin(="[^"]*")?/g, ''),
  }
}

// The built tree is served both from zavik://app/ and from http://127.0.0.1:PORT/, always at
// the root, so root-absolute asset paths work for both.
export default defineConfig({
  base: '/',
  plugins: [vue(), sameOriginAssets(), emojiAssets()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    sourcemap: false,
    target: 'es2022',
    reportCompressedSize: false,
  },
  server: { host: '127.0.0.1' },
  preview: { host: '127.0.0.1' },
  test: {
    environment: 'happy-dom',
    include: ['test/**/*.test.ts'],
    restoreMocks: true,
  },
})
