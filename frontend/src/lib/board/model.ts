// The board as the page holds it: columns in order, each with its live tasks in order. Every
// operation returns a new state (the store swaps it in whole) and keeps positions dense.

export interface Task {
  id: string
  column_id: string
  title: string
  description: string
  priority: string
  assignees: string[]
  due_date: string | null
  labels: string[]
  cover_color: string
  position: number
  archived: boolean
  comment_count: number
  completed_at?: string | null
  created_at?: string
  updated_at?: string
  archived_at?: string | null
  [k: string]: unknown
}

export interface Column {
  id: string
  title: string
  color: string
  position: number
  wip_limit: number | null
  is_done_column: boolean
  tasks: Task[]
}

export interface BoardState {
  columns: Column[]
}

export interface Member {
  user_id: string
  display_name: string
  avatar_url: string
  email: string
  role: string
}

export interface PendingAction {
  id: string
  kind: string
  summary: string
  agent_name: string
  payload: Record<string, unknown>
  created_at?: string
}

export const PRIORITIES = ['none', 'low', 'medium', 'high', 'urgent'] as const

type Raw = Record<string, unknown>
const isObj = (v: unknown): v is Raw => !!v && typeof v === 'object' && !Array.isArray(v)
const str = (v: unknown, d = '') => (typeof v === 'string' ? v : d)
const num = (v: unknown, d = 0) => (typeof v === 'number' && Number.isFinite(v) ? v : d)
const texts = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [])

/** A task from the platform's JSON; assignees from "assignees", else the single "assignee". */
export function toTask(raw: unknown, columnId = ''): Task | null {
  if (!isObj(raw) || typeof raw.id !== 'string' || !raw.id) return null
  const assignees = Array.isArray(raw.assignees) ? texts(raw.assignees) : raw.assignee ? [str(raw.assignee)] : []
  return {
    ...raw,
    id: raw.id,
    column_id: str(raw.column_id, columnId),
    title: str(raw.title),
    description: str(raw.description),
    priority: str(raw.priority, 'none') || 'none',
    assignees,
    due_date: typeof raw.due_date === 'string' && raw.due_date ? raw.due_date : null,
    labels: texts(raw.labels),
    cover_color: str(raw.cover_color),
    position: num(raw.position),
    archived: raw.archived === true,
    comment_count: num(raw.comment_count),
  }
}

export function toColumn(raw: unknown): Column | null {
  if (!isObj(raw) || typeof raw.id !== 'string' || !raw.id) return null
  const tasks = Array.isArray(raw.tasks)
    ? raw.tasks.map((t) => toTask(t, raw.id as string)).filter((t): t is Task => !!t && !t.archived)
    : []
  return {
    id: raw.id,
    title: str(raw.title),
    color: str(raw.color),
    position: num(raw.position),
    wip_limit: typeof raw.wip_limit === 'number' ? raw.wip_limit : null,
    is_done_column: raw.is_done_column === true,
    tasks: sortByPosition(tasks),
  }
}

function sortByPosition<T extends { position: number }>(list: T[]): T[] {
  return [...list].sort((a, b) => a.position - b.position)
}

function renumber<T extends { position: number }>(list: T[]): T[] {
  return list.map((x, i) => (x.position === i ? x : { ...x, position: i }))
}

/** The board detail: columns with nested tasks, or a flat "tasks" list beside them. */
export function fromDetail(detail: unknown): BoardState {
  const d = isObj(detail) ? detail : {}
  const columns = (Array.isArray(d.columns) ? d.columns : []).map(toColumn).filter((c): c is Column => !!c)
  if (Array.isArray(d.tasks)) {
    for (const raw of d.tasks) {
      const t = toTask(raw)
      const c = t && !t.archived && columns.find((x) => x.id === t.column_id)
      if (t && c && !c.tasks.some((x) => x.id === t.id)) c.tasks.push(t)
    }
  }
  return {
    columns: renumber(sortByPosition(columns)).map((c) => ({ ...c, tasks: renumber(sortByPosition(c.tasks)) })),
  }
}

export function findTask(s: BoardState, taskId: string): { column: Column; index: number; task: Task } | null {
  for (const column of s.columns) {
    const index = column.tasks.findIndex((t) => t.id === taskId)
    if (index >= 0) return { column, index, task: column.tasks[index] }
  }
  return null
}

export function removeTask(s: BoardState, taskId: string): BoardState {
  if (!findTask(s, taskId)) return s
  return {
    columns: s.columns.map((c) =>
      c.tasks.some((t) => t.id === taskId) ? { ...c, tasks: renumber(c.tasks.filter((t) => t.id !== taskId)) } : c,
    ),
  }
}

/** Puts the task into the column at the position (clamped), replacing any copy of it elsewhere. */
export function placeTask(s: BoardState, task: Task, columnId: string, position: number): BoardState {
  if (!s.columns.some((c) => c.id === columnId)) return removeTask(s, task.id)
  const without = removeTask(s, task.id)
  return {
    columns: without.columns.map((c) => {
      if (c.id !== columnId) return c
      const at = Math.max(0, Math.min(Math.trunc(position), c.tasks.length))
      const tasks = [...c.tasks]
      tasks.splice(at, 0, { ...task, column_id: columnId })
      return { ...c, tasks: renumber(tasks) }
    }),
  }
}

/** The local move: the position counts in the target column without the task, as the platform does. */
export function moveTask(s: BoardState, taskId: string, columnId: string, position: number): BoardState {
  const at = findTask(s, taskId)
  if (!at) return s
  return placeTask(s, at.task, columnId, position)
}

/** A changed task: replaced where it is, moved when its column changed, added when new, gone when archived. */
export function replaceTask(s: BoardState, task: Task): BoardState {
  if (task.archived) return removeTask(s, task.id)
  const at = findTask(s, task.id)
  if (at && at.column.id === task.column_id) {
    return {
      columns: s.columns.map((c) =>
        c === at.column
          ? { ...c, tasks: c.tasks.map((t) => (t.id === task.id ? { ...task, position: t.position } : t)) }
          : c,
      ),
    }
  }
  return placeTask(s, task, task.column_id, task.position)
}

export function upsertColumn(s: BoardState, col: Column): BoardState {
  const i = s.columns.findIndex((c) => c.id === col.id)
  if (i >= 0) {
    const old = s.columns[i]
    return {
      columns: s.columns.map((c) => (c.id === col.id ? { ...col, tasks: old.tasks, position: old.position } : c)),
    }
  }
  const columns = [...s.columns]
  columns.splice(Math.max(0, Math.min(col.position, columns.length)), 0, col)
  return { columns: renumber(columns) }
}

export function removeColumn(s: BoardState, columnId: string): BoardState {
  return { columns: renumber(s.columns.filter((c) => c.id !== columnId)) }
}

/** Columns in the given order; ones not named keep their relative order after them. */
export function orderColumns(s: BoardState, ids: string[]): BoardState {
  const named = ids.map((id) => s.columns.find((c) => c.id === id)).filter((c): c is Column => !!c)
  const rest = s.columns.filter((c) => !ids.includes(c.id))
  return { columns: renumber([...new Set([...named, ...rest])]) }
}

/** The column order after moving one column to an index. */
export function columnOrderAfterMove(s: BoardState, columnId: string, index: number): string[] {
  const ids = s.columns.map((c) => c.id).filter((id) => id !== columnId)
  if (ids.length === s.columns.length) return s.columns.map((c) => c.id)
  ids.splice(Math.max(0, Math.min(index, ids.length)), 0, columnId)
  return ids
}

export type Direction = 'up' | 'down' | 'left' | 'right'

/** Where a keyboard move takes a task: a step within its column, or to the same row of the next one. */
export function keyboardTarget(
  s: BoardState,
  taskId: string,
  dir: Direction,
): { columnId: string; position: number } | null {
  const at = findTask(s, taskId)
  if (!at) return null
  const ci = s.columns.indexOf(at.column)
  if (dir === 'up') return at.index > 0 ? { columnId: at.column.id, position: at.index - 1 } : null
  if (dir === 'down')
    return at.index < at.column.tasks.length - 1 ? { columnId: at.column.id, position: at.index + 1 } : null
  const next = s.columns[ci + (dir === 'left' ? -1 : 1)]
  if (!next) return null
  return { columnId: next.id, position: Math.min(at.index, next.tasks.length) }
}

/** True when the column is full for a task that comes from elsewhere. */
export function atWipLimit(col: Column, taskId = ''): boolean {
  if (!col.wip_limit || col.wip_limit <= 0) return false
  return col.tasks.filter((t) => t.id !== taskId).length >= col.wip_limit
}
