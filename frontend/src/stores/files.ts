// A channel's files and links, a page at a time, and the download of a file to a place the user picks.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { DownloadFileToDesktop, GetAPIBase, GetChannelFiles, GetChannelLinks } from '../host/bindings'
import type { File as FileRec } from '../host/bindings'
import { appendPage, hasMore, pageOf, PAGE_SIZE, typeArgument, type FileFilter } from '../lib/files/lists'
import { fileAddress } from '../lib/files/uploads'
import { errorText } from '../lib/errors'
import { useSessionStore } from './session'

export interface LinkEntry {
  url: string
  title?: string
  description?: string
  site_name?: string
  message_id?: string
  user_id?: string
  created?: string
}

interface List<T> {
  channelId: string
  items: T[]
  count: number
  loading: boolean
  error: string
}

const empty = <T>(): List<T> => ({ channelId: '', items: [], count: 0, loading: false, error: '' })

export const useFilesStore = defineStore('files', () => {
  const session = useSessionStore()
  const filter = ref<FileFilter>('all')
  const files = ref<List<FileRec>>(empty())
  const links = ref<List<LinkEntry>>(empty())
  const apiBase = ref('')
  /** File ids whose download is under way. */
  const downloading = ref<Record<string, boolean>>({})
  let seq = 0

  async function base(): Promise<string> {
    if (!apiBase.value) apiBase.value = String((await GetAPIBase().catch(() => '')) ?? '') || session.apiBase
    return apiBase.value
  }

  /** The address an image or link of a file can be loaded from. */
  function address(url: string): string {
    return fileAddress(url, apiBase.value || session.apiBase)
  }

  async function loadFiles(channelId: string, more = false): Promise<void> {
    const mine = ++seq
    const shown = more && files.value.channelId === channelId ? files.value.items : []
    files.value = { ...files.value, channelId, items: shown, loading: true, error: '' }
    await base()
    try {
      const page = pageOf<FileRec>(
        await GetChannelFiles(session.accessToken(), channelId, typeArgument(filter.value), PAGE_SIZE, shown.length),
      )
      if (mine !== seq) return
      files.value = {
        channelId,
        items: appendPage(shown, page.items, (f) => f.id),
        count: page.count,
        loading: false,
        error: '',
      }
    } catch (e) {
      if (mine === seq)
        files.value = { ...files.value, loading: false, error: errorText(e, 'Could not load the files') }
    }
  }

  async function loadLinks(channelId: string, more = false): Promise<void> {
    const shown = more && links.value.channelId === channelId ? links.value.items : []
    links.value = { ...links.value, channelId, items: shown, loading: true, error: '' }
    try {
      const page = pageOf<LinkEntry>(await GetChannelLinks(session.accessToken(), channelId, PAGE_SIZE, shown.length))
      links.value = {
        channelId,
        items: appendPage(shown, page.items, (l) => `${l.message_id ?? ''} ${l.url}`),
        count: page.count,
        loading: false,
        error: '',
      }
    } catch (e) {
      links.value = { ...links.value, loading: false, error: errorText(e, 'Could not load the links') }
    }
  }

  function setFilter(f: FileFilter, channelId: string): Promise<void> {
    filter.value = f
    return loadFiles(channelId)
  }

  /** Asks where to save the file and saves it there; a cancelled dialog is no error. */
  async function download(f: Pick<FileRec, 'id' | 'file_name'>): Promise<void> {
    downloading.value = { ...downloading.value, [f.id]: true }
    try {
      await DownloadFileToDesktop(session.accessToken(), f.id, f.file_name)
    } finally {
      const { [f.id]: _, ...rest } = downloading.value
      downloading.value = rest
    }
  }

  const moreFiles = () => hasMore(files.value.items.length, files.value.count)
  const moreLinks = () => hasMore(links.value.items.length, links.value.count)

  return {
    filter,
    files,
    links,
    downloading,
    address,
    base,
    loadFiles,
    loadLinks,
    setFilter,
    download,
    moreFiles,
    moreLinks,
  }
})
