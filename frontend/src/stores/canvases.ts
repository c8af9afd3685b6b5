// The canvas list of the current workspace and the open canvas. Changes show at once and go to the
// platform; one it refuses is rolled back with a message. Other viewers' changes arrive as canvas.*
// events on the chat socket and wait while the element they touch is being dragged here.
import { defineStore } from 'pinia'
import { computed, ref, shallowRef } from 'vue'
import * as host from '../host/bindings'
import { errorText } from '../lib/errors'
import { CanvasDoc, type Change } from '../lib/canvas/doc'
import { newElementBody, toElement, type CanvasElement, type ElementFields, type Tool } from '../lib/canvas/model'
import type { RealtimeEvent } from '../realtime'
import { useChatStore } from './chat'
import { useLiveStore } from './live'
import { useSessionStore } from './session'

export interface CanvasSummary {
  id: string
  name: string
  description: string
  visibility: string
  element_count: number
  member_count: number
  my_role?: string
  [k: string]: unknown
}

export interface CanvasMember {
  user_id: string
  display_name?: string
  email?: string
  role: string
}

type Obj = Record<string, unknown>
const isObj = (v: unknown): v is Obj => !!v && typeof v === 'object' && !Array.isArray(v)
function listOf(v: unknown, key: string): unknown[] {
  if (Array.isArray(v)) return v
  if (isObj(v) && Array.isArray(v[key])) return v[key] as unknown[]
  return []
}
function summary(v: Obj): CanvasSummary {
  return {
    ...v,
    id: String(v.id ?? ''),
    name: typeof v.name === 'string' ? v.name : '',
    description: typeof v.description === 'string' ? v.description : '',
    visibility: typeof v.visibility === 'string' && v.visibility ? v.visibility : 'workspace',
    element_count: typeof v.element_count === 'number' ? v.element_count : 0,
    member_count: typeof v.member_count === 'number' ? v.member_count : 0,
  }
}

const CANVAS_EVENTS = [
  'canvas.element_created',
  'canvas.element_updated',
  'canvas.element_deleted',
  'canvas.updated',
  'canvas.deleted',
  'canvas.member_added',
  'canvas.member_removed',
]

export const useCanvasesStore = defineStore('canvases', () => {
  const session = useSessionStore()
  const chat = useChatStore()
  const live = useLiveStore()

  const canvases = ref<CanvasSummary[]>([])
  const listError = ref('')
  const canvasId = ref('')
  const meta = ref<CanvasSummary | null>(null)
  const members = ref<CanvasMember[]>([])
  const doc = new CanvasDoc()
  // Creates of ours awaiting their reply, and the live creations held back meanwhile.
  let creating = 0
  let heldCreates: { canvas: string; el: CanvasElement }[] = []
  /** Bumped on every change of the document, so views recompute. */
  const elements = shallowRef<CanvasElement[]>([])
  const canUndo = ref(false)
  const canRedo = ref(false)
  const loading = ref(false)
  const error = ref('')
  const notice = ref('')

  const canEdit = computed(() => String(meta.value?.my_role ?? 'editor') !== 'viewer')
  const token = () => session.accessToken()
  const ws = () => chat.currentWorkspaceId
  const offs: (() => void)[] = []
  let followed = ''

  function refresh(): void {
    elements.value = doc.list()
    canUndo.value = doc.canUndo
    canRedo.value = doc.canRedo
  }

  /** The list's element count; the open canvas is counted as it stands now. */
  function elementCount(c: CanvasSummary): number {
    return c.id === canvasId.value && meta.value?.id === c.id && !loading.value
      ? elements.value.length
      : c.element_count
  }

  function refuse(what: string, e: unknown): void {
    notice.value = `${what}: ${errorText(e)}. The change was undone.`
  }

  // ---- list ------------------------------------------------------------------------------

  async function loadList(): Promise<void> {
    if (!ws()) return
    listError.value = ''
    try {
      canvases.value = listOf(await host.GetCanvases(token(), ws()), 'canvases')
        .filter(isObj)
        .map(summary)
    } catch (e) {
      listError.value = errorText(e)
    }
  }

  async function createCanvas(name: string, description = ''): Promise<CanvasSummary | null> {
    try {
      const c = await host.CreateCanvas(token(), ws(), { name, description })
      await loadList()
      return isObj(c) ? summary(c) : null
    } catch (e) {
      listError.value = errorText(e)
      return null
    }
  }

  async function renameCanvas(name: string, description: string): Promise<void> {
    const id = canvasId.value
    try {
      const c = await host.UpdateCanvas(token(), ws(), id, { name, description })
      if (isObj(c) && meta.value) meta.value = { ...meta.value, ...summary(c) }
      await loadList()
    } catch (e) {
      notice.value = `Could not rename the canvas: ${errorText(e)}`
    }
  }

  async function deleteCanvas(id: string): Promise<boolean> {
    try {
      await host.DeleteCanvas(token(), ws(), id)
      if (id === canvasId.value) close()
      await loadList()
      return true
    } catch (e) {
      listError.value = errorText(e)
      return false
    }
  }

  // ---- the open canvas -------------------------------------------------------------------

  async function open(id: string): Promise<void> {
    if (canvasId.value !== id) {
      notice.value = ''
      doc.load([])
      refresh()
    }
    canvasId.value = id
    follow(id, 20)
    await reload()
  }

  function follow(id: string, tries: number): void {
    if (canvasId.value !== id) return
    const s = live.realtimeClient()?.chat ?? null
    if (!s) {
      if (tries > 0) setTimeout(() => follow(id, tries - 1), 250)
      return
    }
    unfollow()
    followed = id
    s.subscribeCanvas(id)
    for (const name of CANVAS_EVENTS) offs.push(s.listeners.on(name, onEvent))
  }

  function unfollow(): void {
    if (followed) live.realtimeClient()?.chat?.unsubscribeCanvas(followed)
    followed = ''
    offs.splice(0).forEach((f) => f())
  }

  async function reload(): Promise<void> {
    const id = canvasId.value
    if (!id || !ws()) return
    loading.value = true
    try {
      const d = await host.GetCanvasDetail(token(), ws(), id)
      if (canvasId.value !== id) return
      const detail = isObj(d) ? d : {}
      meta.value = summary(detail)
      members.value = listOf(detail.members, 'members').filter(isObj) as unknown as CanvasMember[]
      doc.load(
        listOf(detail.elements, 'elements')
          .map(toElement)
          .filter((e): e is CanvasElement => !!e),
      )
      refresh()
      error.value = ''
    } catch (e) {
      error.value = errorText(e)
    } finally {
      loading.value = false
    }
  }

  function close(): void {
    unfollow()
    canvasId.value = ''
    meta.value = null
    members.value = []
    doc.load([])
    refresh()
  }

  function onEvent(e: RealtimeEvent): void {
    if (e.canvas_id !== canvasId.value) return
    const data = isObj(e.data) ? e.data : {}
    switch (e.type) {
      case 'canvas.element_created':
      case 'canvas.element_updated': {
        const el = toElement(data)
        // While a create of ours is unanswered its echo may arrive first; it would sit beside the
        // temporary element until the reply names it, so it waits for the reply.
        if (el && creating > 0 && e.type === 'canvas.element_created') heldCreates.push({ canvas: e.canvas_id, el })
        else if (el) doc.remoteUpsert(el)
        break
      }
      case 'canvas.element_deleted':
        if (typeof data.id === 'string' && doc.remoteDelete(data.id))
          notice.value = 'Someone else deleted that element.'
        break
      case 'canvas.updated':
        if (meta.value) meta.value = { ...meta.value, ...(data as Partial<CanvasSummary>) }
        return
      case 'canvas.deleted':
        notice.value = 'This canvas was deleted.'
        close()
        void loadList()
        return
      case 'canvas.member_added':
      case 'canvas.member_removed':
        void loadMembers()
        return
    }
    refresh()
  }

  // ---- changes ---------------------------------------------------------------------------

  /** Sends a change that the document already shows; rolls it back when the platform refuses. */
  async function send(change: Change, what: string): Promise<void> {
    const id = canvasId.value
    try {
      if (change.kind === 'patch') {
        const replies = await Promise.all(
          change.patches.map((p) => host.UpdateCanvasElement(token(), ws(), id, p.id, { ...p.after })),
        )
        for (const r of replies) {
          const el = toElement(r)
          if (el) doc.confirm(el)
        }
      } else if (change.kind === 'create') {
        const {
          id: oldId,
          canvas: _c,
          created_by: _b,
          locked_by: _l,
          created: _d,
          modified: _m,
          ...body
        } = change.element
        await create(id, body, oldId)
      } else {
        await host.DeleteCanvasElement(token(), ws(), id, change.element.id)
      }
    } catch (e) {
      if (canvasId.value !== id) return
      doc.rollback(change)
      refuse(what, e)
    }
    refresh()
  }

  /** Creates an element shown under `tempId` and gives it the platform's id before any echo lands. */
  async function create(id: string, body: Obj, tempId: string): Promise<CanvasElement | null> {
    creating++
    try {
      const el = toElement(await host.CreateCanvasElement(token(), ws(), id, body))
      if (el && canvasId.value === id) doc.renamed(tempId, el)
      return el
    } finally {
      if (--creating === 0) {
        const held = heldCreates
        heldCreates = []
        for (const h of held) if (h.canvas === canvasId.value) doc.remoteUpsert(h.el)
        refresh()
      }
    }
  }

  async function addElement(tool: Tool, x: number, y: number): Promise<string> {
    const id = canvasId.value
    const top = Math.max(0, ...doc.list().map((e) => e.z_index))
    const body = { ...newElementBody(tool, Math.round(x), Math.round(y)), z_index: top + 1 }
    // Shown at once under a temporary id, replaced by the platform's element.
    const temp = toElement({ ...body, id: `pending-${Date.now()}-${Math.random().toString(36).slice(2)}` })!
    const change: Change = { kind: 'create', element: temp }
    doc.apply(change)
    refresh()
    try {
      const el = await create(id, body, temp.id)
      refresh()
      return el?.id ?? ''
    } catch (e) {
      doc.rollback(change)
      refuse('Could not add the element', e)
      refresh()
      return ''
    }
  }

  function change(patches: Change & { kind: 'patch' }, what: string): void {
    if (!patches.patches.length) return
    doc.apply(patches)
    refresh()
    void send(patches, what)
  }

  function setFields(id: string, fields: ElementFields, what = 'Could not change the element'): void {
    const e = doc.get(id)
    if (!e) return
    const before: ElementFields = {}
    for (const k of Object.keys(fields) as (keyof ElementFields)[]) (before as Obj)[k] = e[k]
    change({ kind: 'patch', patches: [{ id, before, after: fields }] }, what)
  }

  function removeElements(ids: string[]): void {
    for (const id of ids) {
      const e = doc.get(id)
      if (!e) continue
      const c: Change = { kind: 'delete', element: e }
      doc.apply(c)
      void send(c, 'Could not delete the element')
    }
    refresh()
  }

  function startDrag(ids: string[]): Map<string, CanvasElement> {
    const start = new Map(ids.map((id) => [id, doc.get(id)!]).filter(([, e]) => !!e) as [string, CanvasElement][])
    doc.hold([...start.keys()])
    return start
  }

  function endDrag(
    ids: string[],
    start: Map<string, CanvasElement>,
    decide: (start: CanvasElement, now: CanvasElement) => ElementFields,
  ): void {
    const c = doc.drop(ids, decide, start)
    refresh()
    if (c) void send(c, 'Could not move the element')
  }

  function cancelDrag(ids: string[]): void {
    doc.release(ids)
    refresh()
  }

  function undo(): void {
    const c = doc.undo()
    refresh()
    if (c) void send(c, 'Could not undo')
  }

  function redo(): void {
    const c = doc.redo()
    refresh()
    if (c) void send(c, 'Could not redo')
  }

  // ---- members ---------------------------------------------------------------------------

  async function loadMembers(): Promise<void> {
    try {
      members.value = listOf(await host.GetCanvasMembers(token(), ws(), canvasId.value), 'members').filter(
        isObj,
      ) as unknown as CanvasMember[]
    } catch {
      /* the list stays as it was */
    }
  }

  async function addMember(userId: string, role: 'editor' | 'viewer'): Promise<void> {
    try {
      await host.AddCanvasMember(token(), ws(), canvasId.value, { user_id: userId, role })
      await loadMembers()
    } catch (e) {
      notice.value = `Could not add the member: ${errorText(e)}`
    }
  }

  async function removeMember(userId: string): Promise<void> {
    try {
      await host.RemoveCanvasMember(token(), ws(), canvasId.value, userId)
      await loadMembers()
    } catch (e) {
      notice.value = `Could not remove the member: ${errorText(e)}`
    }
  }

  return {
    canvases,
    listError,
    canvasId,
    meta,
    members,
    elements,
    canUndo,
    canRedo,
    loading,
    error,
    notice,
    canEdit,
    elementCount,
    loadList,
    createCanvas,
    renameCanvas,
    deleteCanvas,
    open,
    reload,
    close,
    addElement,
    setFields,
    change,
    removeElements,
    startDrag,
    endDrag,
    cancelDrag,
    undo,
    redo,
    addMember,
    removeMember,
    get: (id: string) => doc.get(id),
  }
})
