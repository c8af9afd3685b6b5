// Live traffic for long-session tests: other people talk, react, type and come and go in the channels
// and DMs of one user's workspace, at a steady rate, until stopped.
//
//   POST   /__dev/traffic   {email, rate?, delete_after?}  starts (or retunes) it for that user's first workspace
//   DELETE /__dev/traffic                                  stops it
//   GET    /__dev/traffic                                  what it has sent so far
//
// With delete_after N, the traffic's own messages older than the last N are deleted again, so the
// channels hold about as much at the end of an hour as after five minutes.
import type { App } from '../app.ts'
import type { MessageRec } from '../store.ts'
import { badRequest, int, notFound, objectBody, str } from '../http.ts'

interface Traffic {
  timer: ReturnType<typeof setInterval>
  rate: number
  deleteAfter: number
  channels: string[]
  people: string[]
  sent: { messages: number; reactions: number; typing: number; presence: number; deleted: number }
  own: MessageRec[]
  tick: number
}

const EMOJI = ['👍', '🎉', '❤️', '😄', '👀']
const LINES = ['Sounds good.', 'Looking into it now.', 'Can we move this to Thursday?', 'Merged.', 'Thanks!']

const running = new WeakMap<App, Traffic>()

function stop(app: App): void {
  const t = running.get(app)
  if (t) clearInterval(t.timer)
  running.delete(app)
}

function step(app: App, t: Traffic): void {
  const n = t.tick++
  const channelId = t.channels[n % t.channels.length]!
  const channel = app.store.channel(channelId)
  const members = app.store
    .channelMembers(channelId)
    .map((m) => m.user_id)
    .filter((id) => t.people.includes(id))
  const who = members.length ? app.store.user(members[n % members.length]!) : undefined
  if (!channel || !who) return
  switch (n % 4) {
    case 0: {
      const msg = app.postMessage(who, channel, { content: `${LINES[n % LINES.length]} (${n})`, parent_id: null })
      t.own.push(msg)
      t.sent.messages++
      while (t.deleteAfter > 0 && t.own.length > t.deleteAfter) {
        const old = t.own.shift()!
        if (!old.is_deleted) app.deleteMessage(old)
        t.sent.deleted++
      }
      return
    }
    case 1: {
      const target = t.own.at(-1)
      if (!target || target.is_deleted) return
      const emoji = EMOJI[n % EMOJI.length]!
      if (target.reactions.some((r) => r.user_id === who.id && r.emoji === emoji)) return
      const reaction = { id: app.store.id(), message_id: target.id, user_id: who.id, emoji, created: app.now() }
      target.reactions.push(reaction)
      app.store.changed()
      app.realtime.broadcast(target.channel_id, 'reaction.add', { channel_id: target.channel_id, data: reaction })
      t.sent.reactions++
      return
    }
    case 2: {
      const event = (n / 4) % 2 < 1 ? 'typing' : 'stop_typing'
      app.realtime.broadcast(channelId, event, {
        channel_id: channelId,
        user_id: who.id,
        data: { user_id: who.id, display_name: who.display_name },
      })
      t.sent.typing++
      return
    }
    default: {
      const status = (n / 4) % 2 < 1 ? 'away' : 'online'
      app.realtime.toAllChat('presence.change', { user_id: who.id, data: { user_id: who.id, status } })
      t.sent.presence++
    }
  }
}

export function trafficRoute(app: App, method: string, body: unknown): unknown {
  if (method === 'GET') {
    const t = running.get(app)
    return t ? { running: true, rate: t.rate, channels: t.channels.length, sent: t.sent } : { running: false }
  }
  if (method === 'DELETE') {
    stop(app)
    return { running: false }
  }
  if (method !== 'POST') throw notFound()
  const b = objectBody(body)
  const user = app.store.userByEmail(str(b, 'email', { required: true }))
  if (!user) throw notFound('No user with that email')
  const rate = int(b, 'rate', 4)
  const deleteAfter = int(b, 'delete_after', 0)
  if (rate < 1 || rate > 200) throw badRequest('rate must be 1 to 200 events a second')
  if (deleteAfter < 0) throw badRequest('delete_after must not be negative')
  const ws = app.store.data.workspace_members.find((m) => m.user_id === user.id)?.workspace_id
  if (!ws) throw badRequest('That user belongs to no workspace')
  // The user's channels and DMs, spoken in by the other people there.
  const channels = app.store.data.channels
    .filter((c) => c.workspace_id === ws && !c.is_archived && app.store.channelMember(c.id, user.id))
    .map((c) => c.id)
  const people = app.store
    .workspaceMembers(ws)
    .map((m) => m.user_id)
    .filter((id) => id !== user.id)
  if (!channels.length || !people.length) throw badRequest('Nobody to talk to there')
  stop(app)
  const t: Traffic = {
    timer: setInterval(() => step(app, running.get(app)!), Math.max(5, Math.round(1000 / rate))),
    rate,
    deleteAfter,
    channels,
    people,
    sent: { messages: 0, reactions: 0, typing: 0, presence: 0, deleted: 0 },
    own: [],
    tick: 0,
  }
  t.timer.unref?.()
  running.set(app, t)
  return { running: true, rate, channels: channels.length }
}
