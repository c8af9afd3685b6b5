// The mail view's state: the mailboxes, the listed messages, the open message with its thread, and the
// actions on them, each a JMAP request through the host's relay.
import { defineStore } from 'pinia'
import { computed, ref, shallowRef } from 'vue'
import { GetMailCredentials, JmapProxy, ProvisionMailbox } from '../host/bindings'
import { MailClient } from '../lib/mail/client'
import * as J from '../lib/mail/jmap'
import { useSessionStore } from './session'

const message = (e: unknown, fallback: string) => {
  const m = e instanceof Error ? e.message : typeof e === 'string' ? e : ''
  return m.trim() || fallback
}

export const useMailStore = defineStore('mail', () => {
  const session = useSessionStore()
  const token = () => session.accessToken() ?? ''
  const client = shallowRef(
    new MailClient({
      credentials: () => GetMailCredentials(token()),
      provision: () => ProvisionMailbox(token()),
      proxy: (base, path, method, auth, body) => JmapProxy(base, path, method, auth, body),
    }),
  )

  const ready = ref(false)
  const loading = ref(false)
  const error = ref('')
  const mailboxes = ref<J.Mailbox[]>([])
  const currentId = ref<string | null>(null)
  const list = ref<J.ListEntry[]>([])
  const query = ref('')
  const searchedLocally = ref(false)
  const openId = ref<string | null>(null)
  const thread = ref<J.OpenMessage[]>([])
  // The client's fields are not reactive; the address is copied out once connected.
  const address = ref('')

  const sorted = computed(() => J.sortMailboxes(mailboxes.value))
  const current = computed(() => mailboxes.value.find((m) => m.id === currentId.value) ?? null)
  const open = computed(() => thread.value.find((m) => m.id === openId.value) ?? thread.value.at(-1) ?? null)
  const role = (r: string) => J.mailboxByRole(mailboxes.value, r)

  /** Messages grouped by thread, newest thread first, each showing its newest message. */
  const threads = computed(() => {
    const groups = new Map<string, J.ListEntry[]>()
    for (const e of list.value) {
      const k = e.threadId || e.id
      const g = groups.get(k)
      if (g) g.push(e)
      else groups.set(k, [e])
    }
    return [...groups.values()].map((g) => ({
      id: g[0].threadId || g[0].id,
      latest: g[0],
      count: g.length,
      unread: g.some((e) => !e.keywords.$seen),
      flagged: g.some((e) => e.keywords.$flagged),
    }))
  })

  async function run<T>(what: () => Promise<T>, fallback: string): Promise<T | undefined> {
    error.value = ''
    try {
      return await what()
    } catch (e) {
      error.value = message(e, fallback)
      return undefined
    }
  }

  async function loadMailboxes(): Promise<void> {
    const c = client.value
    mailboxes.value = J.readMailboxes(await c.call(J.mailboxesRequest(c.accountId)))
  }

  async function loadList(): Promise<void> {
    const c = client.value
    const q = query.value.trim()
    searchedLocally.value = false
    if (!q) {
      list.value = J.readList(await c.call(J.listRequest(c.accountId, currentId.value)))
      return
    }
    try {
      list.value = J.readList(await c.call(J.searchRequest(c.accountId, q)))
    } catch {
      // A server without a search index refuses text filters; look through the newest messages here.
      const recent = J.readList(await c.call(J.listRequest(c.accountId, null)))
      list.value = recent.filter((e) => J.matchesText(e, q))
      searchedLocally.value = true
    }
  }

  async function init(): Promise<void> {
    loading.value = true
    await run(async () => {
      await client.value.connect()
      address.value = client.value.creds?.address ?? ''
      await loadMailboxes()
      currentId.value = role('inbox')?.id ?? sorted.value[0]?.id ?? null
      await loadList()
      ready.value = true
    }, 'Failed to initialize mail')
    loading.value = false
  }

  async function refresh(): Promise<void> {
    await run(async () => {
      await loadMailboxes()
      await loadList()
    }, 'Failed to load mail')
  }

  async function selectMailbox(id: string): Promise<void> {
    currentId.value = id
    query.value = ''
    openId.value = null
    thread.value = []
    loading.value = true
    await run(loadList, 'Failed to load mail')
    loading.value = false
  }

  async function search(text: string): Promise<void> {
    query.value = text
    openId.value = null
    thread.value = []
    loading.value = true
    await run(loadList, 'Search failed')
    loading.value = false
  }

  async function openMessage(id: string): Promise<void> {
    openId.value = id
    await run(async () => {
      const c = client.value
      const m = J.readMessage(await c.call(J.messageRequest(c.accountId, id)))
      if (!m) throw new Error('Message not found')
      if (openId.value !== id) return
      thread.value = [m]
      if (m.threadId) {
        try {
          const all = J.readThread(await c.call(J.threadRequest(c.accountId, m.threadId)))
          if (openId.value === id && all.some((x) => x.id === id)) thread.value = all
        } catch {
          // The message alone still reads.
        }
      }
      if (!m.keywords.$seen) {
        await c.call(J.keywordRequest(c.accountId, id, '$seen', true))
        mark(id, '$seen', true)
        await loadMailboxes()
      }
    }, 'Failed to open message')
  }

  function mark(id: string, keyword: string, on: boolean): void {
    for (const e of [...list.value, ...thread.value]) {
      if (e.id !== id) continue
      if (on) e.keywords = { ...e.keywords, [keyword]: true }
      else {
        const k = { ...e.keywords }
        delete k[keyword]
        e.keywords = k
      }
    }
  }

  async function setKeyword(id: string, keyword: '$seen' | '$flagged', on: boolean): Promise<void> {
    await run(async () => {
      const c = client.value
      const args = J.responseOf(await c.call(J.keywordRequest(c.accountId, id, keyword, on)), 'Email/set')
      J.checkSet(args, id, 'update', 'Failed to update message')
      mark(id, keyword, on)
      if (keyword === '$seen') await loadMailboxes()
    }, 'Failed to update message')
  }

  async function move(id: string, mailboxId: string): Promise<boolean> {
    const ok = await run(async () => {
      const c = client.value
      const args = J.responseOf(await c.call(J.moveRequest(c.accountId, id, mailboxId)), 'Email/set')
      J.checkSet(args, id, 'update', 'Failed to move message')
      afterRemoval(id)
      await refresh()
      return true
    }, 'Failed to move message')
    return ok === true
  }

  /** Into the Trash; a message already there is deleted for good. */
  async function remove(id: string): Promise<boolean> {
    const trash = role('trash')
    const entry = [...list.value, ...thread.value].find((e) => e.id === id)
    if (trash && entry?.mailboxIds[trash.id] && Object.keys(entry.mailboxIds).length === 1) {
      const ok = await run(async () => {
        const c = client.value
        const args = J.responseOf(await c.call(J.destroyRequest(c.accountId, [id])), 'Email/set')
        J.checkSet(args, id, 'destroy', 'Failed to delete message')
        afterRemoval(id)
        await refresh()
        return true
      }, 'Failed to delete message')
      return ok === true
    }
    if (!trash) {
      error.value = 'Trash mailbox not found'
      return false
    }
    return move(id, trash.id)
  }

  function afterRemoval(id: string): void {
    list.value = list.value.filter((e) => e.id !== id)
    thread.value = thread.value.filter((e) => e.id !== id)
    if (openId.value === id) openId.value = thread.value.at(-1)?.id ?? null
  }

  function draftOf(d: Omit<J.Draft, 'from'>): J.Draft {
    return { ...d, from: { email: address.value } }
  }

  /** Saves the composer's content as a draft; answers the draft's id (replacing `previous`). */
  async function saveDraft(d: Omit<J.Draft, 'from'>, previous: string | null): Promise<string | null> {
    const drafts = role('drafts')
    if (!drafts) {
      error.value = 'Drafts mailbox not found'
      return null
    }
    const id = await run(async () => {
      const c = client.value
      const args = J.responseOf(
        await c.call(J.saveDraftRequest(c.accountId, draftOf(d), drafts.id, previous)),
        'Email/set',
      )
      const created = J.createdId(args, 'Failed to create draft')
      await refresh()
      return created
    }, 'Failed to create draft')
    return id ?? null
  }

  /** Sends; a saved draft of it is removed afterwards. Answers whether it went out. */
  async function send(d: Omit<J.Draft, 'from'>, savedDraft: string | null = null): Promise<boolean> {
    const drafts = role('drafts')
    const sent = role('sent')
    if (!drafts) {
      error.value = 'Drafts mailbox not found'
      return false
    }
    if (!sent) {
      error.value = 'Sent mailbox not found'
      return false
    }
    const ok = await run(async () => {
      const c = client.value
      const identity = J.readIdentity(await c.call(J.identityRequest(c.accountId)))
      J.readSend(await c.call(J.sendRequest(c.accountId, draftOf(d), sent.id, identity.id)))
      if (savedDraft) await c.call(J.destroyRequest(c.accountId, [savedDraft])).catch(() => undefined)
      await refresh()
      return true
    }, 'Failed to send email')
    return ok === true
  }

  async function upload(file: File): Promise<J.Attachment | null> {
    return (await run(() => client.value.upload(file), 'Upload failed')) ?? null
  }

  /** Downloads an attachment and hands it to the browser's save. */
  async function download(a: J.Attachment): Promise<void> {
    await run(async () => {
      const blob = await client.value.download(a)
      const url = URL.createObjectURL(blob)
      const link = document.createElement('a')
      link.href = url
      link.download = a.name || 'attachment'
      document.body.appendChild(link)
      link.click()
      link.remove()
      setTimeout(() => URL.revokeObjectURL(url), 60_000)
    }, 'Download failed')
  }

  function closeMessage(): void {
    openId.value = null
    thread.value = []
  }

  return {
    client,
    ready,
    loading,
    error,
    mailboxes,
    sorted,
    current,
    currentId,
    list,
    threads,
    query,
    searchedLocally,
    openId,
    open,
    thread,
    address,
    role,
    init,
    refresh,
    selectMailbox,
    search,
    openMessage,
    closeMessage,
    setKeyword,
    move,
    remove,
    saveDraft,
    send,
    upload,
    download,
  }
})
