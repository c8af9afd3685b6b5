// The widget dashboard's entries: every widget of a channel's messages, newest message first.
import { messageWidgets } from './blocks'
import type { Widget, WidgetType } from './types'

export interface DashboardEntry {
  key: string
  messageId: string
  userId: string
  created: string
  widget: Widget
}

interface MessageLike {
  id: string
  user_id: string
  created: string
  content?: string | null
  is_deleted?: boolean
}

export function dashboardEntries(messages: readonly MessageLike[]): DashboardEntry[] {
  const out: DashboardEntry[] = []
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i]
    if (m.is_deleted || !m.content?.includes('```')) continue
    for (const w of messageWidgets(m.content).widgets)
      out.push({ key: `${m.id}:${w.start}`, messageId: m.id, userId: m.user_id, created: m.created, widget: w.widget })
  }
  return out
}

/** The types present, each with its count, in the order they first appear. */
export function typeCounts(entries: readonly DashboardEntry[]): { type: WidgetType; count: number }[] {
  const counts = new Map<WidgetType, number>()
  for (const e of entries) counts.set(e.widget.type, (counts.get(e.widget.type) ?? 0) + 1)
  return [...counts].map(([type, count]) => ({ type, count }))
}
