// In-app toasts: at most three at once, each for five seconds.
import { defineStore } from 'pinia'
import { ref } from 'vue'

export const MAX_TOASTS = 3
export const TOAST_MS = 5000

export interface Toast {
  id: number
  title: string
  sender?: string
  body: string
  /** Channel to open when the toast is clicked. */
  channelId?: string
  isDM?: boolean
  kind: 'message' | 'notification' | 'error' | 'info'
}

export const useToastsStore = defineStore('toasts', () => {
  const toasts = ref<Toast[]>([])
  const timers = new Map<number, ReturnType<typeof setTimeout>>()
  const announced = new Set<string>()
  let seq = 0

  function dismiss(id: number): void {
    clearTimeout(timers.get(id))
    timers.delete(id)
    toasts.value = toasts.value.filter((t) => t.id !== id)
  }

  /**
   * Shows a toast; the oldest goes when a fourth comes. A toast about a message that already
   * had one (the chat and the user socket both announce some) is not shown again.
   */
  function show(t: Omit<Toast, 'id'>, messageId?: string): number | null {
    if (messageId) {
      if (announced.has(messageId)) return null
      announced.add(messageId)
      if (announced.size > 500) announced.delete(announced.values().next().value!)
    }
    const id = ++seq
    const next = [...toasts.value, { ...t, id }]
    while (next.length > MAX_TOASTS) {
      const gone = next.shift()!
      clearTimeout(timers.get(gone.id))
      timers.delete(gone.id)
    }
    toasts.value = next
    timers.set(
      id,
      setTimeout(() => dismiss(id), TOAST_MS),
    )
    return id
  }

  function error(text: string): void {
    show({ title: 'Something went wrong', body: text, kind: 'error' })
  }

  function clear(): void {
    for (const t of timers.values()) clearTimeout(t)
    timers.clear()
    toasts.value = []
  }

  return { toasts, show, error, dismiss, clear }
})
