import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'

// The built tree is served both from zavik://app/ and from http://127.0.0.1:PORT/, always at
// the root, so root-absolute asset paths work for both.
export default defineConfig({
  base: '/',
  plugins: [vue()],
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
