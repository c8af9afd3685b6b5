// How a conversation is named in the activity, threads and saved lists.
import { dmLabel } from '../../lib/chat/names'
import { useChatStore } from '../../stores/chat'

export function conversationLabel(channelId: string, me: string): string {
  const chat = useChatStore()
  const c = chat.channel(channelId)
  if (c) return `#${c.name}`
  const d = chat.dm(channelId)
  if (d) return dmLabel(d, me, chat.membersById)
  return 'a conversation'
}

/** The path that opens a conversation of the current workspace, with a message or thread to show. */
export function conversationPath(channelId: string, opts: { message?: string; thread?: string } = {}): string {
  const chat = useChatStore()
  const w = chat.currentWorkspace
  const base = `/w/${encodeURIComponent(w?.slug || w?.id || '')}`
  const kind = chat.dm(channelId) ? 'dm' : 'channel'
  const q = new URLSearchParams()
  if (opts.thread) q.set('thread', opts.thread)
  if (opts.message) q.set('message', opts.message)
  const qs = q.toString()
  return `${base}/${kind}/${encodeURIComponent(channelId)}${qs ? `?${qs}` : ''}`
}
