// The workspace's drives and the open drive's files. Uploads run one after another with their
// progress shown: files read in the page go as content, files dropped on the desktop window arrive
// as paths ("drive:files-dropped") and the host reads them from disk.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { on } from '../host/bridge'
import * as host from '../host/bindings'
import { errorText } from '../lib/errors'
import { baseName, fileBase64 } from '../lib/drives/upload'
import { useChatStore } from './chat'
import { useSessionStore } from './session'

export interface Drive {
  id: string
  name: string
  description: string
  file_count: number
  total_size: number
  agents: { bot_app_id: string; name?: string; permission: string }[]
  created_by?: string
}

export interface DriveFile {
  id: string
  name: string
  size: number
  mime_type: string
  created: string
}

export interface UploadItem {
  key: number
  name: string
  size: number
  /** 0 to 1. */
  progress: number
  state: 'waiting' | 'reading' | 'sending' | 'done' | 'failed'
  error: string
}

type Obj = Record<string, unknown>
const isObj = (v: unknown): v is Obj => !!v && typeof v === 'object' && !Array.isArray(v)
const listOf = (v: unknown, key: string): unknown[] =>
  Array.isArray(v) ? v : isObj(v) && Array.isArray(v[key]) ? (v[key] as unknown[]) : []

function toDrive(v: Obj): Drive {
  return {
    id: String(v.id ?? ''),
    name: typeof v.name === 'string' ? v.name : '',
    description: typeof v.description === 'string' ? v.description : '',
    file_count: typeof v.file_count === 'number' ? v.file_count : 0,
    total_size: typeof v.total_size === 'number' ? v.total_size : 0,
    agents: listOf(v.agents, 'agents').filter(isObj) as unknown as Drive['agents'],
    created_by: typeof v.created_by === 'string' ? v.created_by : undefined,
  }
}

function toFile(v: Obj): DriveFile {
  return {
    id: String(v.id ?? ''),
    name: typeof v.name === 'string' ? v.name : typeof v.file_name === 'string' ? v.file_name : '',
    size: typeof v.size === 'number' ? v.size : 0,
    mime_type: typeof v.mime_type === 'string' ? v.mime_type : '',
    created: typeof v.created === 'string' ? v.created : '',
  }
}

export const useDrivesStore = defineStore('drives', () => {
  const session = useSessionStore()
  const chat = useChatStore()

  const drives = ref<Drive[]>([])
  const driveId = ref('')
  const files = ref<DriveFile[]>([])
  const uploads = ref<UploadItem[]>([])
  const error = ref('')
  const loading = ref(false)
  let seq = 0
  let queue: Promise<void> = Promise.resolve()

  const token = () => session.accessToken()
  const ws = () => chat.currentWorkspaceId
  const current = () => drives.value.find((d) => d.id === driveId.value) ?? null

  async function loadList(): Promise<void> {
    if (!ws()) return
    try {
      drives.value = listOf(await host.GetDrives(token(), ws()), 'drives')
        .filter(isObj)
        .map(toDrive)
      error.value = ''
    } catch (e) {
      error.value = errorText(e)
    }
  }

  async function createDrive(name: string, description: string): Promise<Drive | null> {
    try {
      const d = await host.CreateDrive(token(), ws(), name, description)
      await loadList()
      return isObj(d) ? toDrive(d) : null
    } catch (e) {
      error.value = errorText(e)
      return null
    }
  }

  /** There is no binding for this: the page asks the platform itself. */
  async function editDrive(id: string, name: string, description: string): Promise<boolean> {
    try {
      const res = await fetch(
        `${session.apiBase}/workspaces/${encodeURIComponent(ws())}/drives/${encodeURIComponent(id)}/`,
        {
          method: 'PUT',
          headers: { Authorization: `Bearer ${token()}`, 'Content-Type': 'application/json' },
          body: JSON.stringify({ name, description }),
        },
      )
      const env = (await res.json().catch(() => null)) as { error?: { message?: string } } | null
      if (!res.ok) throw new Error(env?.error?.message || `${res.status}`)
      await loadList()
      return true
    } catch (e) {
      error.value = errorText(e)
      return false
    }
  }

  async function deleteDrive(id: string): Promise<boolean> {
    try {
      await host.DeleteDrive(token(), ws(), id)
      if (driveId.value === id) {
        driveId.value = ''
        files.value = []
      }
      await loadList()
      return true
    } catch (e) {
      error.value = errorText(e)
      return false
    }
  }

  async function open(id: string): Promise<void> {
    driveId.value = id
    await loadFiles()
  }

  async function loadFiles(): Promise<void> {
    const id = driveId.value
    if (!id || !ws()) return
    loading.value = true
    try {
      const list = listOf(await host.GetDriveFiles(token(), ws(), id), 'files')
        .filter(isObj)
        .map(toFile)
      if (driveId.value === id) files.value = list
      error.value = ''
    } catch (e) {
      error.value = errorText(e)
    } finally {
      loading.value = false
    }
  }

  function track(name: string, size: number): UploadItem {
    uploads.value.push({ key: ++seq, name, size, progress: 0, state: 'waiting', error: '' })
    return uploads.value[uploads.value.length - 1]!
  }

  /** Runs uploads one after another, whoever queued them. */
  function enqueue(run: () => Promise<void>): Promise<void> {
    queue = queue.then(run, run)
    return queue
  }

  async function finish(item: UploadItem, send: () => Promise<unknown>): Promise<void> {
    try {
      await send()
      item.progress = 1
      item.state = 'done'
    } catch (e) {
      item.state = 'failed'
      item.error = errorText(e)
    }
  }

  /** Files read in the page (picker or a browser drop). */
  function uploadFiles(list: File[]): Promise<void> {
    const id = driveId.value
    const items = list.map((f) => ({ f, item: track(f.name, f.size) }))
    return enqueue(async () => {
      for (const { f, item } of items) {
        item.state = 'reading'
        let data = ''
        try {
          data = await fileBase64(f, (s) => (item.progress = s * 0.5))
        } catch (e) {
          item.state = 'failed'
          item.error = errorText(e)
          continue
        }
        item.state = 'sending'
        item.progress = 0.5
        await finish(item, () => host.UploadDriveFile(token(), ws(), id, f.name, data))
      }
      await afterUploads(id)
    })
  }

  /** Paths dropped on the desktop window: the host reads them. */
  function uploadPaths(paths: string[]): Promise<void> {
    const id = driveId.value
    const items = paths.map((p) => ({ p, item: track(baseName(p), 0) }))
    return enqueue(async () => {
      for (const { p, item } of items) {
        item.state = 'sending'
        item.progress = 0.5
        await finish(item, () => host.UploadDriveFileFromDisk(token(), ws(), id, p))
      }
      await afterUploads(id)
    })
  }

  async function afterUploads(id: string): Promise<void> {
    if (driveId.value === id) await loadFiles()
    await loadList()
  }

  function clearFinished(): void {
    uploads.value = uploads.value.filter((u) => u.state !== 'done' && u.state !== 'failed')
  }

  /** Listens for files dropped on the desktop window while a drive is open. */
  function listenForDrops(): () => void {
    return on('drive:files-dropped', (payload: unknown) => {
      const names = isObj(payload) && Array.isArray(payload.filenames) ? payload.filenames : []
      const paths = names.filter((n): n is string => typeof n === 'string' && n !== '')
      if (!paths.length) return
      if (!driveId.value) {
        error.value = 'Open a drive to upload the dropped files.'
        return
      }
      void uploadPaths(paths)
    })
  }

  async function download(f: DriveFile): Promise<void> {
    try {
      const url = `${session.apiBase}/workspaces/${encodeURIComponent(ws())}/drives/${encodeURIComponent(driveId.value)}/files/${encodeURIComponent(f.id)}/download`
      const res = await fetch(url, { headers: { Authorization: `Bearer ${token()}` } })
      if (!res.ok) throw new Error(`download failed with status ${res.status}`)
      const blob = await res.blob()
      const a = document.createElement('a')
      a.href = URL.createObjectURL(blob)
      a.download = f.name || 'download'
      document.body.appendChild(a)
      a.click()
      a.remove()
      setTimeout(() => URL.revokeObjectURL(a.href), 60_000)
    } catch (e) {
      error.value = errorText(e)
    }
  }

  async function deleteFile(f: DriveFile): Promise<void> {
    try {
      await host.DeleteDriveFile(token(), ws(), driveId.value, f.id)
      files.value = files.value.filter((x) => x.id !== f.id)
      await loadList()
    } catch (e) {
      error.value = errorText(e)
    }
  }

  async function grant(botAppId: string, permission: string): Promise<void> {
    try {
      await host.GrantDriveAccess(token(), ws(), driveId.value, botAppId, permission)
      await loadList()
    } catch (e) {
      error.value = errorText(e)
    }
  }

  async function revoke(botAppId: string): Promise<void> {
    try {
      await host.RevokeDriveAccess(token(), ws(), driveId.value, botAppId)
      await loadList()
    } catch (e) {
      error.value = errorText(e)
    }
  }

  return {
    drives,
    driveId,
    files,
    uploads,
    error,
    loading,
    current,
    loadList,
    createDrive,
    editDrive,
    deleteDrive,
    open,
    loadFiles,
    uploadFiles,
    uploadPaths,
    clearFinished,
    listenForDrops,
    download,
    deleteFile,
    grant,
    revoke,
  }
})
