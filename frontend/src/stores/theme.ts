// Colour theme of the page, kept under "dalvo_theme": dark, light, or the desktop's own scheme,
// followed live.
import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { on } from '../host/bridge'
import { KEYS, storage } from '../lib/storage'
import {
  THEME_CHOICES,
  effectiveScheme,
  lightMedia,
  parseChoice,
  schemeFromHostEvent,
  type Scheme,
  type ThemeChoice,
} from '../lib/theme/system'

export { THEME_CHOICES, type ThemeChoice }

export const useThemeStore = defineStore('theme', () => {
  const choice = ref<ThemeChoice>(parseChoice(storage.getItem(KEYS.theme)))
  const dialogOpen = ref(false)
  const media = lightMedia()
  const mediaLight = ref(media?.matches ?? false)
  const hostScheme = ref<Scheme | null>(null)
  media?.addEventListener?.('change', (e) => {
    mediaLight.value = e.matches
    apply()
  })
  on('theme:system', (data) => {
    const s = schemeFromHostEvent(data)
    if (!s) return
    hostScheme.value = s
    apply()
  })

  const effective = computed<Scheme>(() => effectiveScheme(choice.value, hostScheme.value, mediaLight.value))
  /** The desktop's scheme as far as the page knows it. */
  const system = computed<Scheme>(() => effectiveScheme('system', hostScheme.value, mediaLight.value))

  function apply(): void {
    document.documentElement.dataset.theme = effective.value
    document.documentElement.style.colorScheme = effective.value
  }

  function set(c: ThemeChoice): void {
    choice.value = c
    storage.setItem(KEYS.theme, c)
    apply()
  }

  return { choice, effective, system, dialogOpen, apply, set }
})
