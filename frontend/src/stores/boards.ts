// The board list of the current workspace and the open board: the page's own copy, changed
// optimistically, kept in step by the board events of the chat socket, with the other people's
// pointers. A change the platform refuses is undone with a message that says so.
import { defineStore } from 'pinia'
import { computed, ref, shallowRef } from 'vue'
import * as host from '../host/bindings'
import { errorText } from '../lib/errors'
import { applyBoardEvent } from '../lib/board/events'
import {
  columnOrderAfterMove,
  findTask,
  fromDetail,
  moveTask as moveLocal,
  orderColumns,
  placeTask,
  removeColumn,
  removeTask,
  replaceTask,
  toColumn,
  toTask,
  upsertColumn,
  type BoardState,
  type Member,
  type PendingAction,
  type Task,
} from '../lib/board/model'
import { PointerTracker, SWEEP_EVERY_MS, pointerName, type RemotePointer } from '../lib/board/pointers'
import { BoardLink } from '../realtime/board'
import type { RealtimeEvent } from '../realtime'
import { useChatStore } from './chat'
import { useLiveStore } from './live'
import { useSessionStore } from './session'

export interface BoardSummary {
  id: string
  name: string
  description: string
  icon: string
  my_role?: string
  task_count?: number
  [k: string]: unknown
}

export interface Comment {
  id: string
  task_id: string
  user_id: string
  content: string
  created_at: string
  user?: { display_name?: string; avatar_url?: string } | null
}

export interface ImproveResult {
  task_id: string
  title: string
  description: string
}

const IMPROVE_WAIT_MS = 20_000

type Obj = Record<string, unknown>
const isObj = (v: unknown): v is Obj => !!v && typeof v === 'object' && !Array.isArray(v)
/** A list that the platform sends bare or wrapped under `key`. */
function listOf(v: unknown, key: string): unknown[] {
  if (Array.isArray(v)) return v
  if (isObj(v) && Array.isArray(v[key])) return v[key] as unknown[]
  return []
}

export const useBoardsStore = defineStore('boards', () => {
  const session = useSessionStore()
  const chat = useChatStore()
  const live = useLiveStore()

  const boards = ref<BoardSummary[]>([])
  const listError = ref('')
  const boardId = ref('')
  const meta = ref<BoardSummary | null>(null)
  const state = shallowRef<BoardState>({ columns: [] })
  const members = ref<Member[]>([])
  const pending = ref<PendingAction[]>([])
  const archived = ref<Task[]>([])
  const comments = ref<Record<string, Comment[]>>({})
  const pointers = shallowRef<RemotePointer[]>([])
  const loading = ref(false)
  const error = ref('')
  /** The last refusal, shown over the board until dismissed. */
  const notice = ref('')
  const dragging = ref('')
  const improveResults = ref<Record<string, ImproveResult>>({})

  const canEdit = computed(() => ['owner', 'admin', 'editor'].includes(String(meta.value?.my_role ?? 'editor')))
  const canManage = computed(() => ['owner', 'admin'].includes(String(meta.value?.my_role ?? '')))
  const membersById = computed(() => new Map(members.value.map((m) => [m.user_id, m])))

  const link = new BoardLink(() => live.realtimeClient()?.chat ?? null)
  const tracker = new PointerTracker()
  let sweeper: ReturnType<typeof setInterval> | null = null
  /** Counts applied remote events: an undo restores its snapshot only when none came in between. */
  let version = 0
  const improveWaiters = new Map<string, (r: ImproveResult) => void>()

  const token = () => session.accessToken()
  const ws = () => chat.currentWorkspaceId

  function refuse(what: string, e: unknown): void {
    notice.value = `${what}: ${errorText(e)}. The change was undone.`
  }

  // ---- list ------------------------------------------------------------------------------

  async function loadList(): Promise<void> {
    if (!ws()) return
    listError.value = ''
    try {
      boards.value = listOf(await host.GetBoards(token(), ws()), 'boards').filter(isObj) as BoardSummary[]
    } catch (e) {
      listError.value = errorText(e)
    }
  }

  async function createBoard(name: string, description = '', icon = ''): Promise<BoardSummary | null> {
    try {
      const b = (await host.CreateBoard(token(), ws(), { name, description, icon })) as BoardSummary
      await loadList()
      return b
    } catch (e) {
      listError.value = errorText(e)
      return null
    }
  }

  // ---- the open board --------------------------------------------------------------------

  async function open(id: string): Promise<void> {
    if (boardId.value !== id) {
      tracker.clear()
      pointers.value = []
      comments.value = {}
      archived.value = []
      improveResults.value = {}
      notice.value = ''
    }
    boardId.value = id
    follow(id, 20)
    sweeper ??= setInterval(() => {
      if (tracker.sweep(Date.now())) pointers.value = tracker.list()
    }, SWEEP_EVERY_MS)
    await reload()
  }

  /** Follows the board on the chat socket; the shell may not have made its socket yet. */
  function follow(id: string, tries: number): void {
    if (boardId.value !== id) return
    if (live.realtimeClient() || tries <= 0) link.open(id, onEvent)
    else setTimeout(() => follow(id, tries - 1), 250)
  }

  async function reload(): Promise<void> {
    const id = boardId.value
    if (!id || !ws()) return
    loading.value = true
    try {
      const d = await host.GetBoardDetail(token(), ws(), id)
      if (boardId.value !== id) return
      const detail = isObj(d) ? d : {}
      meta.value = { ...(detail as BoardSummary) }
      state.value = fromDetail(detail)
      members.value = listOf(detail.members, 'members').filter(isObj) as unknown as Member[]
      pending.value = listOf(detail.pending_actions, 'pending_actions').filter(isObj) as unknown as PendingAction[]
      error.value = ''
    } catch (e) {
      error.value = errorText(e)
    } finally {
      loading.value = false
    }
  }

  function close(): void {
    link.close()
    if (sweeper) clearInterval(sweeper)
    sweeper = null
    tracker.clear()
    pointers.value = []
    boardId.value = ''
    meta.value = null
    state.value = { columns: [] }
    dragging.value = ''
  }

  function onEvent(e: RealtimeEvent): void {
    if (e.board_id !== boardId.value) return
    const data = isObj(e.data) ? e.data : {}
    if (e.type === 'board.cursor_move') {
      if (tracker.update(data, Date.now())) pointers.value = tracker.list()
      return
    }
    if (e.type === 'board.subscribed') {
      // After a (re)join: what changed while the socket was away.
      void reload()
      return
    }
    if (e.type === 'board.ai_improve_result') {
      const r: ImproveResult = {
        task_id: String(data.task_id ?? ''),
        title: String(data.title ?? ''),
        description: String(data.description ?? ''),
      }
      improveResults.value = { ...improveResults.value, [r.task_id]: r }
      improveWaiters.get(r.task_id)?.(r)
      return
    }
    const r = applyBoardEvent(state.value, e, boardId.value, dragging.value)
    if (!r.changed) return
    version++
    state.value = r.state
    if (r.dragLost) {
      dragging.value = ''
      notice.value = 'The task you were moving was removed by someone else.'
    }
    if (e.type === 'board.task_updated') {
      const t = toTask(data.task)
      // An open task detail shows new comments as they come.
      if (t && comments.value[t.id] && t.comment_count !== comments.value[t.id].length) void loadComments(t.id)
    }
  }

  function movePointer(x: number, y: number): void {
    link.movePointer(x, y, pointerName(session.user))
  }

  /** Applies a change now; undoes it when the platform refuses. */
  async function optimistic<T>(
    what: string,
    change: (s: BoardState) => BoardState,
    send: () => Promise<T>,
  ): Promise<T | null> {
    const before = state.value
    const at = version
    state.value = change(before)
    try {
      return await send()
    } catch (e) {
      if (version === at) state.value = before
      else void reload()
      refuse(what, e)
      return null
    }
  }

  // ---- tasks -----------------------------------------------------------------------------

  async function moveTask(taskId: string, columnId: string, position: number): Promise<boolean> {
    const at = findTask(state.value, taskId)
    if (!at) return false
    if (at.column.id === columnId && at.index === position) return true
    const r = await optimistic(
      `Could not move "${at.task.title}"`,
      (s) => moveLocal(s, taskId, columnId, position),
      () => host.MoveBoardTask(token(), ws(), boardId.value, taskId, { column_id: columnId, position }),
    )
    return r !== null
  }

  async function createTask(columnId: string, title: string): Promise<Task | null> {
    try {
      const t = toTask(
        await host.CreateBoardTask(token(), ws(), boardId.value, { column_id: columnId, title }),
        columnId,
      )
      if (t) state.value = placeTask(state.value, t, t.column_id || columnId, t.position)
      return t
    } catch (e) {
      notice.value = `Could not add the task: ${errorText(e)}`
      return null
    }
  }

  async function updateTask(task: Task, fields: Record<string, unknown>): Promise<boolean> {
    const r = await optimistic(
      `Could not save "${task.title}"`,
      (s) => replaceTask(s, { ...task, ...fields, column_id: task.column_id } as Task),
      () => host.UpdateBoardTask(token(), ws(), boardId.value, task.id, fields),
    )
    const t = r !== null ? toTask(r) : null
    if (t) state.value = replaceTask(state.value, t)
    return r !== null
  }

  async function deleteTask(task: Task): Promise<boolean> {
    const r = await optimistic(
      `Could not delete "${task.title}"`,
      (s) => removeTask(s, task.id),
      () => host.DeleteBoardTask(token(), ws(), boardId.value, task.id).then(() => true),
    )
    return r !== null
  }

  async function archiveTask(task: Task, archive = true): Promise<boolean> {
    const r = await optimistic(
      `Could not ${archive ? 'archive' : 'restore'} "${task.title}"`,
      (s) => (archive ? removeTask(s, task.id) : s),
      () => host.ArchiveBoardTask(token(), ws(), boardId.value, task.id, { action: archive ? 'archive' : 'unarchive' }),
    )
    if (r === null) return false
    const t = toTask(r)
    if (t && !archive) state.value = replaceTask(state.value, t)
    archived.value = archived.value.filter((x) => x.id !== task.id)
    return true
  }

  async function loadArchived(): Promise<void> {
    try {
      const r = await host.GetArchivedBoardTasks(token(), ws(), boardId.value)
      archived.value = listOf(r, 'tasks')
        .map((t) => toTask(t))
        .filter((t): t is Task => !!t)
    } catch (e) {
      notice.value = `Could not load archived tasks: ${errorText(e)}`
    }
  }

  async function autoArchive(): Promise<number | null> {
    try {
      const r = await host.AutoArchiveBoardTasks(token(), ws(), boardId.value)
      await reload()
      return isObj(r) && typeof r.archived_count === 'number' ? r.archived_count : 0
    } catch (e) {
      notice.value = `Auto-archive failed: ${errorText(e)}`
      return null
    }
  }

  // ---- comments --------------------------------------------------------------------------

  async function loadComments(taskId: string): Promise<void> {
    try {
      const r = await host.GetTaskComments(token(), ws(), boardId.value, taskId)
      comments.value = { ...comments.value, [taskId]: listOf(r, 'comments').filter(isObj) as unknown as Comment[] }
    } catch (e) {
      notice.value = `Could not load comments: ${errorText(e)}`
    }
  }

  async function addComment(taskId: string, content: string): Promise<boolean> {
    try {
      const c = (await host.CreateTaskComment(token(), ws(), boardId.value, taskId, { content })) as Comment
      const list = comments.value[taskId] ?? []
      if (isObj(c) && !list.some((x) => x.id === c.id)) comments.value = { ...comments.value, [taskId]: [...list, c] }
      return true
    } catch (e) {
      notice.value = `Could not add the comment: ${errorText(e)}`
      return false
    }
  }

  // ---- AI rewrite ------------------------------------------------------------------------

  /** Asks for a rewrite and waits for it to arrive on the socket; the caller previews it. */
  async function improve(task: Task, prompt = ''): Promise<ImproveResult | null> {
    const done = new Promise<ImproveResult | null>((resolve) => {
      const timer = setTimeout(() => {
        improveWaiters.delete(task.id)
        resolve(null)
      }, IMPROVE_WAIT_MS)
      improveWaiters.set(task.id, (r) => {
        clearTimeout(timer)
        improveWaiters.delete(task.id)
        resolve(r)
      })
    })
    try {
      await host.AIImproveTask(token(), ws(), {
        task_id: task.id,
        title: task.title,
        description: task.description,
        prompt,
      })
    } catch (e) {
      improveWaiters.get(task.id)?.({ task_id: task.id, title: '', description: '' })
      notice.value = `AI improve failed: ${errorText(e)}`
      await done
      return null
    }
    const r = await done
    if (!r) notice.value = 'AI improve did not answer in time. Try again.'
    return r
  }

  // ---- columns ---------------------------------------------------------------------------

  async function createColumn(title: string): Promise<boolean> {
    try {
      const c = toColumn(
        await host.CreateBoardColumn(token(), ws(), boardId.value, { title, position: state.value.columns.length }),
      )
      if (c) state.value = upsertColumn(state.value, c)
      return true
    } catch (e) {
      notice.value = `Could not add the column: ${errorText(e)}`
      return false
    }
  }

  async function updateColumn(columnId: string, fields: Record<string, unknown>): Promise<boolean> {
    const col = state.value.columns.find((c) => c.id === columnId)
    if (!col) return false
    const r = await optimistic(
      `Could not change column "${col.title}"`,
      (s) => upsertColumn(s, { ...col, ...fields } as typeof col),
      () => host.UpdateBoardColumn(token(), ws(), boardId.value, columnId, fields),
    )
    return r !== null
  }

  async function moveColumn(columnId: string, index: number): Promise<boolean> {
    const ids = columnOrderAfterMove(state.value, columnId, index)
    const r = await optimistic(
      'Could not reorder the columns',
      (s) => orderColumns(s, ids),
      () => host.ReorderBoardColumns(token(), ws(), boardId.value, { column_ids: ids }),
    )
    return r !== null
  }

  async function deleteColumn(columnId: string): Promise<boolean> {
    const col = state.value.columns.find((c) => c.id === columnId)
    const r = await optimistic(
      `Could not delete column "${col?.title ?? ''}"`,
      (s) => removeColumn(s, columnId),
      () => host.DeleteBoardColumn(token(), ws(), boardId.value, columnId).then(() => true),
    )
    return r !== null
  }

  // ---- board, members, pending actions ---------------------------------------------------

  async function updateBoard(fields: Record<string, unknown>): Promise<boolean> {
    try {
      const r = await host.UpdateBoard(token(), ws(), boardId.value, fields)
      if (isObj(r)) meta.value = { ...(meta.value ?? ({} as BoardSummary)), ...(r as BoardSummary) }
      return true
    } catch (e) {
      notice.value = `Could not save the board: ${errorText(e)}`
      return false
    }
  }

  async function deleteBoard(): Promise<boolean> {
    try {
      await host.DeleteBoard(token(), ws(), boardId.value)
      close()
      await loadList()
      return true
    } catch (e) {
      notice.value = `Could not delete the board: ${errorText(e)}`
      return false
    }
  }

  async function loadMembers(): Promise<void> {
    try {
      members.value = listOf(await host.GetBoardMembers(token(), ws(), boardId.value), 'members').filter(
        isObj,
      ) as unknown as Member[]
    } catch (e) {
      notice.value = `Could not load members: ${errorText(e)}`
    }
  }

  async function addMember(userId: string, role: string): Promise<boolean> {
    try {
      await host.AddBoardMember(token(), ws(), boardId.value, { user_id: userId, role })
      await loadMembers()
      return true
    } catch (e) {
      notice.value = `Could not add the member: ${errorText(e)}`
      return false
    }
  }

  async function removeMember(userId: string): Promise<boolean> {
    try {
      await host.RemoveBoardMember(token(), ws(), boardId.value, userId)
      members.value = members.value.filter((m) => m.user_id !== userId)
      return true
    } catch (e) {
      notice.value = `Could not remove the member: ${errorText(e)}`
      return false
    }
  }

  async function resolveAction(action: PendingAction, approved: boolean): Promise<boolean> {
    pending.value = pending.value.filter((a) => a.id !== action.id)
    try {
      const r = await host.ResolveBoardAction(token(), action.id, approved)
      const t = isObj(r) ? toTask(r.task) : null
      if (t) state.value = replaceTask(state.value, t)
      return true
    } catch (e) {
      notice.value = `Could not ${approved ? 'approve' : 'reject'} "${action.summary}": ${errorText(e)}`
      await reload()
      return false
    }
  }

  return {
    boards,
    listError,
    boardId,
    meta,
    state,
    members,
    membersById,
    pending,
    archived,
    comments,
    pointers,
    loading,
    error,
    notice,
    dragging,
    improveResults,
    canEdit,
    canManage,
    loadList,
    createBoard,
    open,
    reload,
    close,
    onEvent,
    movePointer,
    moveTask,
    createTask,
    updateTask,
    deleteTask,
    archiveTask,
    loadArchived,
    autoArchive,
    loadComments,
    addComment,
    improve,
    createColumn,
    updateColumn,
    moveColumn,
    deleteColumn,
    updateBoard,
    deleteBoard,
    loadMembers,
    addMember,
    removeMember,
    resolveAction,
  }
})
