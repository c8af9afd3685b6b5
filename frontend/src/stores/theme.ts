// Colour theme of the page, kept under "dalvo_theme".
import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { KEYS, storage } from '../lib/storage'

export type ThemeChoice = 'dark' | 'light' | 'system'
export const THEME_CHOICES: readonly ThemeChoice[] = ['dark', 'light', 'system']

function readChoice(): ThemeChoice {
  const v = storage.getItem(KEYS.theme)
  return v === 'light' || v === 'system' ? v : 'dark'
}

export const useThemeStore = defineStore('theme', () => {
  const choice = ref<ThemeChoice>(readChoice())
  const dialogOpen = ref(false)
  const media = typeof matchMedia === 'function' ? matchMedia('(prefers-color-scheme: light)') : null
  const systemLight = ref(media?.matches ?? false)
  media?.addEventListener?.('change', (e) => {
    systemLight.value = e.matches
    apply()
  })

  const effective = computed<'dark' | 'light'>(() =>
    choice.value === 'system' ? (systemLight.value ? 'light' : 'dark') : choice.value,
  )

  function apply(): void {
    document.documentElement.dataset.theme = effective.value
  }

  function set(c: ThemeChoice): void {
    choice.value = c
    storage.setItem(KEYS.theme, c)
    apply()
  }

  return { choice, effective, dialogOpen, apply, set }
})
