// One lint setup for the web code: frontend/ (Vue + TypeScript), devserver/ (TypeScript on Node) and
// tests/e2e/. Layout is Prettier's alone (.prettierrc.json); ESLint keeps to the recommended sets, and
// an error here is meant to be a real fault, not a matter of taste.
import js from '@eslint/js'
import prettier from 'eslint-config-prettier'
import { defineConfig, globalIgnores } from 'eslint/config'
import pluginVue from 'eslint-plugin-vue'
import globals from 'globals'
import tseslint from 'typescript-eslint'

export default defineConfig([
  globalIgnores([
    '**/node_modules/',
    'build*/',
    'frontend/dist/',
    'frontend/src/host/generated/',
    'frontend/public/',
    'devserver/.build/',
    'tests/e2e/artifacts/',
  ]),
  {
    files: ['**/*.{js,mjs,cjs,ts,mts,vue}'],
    extends: [js.configs.recommended],
  },
  tseslint.configs.recommended,
  pluginVue.configs['flat/essential'],
  {
    files: ['**/*.vue'],
    languageOptions: { parserOptions: { parser: tseslint.parser } },
    rules: {
      // TypeScript resolves names in components as it does in .ts files.
      'no-undef': 'off',
      // Component names are the app's own vocabulary ("Avatar", "Composer").
      'vue/multi-word-component-names': 'off',
    },
  },
  {
    files: ['frontend/src/**', 'frontend/test/**'],
    languageOptions: { globals: { ...globals.browser } },
  },
  {
    files: [
      'frontend/scripts/**',
      'frontend/test/**',
      'frontend/*.ts',
      'devserver/**',
      'tests/e2e/**',
      'bench/**',
      '*.js',
    ],
    languageOptions: { globals: { ...globals.node } },
  },
  {
    // These drive Chromium: the functions they hand to the page run there.
    files: ['frontend/scripts/**', 'tests/e2e/**', 'bench/**'],
    languageOptions: { globals: { ...globals.browser } },
  },
  {
    rules: {
      // Unused names are faults, except those marked as unused on purpose.
      '@typescript-eslint/no-unused-vars': [
        'error',
        { argsIgnorePattern: '^_', varsIgnorePattern: '^_', caughtErrors: 'none', ignoreRestSiblings: true },
      ],
      // Not faults: data from JSON and from the host is typed by hand where it matters.
      '@typescript-eslint/no-explicit-any': 'off',
      'no-empty': ['error', { allowEmptyCatch: true }],
      '@typescript-eslint/no-unused-expressions': ['error', { allowShortCircuit: true, allowTernary: true }],
      // Errors are texts for the user: a handler that replaces the message does so on purpose.
      'preserve-caught-error': 'off',
      // Sanitisers match control characters on purpose.
      'no-control-regex': 'off',
    },
  },
  prettier,
])
