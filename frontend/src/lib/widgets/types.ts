// The widgets an agent can embed in a message, with the members the renderers read. Members other
// than the required ones may be missing or of another type in what arrives; renderers read them
// through the helpers in format.ts.

export type Json = null | boolean | number | string | Json[] | { [k: string]: Json }

export interface ListWidget {
  type: 'list'
  title?: string
  items: string[]
  ordered?: boolean
}
export interface ChecklistItem {
  label?: string
  checked?: boolean
}
export interface ChecklistWidget {
  type: 'checklist'
  title?: string
  items: ChecklistItem[]
}
export interface TableWidget {
  type: 'table'
  title?: string
  columns: unknown[]
  rows: unknown[]
}
export interface KpiMetric {
  label?: string
  value?: number | string
  unit?: string
  delta?: string | number
  trend?: string
}
export interface KpiWidget {
  type: 'kpi'
  title?: string
  metrics: KpiMetric[]
}
export interface Card {
  icon?: string
  title?: string
  body?: string
  color?: string
}
export interface CardsWidget {
  type: 'cards'
  title?: string
  cards: Card[]
}
export interface PollOption {
  label?: string
  votes?: number
}
export interface PollTextResponse {
  id?: string
  text?: string
  voter?: { userId?: string; displayName?: string } | string
  createdAt?: string | number
}
export interface PollWidget {
  type: 'poll'
  title?: string
  question: string
  options: PollOption[]
  mode: 'choice' | 'open-text' | string
  anonymous?: boolean
  closed?: boolean
  multiSelect?: boolean
  textPlaceholder?: string
  textMaxLength?: number
  textResponses: PollTextResponse[]
  total?: number
}
export interface TimelineEvent {
  label?: string
  time?: string
  description?: string
  status?: 'done' | 'active' | 'pending' | string
}
export interface TimelineWidget {
  type: 'timeline'
  title?: string
  events: TimelineEvent[]
}
export interface QuoteWidget {
  type: 'quote'
  title?: string
  text: string
  attribution?: string
}
export interface ProgressBar {
  label?: string
  value?: number | string
  color?: string
}
export interface ProgressWidget {
  type: 'progress'
  title?: string
  bars: ProgressBar[]
}
export interface WebpageWidget {
  type: 'webpage'
  title?: string
  url: string
  height?: number
}
export interface ImageWidget {
  type: 'image'
  title?: string
  url: string
  alt?: string
  caption?: string
}
export interface EmailMessage {
  from?: string
  to?: string
  date?: string
  body?: string
  collapsed?: boolean
}
export interface EmailWidget {
  type: 'email'
  title?: string
  subject: string
  messages: EmailMessage[]
}
export interface ContactField {
  icon?: string
  label?: string
  value?: string
}
export interface ContactWidget {
  type: 'contact'
  title?: string
  avatar?: string
  name: string
  role?: string
  company?: string
  fields: ContactField[]
  deal?: { name?: string; stage?: string; value?: string | number }
}
/** Drawn by the map widget; only the map tool and the share pad make one, never a message block. */
export interface MapWidgetRecord {
  type: 'map'
  title?: string
  [k: string]: unknown
}

export type Widget =
  | ListWidget
  | ChecklistWidget
  | TableWidget
  | KpiWidget
  | CardsWidget
  | PollWidget
  | TimelineWidget
  | QuoteWidget
  | ProgressWidget
  | WebpageWidget
  | ImageWidget
  | EmailWidget
  | ContactWidget
  | MapWidgetRecord

export type WidgetType = Widget['type']
