import type { ApiRouter, Ctx } from '../context.ts'
import { badRequest, bool, conflict, forbidden, int, notFound, objectBody, queryInt, str } from '../http.ts'
import type { ChannelRec } from '../store.ts'
import { channelMemberView, channelView, dmView, messageView } from '../views.ts'
import { createChannel } from './workspaces.ts'

const CHANNEL_TYPES = new Set(['public', 'private'])
const MAX_CONTENT = 40000
// Members of a new message's body that are its own fields; the rest is kept as metadata.
const MESSAGE_FIELDS = new Set(['content', 'parent_id', 'encrypted', 'key_version'])

function page(ctx: Ctx) {
  return {
    limit: queryInt(ctx.query, 'limit', 50, 1, 500),
    offset: queryInt(ctx.query, 'offset', 0, 0, 1_000_000),
  }
}

export function postFromBody(ctx: Ctx, channel: ChannelRec, body: Record<string, unknown>) {
  const content = str(body, 'content', { max: MAX_CONTENT })
  const metadata: Record<string, unknown> = {}
  for (const [k, v] of Object.entries(body)) if (!MESSAGE_FIELDS.has(k)) metadata[k] = v
  const pending = typeof metadata.pending_file_count === 'number' && metadata.pending_file_count > 0
  if (content.trim() === '' && !pending) throw badRequest('content is required', 'VALIDATION_ERROR')
  const parentId = str(body, 'parent_id', { max: 100 })
  const encrypted = bool(body, 'encrypted', false)
  if (encrypted && channel.type !== 'dm') throw badRequest('Only direct messages can be encrypted', 'VALIDATION_ERROR')
  // A client's retry of a send whose answer it lost carries the same key: the message stays one.
  const key = typeof metadata.client_msg_id === 'string' ? metadata.client_msg_id : ''
  if (key) {
    const same = ctx.app.store
      .channelMessages(channel.id)
      .findLast((m) => m.user_id === ctx.user.id && m.metadata?.client_msg_id === key)
    if (same) return same
  }
  return ctx.app.postMessage(ctx.user, channel, {
    content,
    parent_id: parentId || null,
    encrypted,
    key_version: int(body, 'key_version', 0),
    metadata: Object.keys(metadata).length ? metadata : null,
  })
}

export function registerChat(r: ApiRouter): void {
  // --- messages ------------------------------------------------------------

  r.add('GET', '/channels/:id/messages/', (ctx) => {
    const ch = ctx.app.requireChannel(ctx.params.id, ctx.user)
    const { limit, offset } = page(ctx)
    const all = ctx.app.visibleTopLevel(ch.id)
    // Newest first: offset 0 is the latest page, larger offsets go back in time.
    const end = Math.max(0, all.length - offset)
    const slice = all.slice(Math.max(0, end - limit), end).reverse()
    return { messages: slice.map((m) => messageView(ctx.app.store, m)), count: all.length }
  })

  r.add('POST', '/channels/:id/messages/', async (ctx) => {
    const ch = ctx.app.requireChannel(ctx.params.id, ctx.user)
    if (!ctx.app.store.channelMember(ch.id, ctx.user.id)) throw forbidden('Join the channel to post in it')
    const msg = postFromBody(ctx, ch, objectBody(await ctx.json()))
    return messageView(ctx.app.store, msg)
  })

  r.add('GET', '/messages/:id/thread', (ctx) => {
    const { msg } = ctx.app.requireMessage(ctx.params.id, ctx.user)
    if (msg.parent_id) throw badRequest("Not a thread's root message")
    const { limit, offset } = page(ctx)
    // Replies oldest first, as a thread reads.
    const replies = ctx.app.store.channelMessages(msg.channel_id).filter((m) => m.parent_id === msg.id && !m.is_deleted)
    return {
      messages: replies.slice(offset, offset + limit).map((m) => messageView(ctx.app.store, m)),
      count: replies.length,
    }
  })

  r.add('PUT', '/messages/:id/', async (ctx) => {
    const { msg } = ctx.app.requireMessage(ctx.params.id, ctx.user)
    const body = objectBody(await ctx.json())
    const content = str(body, 'content', { required: true, max: MAX_CONTENT })
    const encrypted = bool(body, 'encrypted', false)
    const keyVersion = int(body, 'key_version', 0)
    if (msg.is_deleted) throw notFound('Message not found')
    if (msg.user_id !== ctx.user.id) throw forbidden('You can only edit your own messages')
    ctx.app.updateMessage(msg, { content, encrypted, key_version: keyVersion }, ctx.user)
    return messageView(ctx.app.store, msg)
  })

  r.add('DELETE', '/messages/:id/', (ctx) => {
    const { msg, channel } = ctx.app.requireMessage(ctx.params.id, ctx.user)
    if (msg.is_deleted) throw notFound('Message not found')
    const role = ctx.app.store.membership(channel.workspace_id, ctx.user.id)?.role
    if (msg.user_id !== ctx.user.id && role !== 'owner' && role !== 'admin') {
      throw forbidden('You can only delete your own messages')
    }
    ctx.app.deleteMessage(msg)
    return null
  })

  r.add('POST', '/messages/:id/reactions', async (ctx) => {
    const { msg, channel } = ctx.app.requireMessage(ctx.params.id, ctx.user)
    const emoji = str(objectBody(await ctx.json()), 'emoji', { required: true, max: 64 }).trim()
    if (msg.is_deleted) throw notFound('Message not found')
    const existing = msg.reactions.find((x) => x.user_id === ctx.user.id && x.emoji === emoji)
    if (existing) return existing
    const reaction = { id: ctx.app.store.id(), message_id: msg.id, user_id: ctx.user.id, emoji, created: ctx.app.now() }
    msg.reactions.push(reaction)
    ctx.app.store.changed()
    ctx.app.realtime.broadcast(channel.id, 'reaction.add', { channel_id: channel.id, data: reaction })
    return reaction
  })

  r.add('DELETE', '/messages/:id/reactions/:emoji/', (ctx) => {
    const { msg, channel } = ctx.app.requireMessage(ctx.params.id, ctx.user)
    const reaction = msg.reactions.find((x) => x.user_id === ctx.user.id && x.emoji === ctx.params.emoji)
    if (!reaction) throw notFound('Reaction not found')
    msg.reactions = msg.reactions.filter((x) => x !== reaction)
    ctx.app.store.changed()
    ctx.app.realtime.broadcast(channel.id, 'reaction.remove', { channel_id: channel.id, data: reaction })
    return null
  })

  // --- channels --------------------------------------------------------------

  r.add('GET', '/workspaces/:id/channels/', (ctx) => {
    const { ws } = ctx.app.requireWorkspace(ctx.params.id, ctx.user)
    const channels = ctx.app.store.data.channels.filter(
      (c) => c.workspace_id === ws.id && c.type !== 'dm' && ctx.app.canRead(c, ctx.user.id),
    )
    return { channels: channels.map((c) => channelView(ctx.app.store, c, ctx.user.id)) }
  })

  r.add('POST', '/workspaces/:id/channels/', async (ctx) => {
    const { ws } = ctx.app.requireWorkspace(ctx.params.id, ctx.user)
    const body = objectBody(await ctx.json())
    const name = str(body, 'name', { required: true, max: 80 }).trim().replace(/^#/, '')
    const type = str(body, 'type') || 'public'
    if (!CHANNEL_TYPES.has(type)) throw badRequest('type must be public or private', 'VALIDATION_ERROR')
    const taken = ctx.app.store.data.channels.some(
      (c) => c.workspace_id === ws.id && c.type !== 'dm' && c.name.toLowerCase() === name.toLowerCase(),
    )
    if (taken) throw conflict('A channel with that name already exists')
    const ch = createChannel(ctx.app, ws, ctx.user, { name, description: str(body, 'description', { max: 500 }), type })
    return channelView(ctx.app.store, ch, ctx.user.id)
  })

  r.add('POST', '/channels/:id/join', (ctx) => {
    const ch = ctx.app.requireChannel(ctx.params.id, ctx.user)
    if (ch.type !== 'public') throw forbidden('Only public channels can be joined')
    ctx.app.addChannelMember(ch, ctx.user.id)
    return channelView(ctx.app.store, ch, ctx.user.id)
  })

  r.add('POST', '/channels/:id/leave', (ctx) => {
    const ch = ctx.app.requireChannel(ctx.params.id, ctx.user)
    if (ch.type === 'dm') throw badRequest('Close a direct message instead of leaving it')
    if (!ctx.app.store.channelMember(ch.id, ctx.user.id)) throw badRequest('You are not a member of this channel')
    const d = ctx.app.store.data
    d.channel_members = d.channel_members.filter((m) => !(m.channel_id === ch.id && m.user_id === ctx.user.id))
    ctx.app.store.changed()
    return null
  })

  r.add('GET', '/channels/:id/members', (ctx) => {
    const ch = ctx.app.requireChannel(ctx.params.id, ctx.user)
    return { members: ctx.app.store.channelMembers(ch.id).map((m) => channelMemberView(ctx.app.store, m)) }
  })

  r.add('POST', '/channels/:id/members', async (ctx) => {
    const ch = ctx.app.requireChannel(ctx.params.id, ctx.user)
    if (ch.type === 'dm') throw badRequest('Members of a direct message cannot be changed')
    if (!ctx.app.store.channelMember(ch.id, ctx.user.id)) throw forbidden('You are not a member of this channel')
    const userId = str(objectBody(await ctx.json()), 'user_id', { required: true, max: 100 })
    if (!ctx.app.store.membership(ch.workspace_id, userId)) throw notFound('User is not a member of this workspace')
    return channelMemberView(ctx.app.store, ctx.app.addChannelMember(ch, userId))
  })

  r.add('DELETE', '/channels/:id/members/:userId/', (ctx) => {
    const ch = ctx.app.requireChannel(ctx.params.id, ctx.user)
    if (ch.type === 'dm') throw badRequest('Members of a direct message cannot be changed')
    const role = ctx.app.store.membership(ch.workspace_id, ctx.user.id)?.role
    const self = ctx.params.userId === ctx.user.id
    if (!self && ch.created_by !== ctx.user.id && role !== 'owner' && role !== 'admin') {
      throw forbidden("Only the channel's creator or an admin can remove members")
    }
    if (!ctx.app.store.channelMember(ch.id, ctx.params.userId)) throw notFound('Member not found')
    const d = ctx.app.store.data
    d.channel_members = d.channel_members.filter((m) => !(m.channel_id === ch.id && m.user_id === ctx.params.userId))
    ctx.app.store.changed()
    return null
  })

  // --- direct messages -----------------------------------------------------------

  r.add('GET', '/workspaces/:id/dms/', (ctx) => {
    const { ws } = ctx.app.requireWorkspace(ctx.params.id, ctx.user)
    const store = ctx.app.store
    const dms = store.data.channels.filter((c) => {
      if (c.workspace_id !== ws.id || c.type !== 'dm') return false
      const me = store.channelMember(c.id, ctx.user.id)
      return !!me && !me.closed
    })
    return dms.map((c) => dmView(store, c))
  })

  r.add('POST', '/workspaces/:id/dms/', async (ctx) => {
    const { ws } = ctx.app.requireWorkspace(ctx.params.id, ctx.user)
    const body = objectBody(await ctx.json())
    const ids = body.user_ids
    if (!Array.isArray(ids) || ids.some((x) => typeof x !== 'string')) {
      throw badRequest('user_ids must be a list of user ids', 'VALIDATION_ERROR')
    }
    const store = ctx.app.store
    const people = [...new Set([ctx.user.id, ...(ids as string[])])]
    if (people.length < 2) throw badRequest('A direct message needs at least one other person', 'VALIDATION_ERROR')
    if (people.length > 9) throw badRequest('A direct message can have at most 9 people', 'VALIDATION_ERROR')
    for (const id of people) if (!store.membership(ws.id, id)) throw notFound('User is not a member of this workspace')
    const key = [...people].sort().join(',')
    let dm = store.data.channels.find(
      (c) =>
        c.workspace_id === ws.id &&
        c.type === 'dm' &&
        store
          .channelMembers(c.id)
          .map((m) => m.user_id)
          .sort()
          .join(',') === key,
    )
    if (!dm) {
      dm = createChannel(ctx.app, ws, ctx.user, { name: `dm-${store.rng.code(8)}`, type: 'dm' })
      for (const id of people) ctx.app.addChannelMember(dm, id)
    }
    const me = store.channelMember(dm.id, ctx.user.id)!
    me.closed = false
    store.changed()
    return dmView(store, dm)
  })

  r.add('POST', '/dms/:id/close', (ctx) => {
    const ch = ctx.app.store.channel(ctx.params.id)
    const me = ch && ch.type === 'dm' ? ctx.app.store.channelMember(ch.id, ctx.user.id) : undefined
    if (!me) throw notFound('Direct message not found')
    me.closed = true
    ctx.app.store.changed()
    return null
  })

  // --- unread state --------------------------------------------------------------

  r.add('GET', '/workspaces/unread-summary/', (ctx) => {
    const store = ctx.app.store
    return store.data.workspace_members
      .filter((m) => m.user_id === ctx.user.id)
      .map((m) => {
        let unread = 0
        let mentions = 0
        for (const c of store.data.channels) {
          if (c.workspace_id !== m.workspace_id) continue
          const u = ctx.app.unread(c, ctx.user)
          unread += u.unread_count
          mentions += u.unread_mentions
        }
        return { workspace_id: m.workspace_id, unread_count: unread, unread_mentions: mentions }
      })
  })

  r.add('GET', '/channels/unread-summary/', (ctx) => {
    const wsId = ctx.query.get('workspace_id')
    if (!wsId) throw badRequest('workspace_id is required', 'VALIDATION_ERROR')
    const { ws } = ctx.app.requireWorkspace(wsId, ctx.user)
    return ctx.app.store.data.channels
      .filter((c) => c.workspace_id === ws.id && ctx.app.store.channelMember(c.id, ctx.user.id))
      .map((c) => ({ channel_id: c.id, ...ctx.app.unread(c, ctx.user) }))
  })

  r.add('POST', '/channels/:id/mark-read/', (ctx) => {
    const ch = ctx.app.requireChannel(ctx.params.id, ctx.user)
    const me = ctx.app.store.channelMember(ch.id, ctx.user.id)
    if (!me) throw badRequest('You are not a member of this channel')
    me.last_read_at = ctx.app.now()
    ctx.app.store.changed()
    return null
  })
}
