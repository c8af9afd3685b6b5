// Unread counts per channel and per workspace. Both the chat socket ("message.new" for a
// channel that is not open) and the user socket ("workspace.unread") announce the same new
// message; a message is counted once, whichever comes first.
import type { UnreadEntry } from './shapes'

const REMEMBER = 2000

export interface Counts {
  channels: Record<string, number>
  mentions: Record<string, number>
  workspaces: Record<string, number>
}

export class UnreadBook {
  channels = new Map<string, number>()
  mentions = new Map<string, number>()
  workspaces = new Map<string, number>()
  private counted = new Set<string>()

  /** Replaces the counts of one workspace's channels with a channel unread summary. */
  applyChannelSummary(entries: readonly (UnreadEntry & { channel_id: string })[] | null): void {
    for (const e of entries ?? []) {
      if (!e || typeof e.channel_id !== 'string') continue
      this.channels.set(e.channel_id, Math.max(0, Number(e.unread_count) || 0))
      this.mentions.set(e.channel_id, Math.max(0, Number(e.unread_mentions) || 0))
    }
  }

  applyWorkspaceSummary(entries: readonly (UnreadEntry & { workspace_id: string })[] | null): void {
    for (const e of entries ?? []) {
      if (!e || typeof e.workspace_id !== 'string') continue
      this.workspaces.set(e.workspace_id, Math.max(0, Number(e.unread_count) || 0))
    }
  }

  private seen(messageId: string | undefined): boolean {
    if (!messageId) return false
    if (this.counted.has(messageId)) return true
    this.counted.add(messageId)
    if (this.counted.size > REMEMBER) {
      const first = this.counted.values().next().value
      if (first !== undefined) this.counted.delete(first)
    }
    return false
  }

  /**
   * One new message in `channelId` (of `workspaceId` when known). A message in the open
   * channel is read as it arrives and counts nowhere. Returns whether the message was counted
   * now (false when it was already, or when it is read).
   */
  add(opts: { channelId?: string; workspaceId?: string; messageId?: string; open?: boolean }): boolean {
    if (this.seen(opts.messageId)) return false
    if (opts.open) return false
    if (opts.workspaceId) this.workspaces.set(opts.workspaceId, (this.workspaces.get(opts.workspaceId) ?? 0) + 1)
    if (opts.channelId) this.channels.set(opts.channelId, (this.channels.get(opts.channelId) ?? 0) + 1)
    return true
  }

  /** The channel was read: its count leaves the channel and its workspace. */
  markRead(channelId: string, workspaceId?: string): void {
    const n = this.channels.get(channelId) ?? 0
    this.channels.set(channelId, 0)
    this.mentions.set(channelId, 0)
    if (workspaceId && n > 0) this.workspaces.set(workspaceId, Math.max(0, (this.workspaces.get(workspaceId) ?? 0) - n))
  }

  channel(id: string): number {
    return this.channels.get(id) ?? 0
  }

  workspace(id: string): number {
    return this.workspaces.get(id) ?? 0
  }

  snapshot(): Counts {
    return {
      channels: Object.fromEntries(this.channels),
      mentions: Object.fromEntries(this.mentions),
      workspaces: Object.fromEntries(this.workspaces),
    }
  }
}
