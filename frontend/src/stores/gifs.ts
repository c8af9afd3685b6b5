// GIF search through the workspace's relay: one query at a time, pages appended, stale answers of an
// earlier query dropped.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { SearchGiphy } from '../host/bindings'
import { gifPage, type GifItem } from '../lib/gif/gifs'
import { errorText } from '../lib/errors'
import { useSessionStore } from './session'

export const GIF_PAGE = 24

export const useGifsStore = defineStore('gifs', () => {
  const items = ref<GifItem[]>([])
  const total = ref(0)
  const query = ref('')
  const loading = ref(false)
  const error = ref('')
  let seq = 0

  async function search(workspaceId: string, q: string, more = false): Promise<void> {
    const mine = ++seq
    const offset = more ? items.value.length : 0
    if (!more) query.value = q
    loading.value = true
    error.value = ''
    try {
      const session = useSessionStore()
      const reply = await SearchGiphy(session.accessToken() ?? '', workspaceId, q, GIF_PAGE, offset)
      if (mine !== seq) return
      const page = gifPage(reply)
      items.value = more ? [...items.value, ...page.items] : page.items
      total.value = page.total
    } catch (e) {
      if (mine !== seq) return
      error.value = errorText(e, 'GIF search failed')
      if (!more) items.value = []
    } finally {
      if (mine === seq) loading.value = false
    }
  }

  return { items, total, query, loading, error, search }
})
