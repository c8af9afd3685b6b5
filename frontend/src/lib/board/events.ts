// Board events from the chat socket applied to the page's copy of the open board.
import {
  fromDetail,
  removeColumn,
  removeTask,
  replaceTask,
  toColumn,
  toTask,
  upsertColumn,
  orderColumns,
  placeTask,
  findTask,
  type BoardState,
} from './model'

export interface BoardEvent {
  type: string
  board_id?: unknown
  data?: unknown
  [k: string]: unknown
}

export interface Applied {
  state: BoardState
  /** The event touched the board. */
  changed: boolean
  /** The task being dragged is gone (deleted or archived): the drag must end. */
  dragLost: boolean
}

const isObj = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v)

/**
 * Applies one event for `boardId`; events of other boards and unknown ones change nothing. A task
 * being dragged follows remote changes like any other (the drop then starts from where it is now).
 */
export function applyBoardEvent(s: BoardState, e: BoardEvent, boardId: string, draggingTaskId = ''): Applied {
  const same = { state: s, changed: false, dragLost: false }
  if (e.board_id !== boardId) return same
  const d = isObj(e.data) ? e.data : {}
  let next: BoardState
  switch (e.type) {
    case 'board.task_created': {
      const t = toTask(d.task, typeof d.column_id === 'string' ? d.column_id : '')
      if (!t) return same
      const columnId = typeof d.column_id === 'string' && d.column_id ? d.column_id : t.column_id
      next = placeTask(s, t, columnId, t.position)
      break
    }
    case 'board.task_updated': {
      const t = toTask(d.task)
      if (!t) return same
      next = replaceTask(s, t)
      break
    }
    case 'board.task_moved': {
      const t = toTask(d.task)
      if (!t) return same
      const to = typeof d.to_column_id === 'string' && d.to_column_id ? d.to_column_id : t.column_id
      const pos = typeof d.position === 'number' ? d.position : t.position
      next = placeTask(s, t, to, pos)
      break
    }
    case 'board.task_deleted':
      if (typeof d.task_id !== 'string') return same
      next = removeTask(s, d.task_id)
      break
    case 'board.column_created':
    case 'board.column_updated': {
      const c = toColumn(d.column)
      if (!c) return same
      next = upsertColumn(s, c)
      break
    }
    case 'board.column_deleted':
      if (typeof d.column_id !== 'string') return same
      next = removeColumn(s, d.column_id)
      break
    case 'board.columns_reordered': {
      if (!Array.isArray(d.columns)) return same
      const ids = d.columns.map((c) => (isObj(c) ? c.id : c)).filter((x): x is string => typeof x === 'string')
      next = orderColumns(s, ids)
      break
    }
    default:
      return same
  }
  const dragLost = !!draggingTaskId && !!findTask(s, draggingTaskId) && !findTask(next, draggingTaskId)
  return { state: next, changed: next !== s, dragLost }
}

export { fromDetail }
