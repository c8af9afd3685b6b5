// Event names the page listens to on each socket, in the order they are registered.

export const CHAT_TOPIC = 'chat:lobby'
export const USER_TOPIC_PREFIX = 'user_notifications:'

export const CHAT_EVENTS = [
  'message.new',
  'message.update',
  'message.delete',
  'reaction.add',
  'reaction.remove',
  'typing',
  'stop_typing',
  'presence.change',
  'user.online',
  'user.offline',
  'subscribed',
  'unsubscribed',
  'huddle.started',
  'huddle.ended',
  'huddle.chat',
  'huddle.session_created',
  'huddle.connector.attached',
  'huddle.connector.detached',
  'huddle.poll_update',
  'huddle.poll_text_response',
  'huddle.transcription',
  'huddle.voice_translation',
  'device.new',
  'device.revoked',
  'board.subscribed',
  'board.unsubscribed',
  'board.task_created',
  'board.task_updated',
  'board.task_moved',
  'board.task_deleted',
  'board.column_created',
  'board.column_updated',
  'board.column_deleted',
  'board.columns_reordered',
  'board.ai_improve_result',
  'board.cursor_move',
  'canvas.element_created',
  'canvas.element_updated',
  'canvas.element_deleted',
  'canvas.updated',
  'canvas.deleted',
  'canvas.member_added',
  'canvas.member_removed',
  'resource.update',
  'sharepad.update',
  'error',
] as const

export const USER_EVENTS = [
  'workspace.message_new',
  'workspace.unread',
  'workspace.invite',
  'workspace.bot_updated',
  'notification.new',
  'pong',
] as const

export type ChatEventName = (typeof CHAT_EVENTS)[number]
export type UserEventName = (typeof USER_EVENTS)[number]

/** An incoming event as listeners get it: the payload with its name in `type`. */
export interface RealtimeEvent {
  type: string
  [k: string]: unknown
}

/** A member read from the top of a payload first, then from its `data`. */
export function member(e: Record<string, unknown>, key: string): unknown {
  if (e[key] !== undefined && e[key] !== null) return e[key]
  const d = e.data
  if (d && typeof d === 'object') return (d as Record<string, unknown>)[key]
  return undefined
}

export function memberText(e: Record<string, unknown>, key: string): string {
  const v = member(e, key)
  return typeof v === 'string' ? v : typeof v === 'number' ? String(v) : ''
}
