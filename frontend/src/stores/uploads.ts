// Attachments on their way to the platform: the message is posted first (saying how many files will
// follow), then each file goes up on its own, one at a time. Each message's files keep their states
// here, so the message can show progress, a failed file can be tried again and a queued one cancelled.
import { defineStore } from 'pinia'
import { shallowReactive } from 'vue'
import { SendEncryptedDMMessage, SendMessage, UploadFile } from '../host/bindings'
import type { File as FileRec } from '../host/bindings'
import type { Message } from '../lib/chat/shapes'
import { errorText } from '../lib/errors'
import {
  newItems,
  nextToStart,
  progressOf,
  toBase64,
  transition,
  type UploadEvent,
  type UploadItem,
} from '../lib/files/uploads'
import { useMessagesStore, type Target } from './messages'
import { useSessionStore } from './session'
import { useEncryptionStore } from './encryption'
import { withPlain } from '../lib/e2e/messages'

export interface UploadBatch {
  messageId: string
  target: Target
  items: UploadItem[]
}

/** The platform's reply to an upload is the whole body: the record itself or an envelope around it. */
export function uploadedRecord(reply: unknown): FileRec | null {
  const r = reply as { success?: unknown; data?: unknown; id?: unknown } | null
  if (!r || typeof r !== 'object') return null
  if (r.success === true && r.data && typeof r.data === 'object') return r.data as FileRec
  return typeof r.id === 'string' ? (r as unknown as FileRec) : null
}

export const useUploadsStore = defineStore('uploads', () => {
  const session = useSessionStore()
  const messages = useMessagesStore()
  const e2e = useEncryptionStore()
  const batches = shallowReactive(new Map<string, UploadBatch>())
  // The picked files, kept for a retry; they never leave this page.
  const blobs = new Map<string, Blob>()

  function batch(messageId: string): UploadBatch | undefined {
    return batches.get(messageId)
  }

  function progress(messageId: string) {
    const b = batches.get(messageId)
    return b ? progressOf(b.items) : null
  }

  function update(messageId: string, key: string, ev: UploadEvent): void {
    const b = batches.get(messageId)
    if (!b) return
    batches.set(messageId, { ...b, items: b.items.map((i) => (i.key === key ? transition(i, ev) : i)) })
  }

  function attach(b: UploadBatch, rec: FileRec): void {
    const m = messages.find(b.target.channelId, b.messageId)
    if (!m || (m.files ?? []).some((f) => f.id === rec.id)) return
    messages.applyUpdate(b.target.channelId, { ...m, files: [...(m.files ?? []), rec] })
  }

  /** Sends the queued files of the message, one after another, until none is left. */
  async function pump(messageId: string): Promise<void> {
    for (;;) {
      const b = batches.get(messageId)
      const next = b && nextToStart(b.items)
      if (!b || !next) return
      update(messageId, next.key, { type: 'start' })
      try {
        const blob = blobs.get(next.key)
        if (!blob) throw new Error('The file is no longer available')
        const reply = await UploadFile(
          session.accessToken(),
          b.target.workspaceId,
          b.target.channelId,
          messageId,
          next.name,
          toBase64(await blob.arrayBuffer()),
        )
        update(messageId, next.key, { type: 'success' })
        blobs.delete(next.key)
        const rec = uploadedRecord(reply)
        if (rec) attach(b, rec)
      } catch (e) {
        console.error('[uploads] upload failed:', errorText(e))
        update(messageId, next.key, { type: 'failure', error: errorText(e, 'Upload failed') })
      }
    }
  }

  /** Posts the message with its files announced, then uploads them. */
  async function send(target: Target, content: string, files: File[]): Promise<Message> {
    const metadata = { pending_file_count: files.length }
    const token = session.accessToken()
    let sent: Message
    if (target.isDM) {
      // A caption in a DM of people is sealed like any other message there.
      const s = content ? await e2e.seal(target.channelId, true, content) : { content, encrypted: false, keyVersion: 0 }
      sent = withPlain(
        await SendEncryptedDMMessage(token, target.channelId, s.content, s.encrypted, s.keyVersion, '', metadata),
        content,
      )
    } else sent = await SendMessage(token, target.channelId, content, metadata)
    messages.applyNew(target.channelId, sent)
    const items = newItems(files, sent.id)
    items.forEach((it, i) => blobs.set(it.key, files[i]!))
    batches.set(sent.id, { messageId: sent.id, target, items })
    void pump(sent.id)
    return sent
  }

  function retry(messageId: string, key?: string): void {
    const b = batches.get(messageId)
    if (!b) return
    for (const i of b.items)
      if (i.state === 'failed' && (!key || i.key === key)) update(messageId, i.key, { type: 'retry' })
    void pump(messageId)
  }

  function cancel(messageId: string, key: string): void {
    update(messageId, key, { type: 'cancel' })
    const b = batches.get(messageId)
    if (b?.items.find((i) => i.key === key)?.state === 'cancelled') blobs.delete(key)
  }

  function reset(): void {
    batches.clear()
    blobs.clear()
  }

  return { batches, batch, progress, send, retry, cancel, reset }
})
