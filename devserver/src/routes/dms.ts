// Messages of a direct-message conversation. Reading, editing, deleting and reacting go through the
// message routes every conversation shares; posting has an address of its own, because the content of
// an encrypted conversation arrives as ciphertext with its key version and is stored as given.
import type { ApiRouter, Ctx } from '../context.ts'
import { notFound, objectBody } from '../http.ts'
import type { ChannelRec } from '../store.ts'
import { messageView } from '../views.ts'
import { postFromBody } from './chat.ts'

/** The DM, when the caller takes part in it; anything else reads as not found. */
function requireDM(ctx: Ctx, id: string): ChannelRec {
  const ch = ctx.app.store.channel(id)
  if (!ch || ch.type !== 'dm' || !ctx.app.store.channelMember(ch.id, ctx.user.id)) {
    throw notFound('Direct message not found')
  }
  if (!ctx.app.store.membership(ch.workspace_id, ctx.user.id)) throw notFound('Direct message not found')
  return ch
}

export function registerDMs(r: ApiRouter): void {
  // A message or, with parent_id, a thread reply; a closed conversation opens again for everyone in it.
  r.add('POST', '/dms/:id/messages', async (ctx) => {
    const dm = requireDM(ctx, ctx.params.id)
    const msg = postFromBody(ctx, dm, objectBody(await ctx.json()))
    return messageView(ctx.app.store, msg)
  })
}
