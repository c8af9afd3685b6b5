// The workspace's routines: the list, one routine's detail with its runs, creating, editing,
// deleting and firing one now.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import {
  createRoutineArgs,
  readRoutine,
  readRoutines,
  updateRoutineFields,
  type Routine,
  type RoutineForm,
} from '../lib/agents/records'
import { errorText } from '../lib/errors'
import { CreateRoutine, DeleteRoutine, FireRoutine, GetRoutineDetail, ListRoutines, UpdateRoutine } from './agents'
import { useChatStore } from './chat'
import { useSessionStore } from './session'

export const useRoutinesStore = defineStore('routines', () => {
  const session = useSessionStore()
  const chat = useChatStore()
  const token = () => session.accessToken()

  const routines = ref<Routine[]>([])
  const loading = ref(false)
  const error = ref('')
  /** The routine whose detail and runs are open. */
  const detail = ref<Routine | null>(null)
  const firing = ref<Record<string, boolean>>({})

  async function load(): Promise<void> {
    const ws = chat.currentWorkspaceId
    if (!ws) return
    loading.value = true
    error.value = ''
    try {
      const list = readRoutines(await ListRoutines(token(), ws))
      if (chat.currentWorkspaceId === ws) routines.value = list
    } catch (e) {
      error.value = errorText(e, 'Could not load the routines')
    } finally {
      loading.value = false
    }
  }

  async function open(id: string): Promise<Routine | null> {
    const r = readRoutine(await GetRoutineDetail(token(), chat.currentWorkspaceId, id))
    detail.value = r
    if (r) routines.value = routines.value.map((x) => (x.id === r.id ? { ...x, ...r, runs: r.runs } : x))
    return r
  }

  function close(): void {
    detail.value = null
  }

  async function create(f: RoutineForm): Promise<Routine | null> {
    const r = readRoutine(await CreateRoutine(token(), chat.currentWorkspaceId, ...createRoutineArgs(f)))
    await load()
    return r
  }

  async function update(id: string, f: RoutineForm): Promise<void> {
    await UpdateRoutine(token(), chat.currentWorkspaceId, id, updateRoutineFields(f))
    await load()
    if (detail.value?.id === id) await open(id)
  }

  async function remove(id: string): Promise<void> {
    await DeleteRoutine(token(), chat.currentWorkspaceId, id)
    routines.value = routines.value.filter((r) => r.id !== id)
    if (detail.value?.id === id) detail.value = null
  }

  /** Runs the routine once, now; its run shows in the history once the platform lists it. */
  async function fire(id: string): Promise<unknown> {
    firing.value = { ...firing.value, [id]: true }
    try {
      const reply = await FireRoutine(token(), chat.currentWorkspaceId, id)
      if (detail.value?.id === id) await open(id)
      return reply
    } finally {
      const rest = { ...firing.value }
      delete rest[id]
      firing.value = rest
    }
  }

  function reset(): void {
    routines.value = []
    detail.value = null
    firing.value = {}
  }

  return { routines, loading, error, detail, firing, load, open, close, create, update, remove, fire, reset }
})
