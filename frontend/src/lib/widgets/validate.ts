// Which widgets are shown: the type table with the members each type must carry. A widget of
// another type, or without a required member, is dropped.
import type { PollWidget, Widget, WidgetType } from './types'

type Obj = Record<string, unknown>
type Check = (w: Obj) => boolean

const isText = (v: unknown): v is string => typeof v === 'string'
const isList = Array.isArray

const CHECKS: Record<Exclude<WidgetType, 'map'>, Check> = {
  list: (w) => isList(w.items) && w.items.every(isText),
  checklist: (w) => isList(w.items),
  table: (w) => isList(w.columns) && isList(w.rows),
  kpi: (w) => isList(w.metrics),
  cards: (w) => isList(w.cards),
  poll: (w) => w.question !== undefined && w.question !== null && (w.mode === 'open-text' || isList(w.options)),
  timeline: (w) => isList(w.events),
  quote: (w) => isText(w.text),
  progress: (w) => isList(w.bars),
  webpage: (w) => isText(w.url),
  image: (w) => isText(w.url),
  email: (w) => isText(w.subject) && isList(w.messages),
  contact: (w) => isText(w.name) && isList(w.fields),
}

/** The widget types a message block may carry, in the table's order. */
export const MESSAGE_WIDGET_TYPES = Object.keys(CHECKS) as Exclude<WidgetType, 'map'>[]

/** Every widget type a renderer knows, the map included. */
export const WIDGET_TYPES: WidgetType[] = [...MESSAGE_WIDGET_TYPES, 'map']

export function isObject(v: unknown): v is Obj {
  return typeof v === 'object' && v !== null && !Array.isArray(v)
}

/**
 * The widget as shown, or null when it is dropped. A poll is completed with empty option and
 * answer lists and the "choice" mode when they are missing. A map is never taken from a message.
 */
export function checkWidget(value: unknown): Widget | null {
  if (!isObject(value) || !isText(value.type)) return null
  const check = (CHECKS as Record<string, Check | undefined>)[value.type]
  if (!check || !Object.hasOwn(CHECKS, value.type) || !check(value)) return null
  if (value.type === 'poll') {
    const poll: PollWidget = {
      ...(value as unknown as PollWidget),
      options: isList(value.options) ? (value.options as PollWidget['options']) : [],
      textResponses: isList(value.textResponses) ? (value.textResponses as PollWidget['textResponses']) : [],
      mode: isText(value.mode) && value.mode ? value.mode : 'choice',
    }
    return poll
  }
  return value as unknown as Widget
}

/** A widget that arrives another way (the share pad, the map tool): any known type, the map included. */
export function isKnownWidget(value: unknown): value is Widget {
  return isObject(value) && isText(value.type) && (value.type === 'map' || checkWidget(value) !== null)
}
