// Task boards: members and roles, ordered columns, tasks with dense positions, comments, archive,
// the AI rewrite and agents' pending actions. Every change goes out as a board.* event to the
// sockets subscribed to that board.
import type { App } from './app.ts'
import { ApiError, badRequest, conflict, forbidden, notFound } from './http.ts'
import type { Store, UserRec, WorkspaceRec } from './store.ts'
import { isPlainObject, iso } from './util.ts'
import { abs } from './views.ts'

export type BoardRole = 'owner' | 'admin' | 'editor' | 'viewer'
export const BOARD_ROLES: readonly BoardRole[] = ['owner', 'admin', 'editor', 'viewer']
export const PRIORITIES = ['none', 'low', 'medium', 'high', 'urgent'] as const
export const ACTION_KINDS = ['create_task', 'move_task', 'update_task', 'archive_task'] as const
const DAY_MS = 86400_000

export interface BoardRec {
  id: string
  workspace_id: string
  name: string
  description: string
  icon: string
  created_by: string
  created_at: string
  updated_at: string
  /** Tasks that sit in a done column longer than this are archived by auto-archive. */
  auto_archive_days: number
}

export interface BoardMemberRec {
  board_id: string
  user_id: string
  role: BoardRole
  added_at: string
}

export interface ColumnRec {
  id: string
  board_id: string
  title: string
  color: string
  position: number
  wip_limit: number | null
  is_done_column: boolean
  created_at: string
}

export interface TaskRec {
  id: string
  board_id: string
  column_id: string
  title: string
  description: string
  priority: string
  assignees: string[]
  due_date: string | null
  labels: string[]
  cover_color: string
  position: number
  created_by: string
  created_at: string
  updated_at: string
  completed_at: string | null
  archived: boolean
  archived_at: string | null
}

export interface CommentRec {
  id: string
  board_id: string
  task_id: string
  user_id: string
  content: string
  created_at: string
}

export interface ActionRec {
  id: string
  board_id: string
  workspace_id: string
  agent_id: string
  agent_name: string
  kind: (typeof ACTION_KINDS)[number]
  summary: string
  payload: Record<string, unknown>
  created_at: string
}

export interface BoardsData {
  boards: BoardRec[]
  members: BoardMemberRec[]
  columns: ColumnRec[]
  tasks: TaskRec[]
  comments: CommentRec[]
  actions: ActionRec[]
}

/** What the socket hub offers the boards: delivery to a board's subscribers (optionally one user's). */
export interface BoardRealtime {
  toBoard(boardId: string, event: string, payload: unknown, onlyUserId?: string): void
}

export function boardsData(store: Store): BoardsData {
  // Data files written before boards existed have none.
  return (store.data.boards ??= { boards: [], members: [], columns: [], tasks: [], comments: [], actions: [] })
}

export function canViewBoard(app: App, boardId: string, userId: string): boolean {
  return boardsData(app.store).members.some((m) => m.board_id === boardId && m.user_id === userId)
}

/** Board sockets: a board's own members only; an identifier that names no board is a bare pointer room. */
export function mayFollowBoard(app: App, boardId: string, userId: string): boolean {
  const d = boardsData(app.store)
  return !d.boards.some((b) => b.id === boardId) || canViewBoard(app, boardId, userId)
}

// --- input -------------------------------------------------------------------------------------

/** The request body as an object; a JSON string that spells an object counts as that object. */
export function bodyObject(body: unknown): Record<string, unknown> {
  if (body === undefined || body === null) return {}
  if (typeof body === 'string') {
    try {
      body = JSON.parse(body)
    } catch {
      throw badRequest('Request body must be a JSON object', 'INVALID_JSON')
    }
  }
  if (!isPlainObject(body)) throw badRequest('Request body must be a JSON object')
  return body
}

const has = (b: Record<string, unknown>, k: string) => b[k] !== undefined

function text(b: Record<string, unknown>, k: string, max: number, required = false): string {
  const v = b[k]
  if (v === undefined || v === null) {
    if (required) throw badRequest(`${k} is required`, 'VALIDATION_ERROR')
    return ''
  }
  if (typeof v !== 'string') throw badRequest(`${k} must be a string`, 'VALIDATION_ERROR')
  if (required && !v.trim()) throw badRequest(`${k} is required`, 'VALIDATION_ERROR')
  if (v.length > max) throw badRequest(`${k} is too long`, 'VALIDATION_ERROR')
  return required ? v.trim() : v
}

function intIn(b: Record<string, unknown>, k: string, min: number, max: number): number | null {
  const v = b[k]
  if (v === undefined || v === null) return null
  if (typeof v !== 'number' || !Number.isInteger(v) || v < min || v > max)
    throw badRequest(`${k} must be an integer between ${min} and ${max}`, 'VALIDATION_ERROR')
  return v
}

function boolOf(b: Record<string, unknown>, k: string): boolean {
  if (typeof b[k] !== 'boolean') throw badRequest(`${k} must be a boolean`, 'VALIDATION_ERROR')
  return b[k] as boolean
}

function textList(b: Record<string, unknown>, k: string, max: number): string[] {
  const v = b[k]
  if (v === null) return []
  if (!Array.isArray(v) || v.some((x) => typeof x !== 'string' || x.length > 200) || v.length > max)
    throw badRequest(`${k} must be a list of at most ${max} texts`, 'VALIDATION_ERROR')
  return [...new Set(v as string[])]
}

function dueDate(b: Record<string, unknown>): string | null {
  const v = b.due_date
  if (v === null || v === '') return null
  if (typeof v !== 'string' || !/^\d{4}-\d{2}-\d{2}/.test(v) || Number.isNaN(Date.parse(v)))
    throw badRequest('due_date must be a date (YYYY-MM-DD)', 'VALIDATION_ERROR')
  return v
}

function color(b: Record<string, unknown>, k: string): string {
  const v = text(b, k, 32)
  if (v && !/^#[0-9a-fA-F]{3,8}$|^[a-z]+$/.test(v)) throw badRequest(`${k} must be a colour`, 'VALIDATION_ERROR')
  return v
}

// --- the domain ----------------------------------------------------------------------------------

export class Boards {
  constructor(readonly app: App) {}

  get d(): BoardsData {
    return boardsData(this.app.store)
  }

  private emit(boardId: string, event: string, data: unknown, onlyUserId?: string): void {
    ;(this.app.realtime as Partial<BoardRealtime>).toBoard?.(boardId, event, { board_id: boardId, data }, onlyUserId)
  }

  private touch(): void {
    this.app.store.changed()
  }

  // --- access ---

  workspace(workspaceId: string, user: UserRec): WorkspaceRec {
    return this.app.requireWorkspace(workspaceId, user).ws
  }

  role(boardId: string, userId: string): BoardRole | null {
    return this.d.members.find((m) => m.board_id === boardId && m.user_id === userId)?.role ?? null
  }

  /** The board, when the user may see it; `need` is the least role the operation takes. */
  board(workspaceId: string, boardId: string, user: UserRec, need: BoardRole = 'viewer'): BoardRec {
    this.workspace(workspaceId, user)
    const b = this.d.boards.find((x) => x.id === boardId && x.workspace_id === workspaceId)
    const role = b ? this.role(b.id, user.id) : null
    if (!b || !role) throw notFound('Board not found')
    if (BOARD_ROLES.indexOf(role) > BOARD_ROLES.indexOf(need)) {
      throw forbidden(need === 'editor' ? 'You can only view this board' : 'Only board admins can do that')
    }
    return b
  }

  columns(boardId: string): ColumnRec[] {
    return this.d.columns.filter((c) => c.board_id === boardId).sort((a, b) => a.position - b.position)
  }

  column(boardId: string, columnId: string): ColumnRec {
    const c = this.d.columns.find((x) => x.id === columnId && x.board_id === boardId)
    if (!c) throw notFound('Column not found')
    return c
  }

  /** Live (not archived) tasks of a column in their order. */
  tasksIn(columnId: string): TaskRec[] {
    return this.d.tasks.filter((t) => t.column_id === columnId && !t.archived).sort((a, b) => a.position - b.position)
  }

  task(boardId: string, taskId: string): TaskRec {
    const t = this.d.tasks.find((x) => x.id === taskId && x.board_id === boardId)
    if (!t) throw notFound('Task not found')
    return t
  }

  private renumber(list: { position: number }[]): void {
    list.forEach((x, i) => (x.position = i))
  }

  // --- views ---

  memberView(m: BoardMemberRec) {
    const u = this.app.store.user(m.user_id)
    return {
      user_id: m.user_id,
      display_name: u?.display_name ?? '',
      avatar_url: abs(this.app.store, u?.avatar_url ?? ''),
      email: u?.email ?? '',
      role: m.role,
      is_bot: u?.is_bot ?? false,
    }
  }

  taskView(t: TaskRec) {
    return {
      ...t,
      assignees: [...t.assignees],
      labels: [...t.labels],
      assignee: t.assignees[0] ?? null,
      comment_count: this.d.comments.filter((c) => c.task_id === t.id).length,
    }
  }

  columnView(c: ColumnRec, withTasks: boolean) {
    return withTasks ? { ...c, tasks: this.tasksIn(c.id).map((t) => this.taskView(t)) } : { ...c }
  }

  actionView(a: ActionRec) {
    return { ...a, payload: { ...a.payload } }
  }

  boardView(b: BoardRec, viewerId: string) {
    const live = this.d.tasks.filter((t) => t.board_id === b.id && !t.archived)
    return {
      ...b,
      my_role: this.role(b.id, viewerId),
      column_count: this.columns(b.id).length,
      task_count: live.length,
      member_count: this.d.members.filter((m) => m.board_id === b.id).length,
    }
  }

  detail(b: BoardRec, viewerId: string) {
    return {
      ...this.boardView(b, viewerId),
      columns: this.columns(b.id).map((c) => this.columnView(c, true)),
      members: this.members(b.id),
      pending_actions: this.d.actions.filter((a) => a.board_id === b.id).map((a) => this.actionView(a)),
    }
  }

  members(boardId: string) {
    return this.d.members.filter((m) => m.board_id === boardId).map((m) => this.memberView(m))
  }

  list(workspaceId: string, user: UserRec) {
    this.workspace(workspaceId, user)
    return this.d.boards
      .filter((b) => b.workspace_id === workspaceId && this.role(b.id, user.id))
      .map((b) => this.boardView(b, user.id))
  }

  // --- boards ---

  create(workspaceId: string, user: UserRec, body: Record<string, unknown>): BoardRec {
    this.workspace(workspaceId, user)
    const now = this.app.now()
    const b: BoardRec = {
      id: this.app.store.id(),
      workspace_id: workspaceId,
      name: text(body, 'name', 200, true),
      description: text(body, 'description', 5000),
      icon: text(body, 'icon', 64),
      created_by: user.id,
      created_at: now,
      updated_at: now,
      auto_archive_days: 7,
    }
    this.d.boards.push(b)
    this.d.members.push({ board_id: b.id, user_id: user.id, role: 'owner', added_at: now })
    const defaults: [string, string, boolean][] = [
      ['To do', '#64748b', false],
      ['In progress', '#3b82f6', false],
      ['Done', '#22c55e', true],
    ]
    defaults.forEach(([title, colour, done], i) =>
      this.d.columns.push({
        id: this.app.store.id(),
        board_id: b.id,
        title,
        color: colour,
        position: i,
        wip_limit: null,
        is_done_column: done,
        created_at: now,
      }),
    )
    this.touch()
    return b
  }

  update(b: BoardRec, body: Record<string, unknown>): BoardRec {
    if (has(body, 'name')) b.name = text(body, 'name', 200, true)
    if (has(body, 'description')) b.description = text(body, 'description', 5000)
    if (has(body, 'icon')) b.icon = text(body, 'icon', 64)
    if (has(body, 'auto_archive_days')) b.auto_archive_days = intIn(body, 'auto_archive_days', 1, 365) ?? 7
    b.updated_at = this.app.now()
    this.touch()
    return b
  }

  remove(b: BoardRec): void {
    const d = this.d
    d.boards = d.boards.filter((x) => x.id !== b.id)
    d.members = d.members.filter((x) => x.board_id !== b.id)
    d.columns = d.columns.filter((x) => x.board_id !== b.id)
    d.tasks = d.tasks.filter((x) => x.board_id !== b.id)
    d.comments = d.comments.filter((x) => x.board_id !== b.id)
    d.actions = d.actions.filter((x) => x.board_id !== b.id)
    this.touch()
  }

  // --- members ---

  addMember(b: BoardRec, body: Record<string, unknown>) {
    const userId = text(body, 'user_id', 200, true)
    const role = (text(body, 'role', 20) || 'editor') as BoardRole
    if (!BOARD_ROLES.includes(role) || role === 'owner')
      throw badRequest('role must be admin, editor or viewer', 'VALIDATION_ERROR')
    if (!this.app.store.membership(b.workspace_id, userId)) throw badRequest('That user is not in the workspace')
    let m = this.d.members.find((x) => x.board_id === b.id && x.user_id === userId)
    if (m?.role === 'owner') throw conflict('The owner keeps their role')
    if (m) m.role = role
    else this.d.members.push((m = { board_id: b.id, user_id: userId, role, added_at: this.app.now() }))
    this.touch()
    return this.memberView(m)
  }

  removeMember(b: BoardRec, actor: UserRec, userId: string): void {
    const m = this.d.members.find((x) => x.board_id === b.id && x.user_id === userId)
    if (!m) throw notFound('Member not found')
    const actorRole = this.role(b.id, actor.id)
    if (userId !== actor.id && actorRole !== 'owner' && actorRole !== 'admin')
      throw forbidden('Only board admins can do that')
    if (m.role === 'owner') throw conflict('The board owner cannot be removed')
    this.d.members = this.d.members.filter((x) => x !== m)
    this.touch()
  }

  // --- columns ---

  createColumn(b: BoardRec, body: Record<string, unknown>) {
    const cols = this.columns(b.id)
    if (cols.length >= 50) throw badRequest('A board has at most 50 columns')
    const c: ColumnRec = {
      id: this.app.store.id(),
      board_id: b.id,
      title: text(body, 'title', 200, true),
      color: color(body, 'color'),
      position: 0,
      wip_limit: intIn(body, 'wip_limit', 0, 1000),
      is_done_column: has(body, 'is_done_column') ? boolOf(body, 'is_done_column') : false,
      created_at: this.app.now(),
    }
    const at = intIn(body, 'position', 0, 1_000_000) ?? cols.length
    cols.splice(Math.min(at, cols.length), 0, c)
    this.renumber(cols)
    this.d.columns.push(c)
    this.touch()
    const view = this.columnView(c, true)
    this.emit(b.id, 'board.column_created', { column: view })
    if (c.position < cols.length - 1) this.emitOrder(b.id)
    return view
  }

  private emitOrder(boardId: string): void {
    this.emit(boardId, 'board.columns_reordered', {
      columns: this.columns(boardId).map((c) => this.columnView(c, false)),
    })
  }

  updateColumn(b: BoardRec, c: ColumnRec, body: Record<string, unknown>) {
    if (has(body, 'title')) c.title = text(body, 'title', 200, true)
    if (has(body, 'color')) c.color = color(body, 'color')
    if (has(body, 'wip_limit')) c.wip_limit = intIn(body, 'wip_limit', 0, 1000)
    if (has(body, 'is_done_column')) c.is_done_column = boolOf(body, 'is_done_column')
    const at = has(body, 'position') ? intIn(body, 'position', 0, 1_000_000) : null
    let moved = false
    if (at !== null && at !== c.position) {
      const cols = this.columns(b.id).filter((x) => x !== c)
      cols.splice(Math.min(at, cols.length), 0, c)
      this.renumber(cols)
      moved = true
    }
    this.touch()
    const view = this.columnView(c, false)
    this.emit(b.id, 'board.column_updated', { column: view })
    if (moved) this.emitOrder(b.id)
    return view
  }

  deleteColumn(b: BoardRec, c: ColumnRec): void {
    const taskIds = new Set(this.d.tasks.filter((t) => t.column_id === c.id).map((t) => t.id))
    this.d.tasks = this.d.tasks.filter((t) => !taskIds.has(t.id))
    this.d.comments = this.d.comments.filter((x) => !taskIds.has(x.task_id))
    this.d.columns = this.d.columns.filter((x) => x !== c)
    this.renumber(this.columns(b.id))
    this.touch()
    this.emit(b.id, 'board.column_deleted', { column_id: c.id })
  }

  reorderColumns(b: BoardRec, body: Record<string, unknown>) {
    const ids = textList(body, 'column_ids', 50)
    const cols = this.columns(b.id)
    if (ids.length !== cols.length || !cols.every((c) => ids.includes(c.id)))
      throw badRequest('column_ids must list every column of the board once', 'VALIDATION_ERROR')
    for (const c of cols) c.position = ids.indexOf(c.id)
    this.touch()
    const columns = this.columns(b.id).map((c) => this.columnView(c, false))
    this.emit(b.id, 'board.columns_reordered', { columns })
    return { columns }
  }

  // --- tasks ---

  private applyTaskFields(t: TaskRec, body: Record<string, unknown>, b: BoardRec): void {
    if (has(body, 'title')) t.title = text(body, 'title', 500, true)
    if (has(body, 'description')) t.description = text(body, 'description', 20000)
    if (has(body, 'priority')) {
      const p = text(body, 'priority', 20) || 'none'
      if (!(PRIORITIES as readonly string[]).includes(p))
        throw badRequest(`priority must be one of ${PRIORITIES.join(', ')}`, 'VALIDATION_ERROR')
      t.priority = p
    }
    let assignees: string[] | null = null
    if (has(body, 'assignees')) assignees = textList(body, 'assignees', 20)
    else if (has(body, 'assignee')) assignees = body.assignee ? [text(body, 'assignee', 200)] : []
    if (assignees) {
      for (const id of assignees)
        if (!this.app.store.membership(b.workspace_id, id))
          throw badRequest('Assignees must be people of the workspace', 'VALIDATION_ERROR')
      t.assignees = assignees
    }
    if (has(body, 'due_date')) t.due_date = dueDate(body)
    if (has(body, 'labels')) t.labels = textList(body, 'labels', 20)
    if (has(body, 'cover_color')) t.cover_color = color(body, 'cover_color')
  }

  private checkWip(c: ColumnRec, incoming: TaskRec | null): void {
    const count = this.tasksIn(c.id).filter((t) => t !== incoming).length
    if (c.wip_limit !== null && c.wip_limit > 0 && count >= c.wip_limit)
      throw new ApiError(409, 'WIP_LIMIT', `Column "${c.title}" is at its limit of ${c.wip_limit} tasks`)
  }

  createTask(b: BoardRec, user: UserRec, body: Record<string, unknown>) {
    const c = this.column(b.id, text(body, 'column_id', 200, true))
    this.checkWip(c, null)
    const now = this.app.now()
    const t: TaskRec = {
      id: this.app.store.id(),
      board_id: b.id,
      column_id: c.id,
      title: '',
      description: '',
      priority: 'none',
      assignees: [],
      due_date: null,
      labels: [],
      cover_color: '',
      position: 0,
      created_by: user.id,
      created_at: now,
      updated_at: now,
      completed_at: c.is_done_column ? now : null,
      archived: false,
      archived_at: null,
    }
    if (!has(body, 'title')) text(body, 'title', 500, true)
    this.applyTaskFields(t, body, b)
    const list = this.tasksIn(c.id)
    list.splice(Math.min(intIn(body, 'position', 0, 1_000_000) ?? list.length, list.length), 0, t)
    this.renumber(list)
    this.d.tasks.push(t)
    this.touch()
    const view = this.taskView(t)
    this.emit(b.id, 'board.task_created', { task: view, column_id: c.id })
    return view
  }

  updateTask(b: BoardRec, t: TaskRec, body: Record<string, unknown>) {
    this.applyTaskFields(t, body, b)
    t.updated_at = this.app.now()
    this.touch()
    return this.taskUpdated(t)
  }

  private taskUpdated(t: TaskRec) {
    const view = this.taskView(t)
    this.emit(t.board_id, 'board.task_updated', { task: view })
    return view
  }

  deleteTask(b: BoardRec, t: TaskRec): void {
    this.d.tasks = this.d.tasks.filter((x) => x !== t)
    this.d.comments = this.d.comments.filter((x) => x.task_id !== t.id)
    if (!t.archived) this.renumber(this.tasksIn(t.column_id))
    this.touch()
    this.emit(b.id, 'board.task_deleted', { task_id: t.id })
  }

  moveTask(b: BoardRec, t: TaskRec, body: Record<string, unknown>) {
    if (t.archived) throw conflict('Archived tasks cannot be moved')
    const to = has(body, 'column_id')
      ? this.column(b.id, text(body, 'column_id', 200, true))
      : this.column(b.id, t.column_id)
    const from = t.column_id
    if (to.id !== from) this.checkWip(to, t)
    const source = this.tasksIn(from).filter((x) => x !== t)
    const target = to.id === from ? source : this.tasksIn(to.id)
    const at = Math.min(intIn(body, 'position', 0, 1_000_000) ?? target.length, target.length)
    target.splice(at, 0, t)
    t.column_id = to.id
    this.renumber(source)
    this.renumber(target)
    if (to.id !== from) t.completed_at = to.is_done_column ? this.app.now() : null
    t.updated_at = this.app.now()
    this.touch()
    const view = this.taskView(t)
    this.emit(b.id, 'board.task_moved', { task: view, from_column_id: from, to_column_id: to.id, position: t.position })
    return view
  }

  archive(b: BoardRec, t: TaskRec, archive: boolean) {
    if (t.archived === archive) return this.taskView(t)
    const now = this.app.now()
    if (archive) {
      t.archived = true
      t.archived_at = now
      this.renumber(this.tasksIn(t.column_id))
    } else {
      // Back at the end of its column, or of the first column when that one is gone.
      if (!this.d.columns.some((c) => c.id === t.column_id)) {
        const first = this.columns(b.id)[0]
        if (!first) throw conflict('The board has no column to put the task back into')
        t.column_id = first.id
      }
      t.position = this.tasksIn(t.column_id).length
      t.archived = false
      t.archived_at = null
    }
    t.updated_at = now
    this.touch()
    return this.taskUpdated(t)
  }

  archived(b: BoardRec) {
    const tasks = this.d.tasks
      .filter((t) => t.board_id === b.id && t.archived)
      .sort((x, y) => (y.archived_at ?? '').localeCompare(x.archived_at ?? ''))
      .map((t) => this.taskView(t))
    return { tasks, total: tasks.length }
  }

  /** Archives the tasks that have sat in a done column longer than the board's limit. */
  autoArchive(b: BoardRec) {
    const limit = Date.now() - b.auto_archive_days * DAY_MS
    const done = new Set(
      this.columns(b.id)
        .filter((c) => c.is_done_column)
        .map((c) => c.id),
    )
    const old = this.d.tasks.filter(
      (t) =>
        t.board_id === b.id &&
        !t.archived &&
        done.has(t.column_id) &&
        Date.parse(t.completed_at ?? t.updated_at) < limit,
    )
    for (const t of old) this.archive(b, t, true)
    return { archived_count: old.length, task_ids: old.map((t) => t.id) }
  }

  // --- comments ---

  commentView(c: CommentRec) {
    const u = this.app.store.user(c.user_id)
    return {
      ...c,
      user: u ? { id: u.id, display_name: u.display_name, avatar_url: abs(this.app.store, u.avatar_url) } : null,
    }
  }

  comments(t: TaskRec) {
    return this.d.comments.filter((c) => c.task_id === t.id).map((c) => this.commentView(c))
  }

  comment(t: TaskRec, user: UserRec, body: Record<string, unknown>) {
    const c: CommentRec = {
      id: this.app.store.id(),
      board_id: t.board_id,
      task_id: t.id,
      user_id: user.id,
      content: text(body, 'content', 10000, true),
      created_at: this.app.now(),
    }
    this.d.comments.push(c)
    this.touch()
    // Others see the new count on the card; an open task detail reloads its comments.
    this.taskUpdated(t)
    return this.commentView(c)
  }

  // --- AI rewrite ---

  /** Answers at once; the rewrite reaches the asking user as "board.ai_improve_result". */
  improve(workspaceId: string, user: UserRec, body: Record<string, unknown>) {
    this.workspace(workspaceId, user)
    const taskId = text(body, 'task_id', 200, true)
    const t = this.d.tasks.find((x) => x.id === taskId)
    const b = t && this.d.boards.find((x) => x.id === t.board_id && x.workspace_id === workspaceId)
    if (!t || !b) throw notFound('Task not found')
    this.board(workspaceId, b.id, user, 'editor')
    const title = has(body, 'title') ? text(body, 'title', 500) : t.title
    const description = has(body, 'description') ? text(body, 'description', 20000) : t.description
    const prompt = text(body, 'prompt', 2000)
    const requestId = this.app.store.id()
    const result = {
      task_id: t.id,
      request_id: requestId,
      status: 'completed',
      ...improveText(title, description, prompt),
    }
    setTimeout(() => this.emit(b.id, 'board.ai_improve_result', result, user.id), 30).unref()
    return { status: 'processing', task_id: t.id, request_id: requestId }
  }

  // --- agents' pending actions ---

  propose(b: BoardRec, body: Record<string, unknown>) {
    const kind = text(body, 'kind', 40, true) as ActionRec['kind']
    if (!(ACTION_KINDS as readonly string[]).includes(kind))
      throw badRequest(`kind must be one of ${ACTION_KINDS.join(', ')}`, 'VALIDATION_ERROR')
    const payload = isPlainObject(body.payload) ? { ...body.payload } : {}
    if (kind === 'create_task') {
      this.column(b.id, text(payload, 'column_id', 200, true))
      text(payload, 'title', 500, true)
    } else {
      this.task(b.id, text(payload, 'task_id', 200, true))
      if (kind === 'move_task') this.column(b.id, text(payload, 'column_id', 200, true))
    }
    const agent = this.app.store.data.users.find((u) => u.is_bot && this.app.store.membership(b.workspace_id, u.id))
    const a: ActionRec = {
      id: this.app.store.id(),
      board_id: b.id,
      workspace_id: b.workspace_id,
      agent_id: agent?.id ?? '',
      agent_name: text(body, 'agent_name', 100) || agent?.display_name || 'Agent',
      kind,
      summary: text(body, 'summary', 500) || defaultSummary(kind, payload),
      payload,
      created_at: this.app.now(),
    }
    this.d.actions.push(a)
    this.touch()
    return this.actionView(a)
  }

  resolve(actionId: string, user: UserRec, body: Record<string, unknown>) {
    const a = this.d.actions.find((x) => x.id === actionId)
    if (!a || !this.role(a.board_id, user.id)) throw notFound('Pending action not found')
    const approved = boolOf(body, 'approved')
    const b = this.board(a.workspace_id, a.board_id, user, 'editor')
    // Resolved once, whatever happens next: a failed apply does not leave it waiting.
    this.d.actions = this.d.actions.filter((x) => x !== a)
    this.touch()
    if (!approved) return { action_id: a.id, status: 'rejected' }
    const p = a.payload
    let task
    if (a.kind === 'create_task') task = this.createTask(b, user, p)
    else {
      const t = this.task(b.id, text(p, 'task_id', 200, true))
      if (a.kind === 'move_task') task = this.moveTask(b, t, p)
      else if (a.kind === 'archive_task') task = this.archive(b, t, true)
      else {
        const fields = { ...p }
        delete fields.task_id
        task = this.updateTask(b, t, fields)
      }
    }
    return { action_id: a.id, status: 'applied', task }
  }
}

function defaultSummary(kind: string, p: Record<string, unknown>): string {
  switch (kind) {
    case 'create_task':
      return `Create task "${String(p.title)}"`
    case 'move_task':
      return 'Move a task to another column'
    case 'archive_task':
      return 'Archive a task'
    default:
      return 'Update a task'
  }
}

const sentence = (s: string) => s.charAt(0).toUpperCase() + s.slice(1)

/** A deterministic rewrite: a tidy imperative title and a description with goal and checklist. */
export function improveText(title: string, description: string, prompt: string) {
  const cleanTitle =
    sentence(
      title
        .trim()
        .replace(/\s+/g, ' ')
        .replace(/[.!?]+$/, ''),
    ) || 'Untitled task'
  const body = description.trim().replace(/\s+\n/g, '\n')
  const short = /short|brief|concise/i.test(prompt)
  const goal = body ? sentence(body.split(/\n+/)[0].replace(/[.!]*$/, '.')) : `${cleanTitle}.`
  const lines = short
    ? [goal]
    : [
        '## Goal',
        goal,
        '',
        '## Acceptance criteria',
        `- ${cleanTitle} is done and reviewed`,
        '- Tests cover the change',
        '- The team is told in the channel',
      ]
  if (prompt.trim() && !short) lines.push('', `_Focus: ${prompt.trim()}_`)
  return { title: cleanTitle, description: lines.join('\n') }
}

// --- demo data ------------------------------------------------------------------------------------

/** A demo board with its columns, tasks, a comment and one waiting agent proposal. */
export function seedBoards(app: App, ws: WorkspaceRec, people: UserRec[], agent: UserRec, end: number): void {
  const d = boardsData(app.store)
  const [owner, ...others] = people
  const at = (days: number) => iso(end - days * DAY_MS)
  const b: BoardRec = {
    id: app.store.id(),
    workspace_id: ws.id,
    name: 'Product roadmap',
    description: 'What we ship this quarter',
    icon: '🗺️',
    created_by: owner.id,
    created_at: at(20),
    updated_at: at(1),
    auto_archive_days: 7,
  }
  d.boards.push(b)
  d.members.push({ board_id: b.id, user_id: owner.id, role: 'owner', added_at: b.created_at })
  others.forEach((u, i) =>
    d.members.push({
      board_id: b.id,
      user_id: u.id,
      role: i === others.length - 1 ? 'viewer' : 'editor',
      added_at: b.created_at,
    }),
  )
  d.members.push({ board_id: b.id, user_id: agent.id, role: 'editor', added_at: b.created_at })
  const cols = (
    [
      ['Backlog', '#64748b', null, false],
      ['To do', '#eab308', null, false],
      ['In progress', '#3b82f6', 3, false],
      ['Done', '#22c55e', null, true],
    ] as const
  ).map(([title, colour, wip, done], i) => {
    const c: ColumnRec = {
      id: app.store.id(),
      board_id: b.id,
      title,
      color: colour,
      position: i,
      wip_limit: wip,
      is_done_column: done,
      created_at: b.created_at,
    }
    d.columns.push(c)
    return c
  })
  const tasks: [number, string, string, string, string[], number[]][] = [
    [0, 'Dark mode for the board view', 'Colours follow the theme.', 'low', ['design'], []],
    [0, 'Export a board as CSV', '', 'none', [], []],
    [1, 'Search inside threads', 'Results should include replies.', 'medium', ['search'], [1]],
    [1, 'Sidebar redesign', 'Mock-ups are in the design channel.', 'high', ['design'], [2]],
    [2, 'File upload progress', 'Show a bar while large files upload.', 'urgent', ['uploads'], [0, 1]],
    [2, 'Release notes for 2.0', '', 'medium', ['docs'], [3]],
    [3, 'Onboarding checklist', 'New people see it on their first day.', 'medium', [], [0]],
    [3, 'Fix flaky huddle test', '', 'high', ['bug'], [1]],
  ]
  const counts = new Map<string, number>()
  tasks.forEach(([col, title, description, priority, labels, who], i) => {
    const c = cols[col]
    const pos = counts.get(c.id) ?? 0
    counts.set(c.id, pos + 1)
    d.tasks.push({
      id: app.store.id(),
      board_id: b.id,
      column_id: c.id,
      title,
      description,
      priority,
      assignees: who.map((k) => people[k].id),
      due_date: i % 3 === 0 ? at(-7 - i).slice(0, 10) : null,
      labels,
      cover_color: '',
      position: pos,
      created_by: owner.id,
      created_at: at(15 - i),
      updated_at: at(col === 3 ? 10 : 2),
      completed_at: col === 3 ? at(i === 7 ? 2 : 10) : null,
      archived: false,
      archived_at: null,
    })
  })
  const upload = d.tasks.find((t) => t.title === 'File upload progress')!
  d.comments.push({
    id: app.store.id(),
    board_id: b.id,
    task_id: upload.id,
    user_id: people[1].id,
    content: 'The bar works for chunks above 5 MB now.',
    created_at: at(1),
  })
  d.actions.push({
    id: app.store.id(),
    board_id: b.id,
    workspace_id: ws.id,
    agent_id: agent.id,
    agent_name: agent.display_name,
    kind: 'create_task',
    summary: 'Create task "Write the 2.0 announcement"',
    payload: { column_id: cols[1].id, title: 'Write the 2.0 announcement', priority: 'medium' },
    created_at: at(0.5),
  })
}
