// When a conversation offers the sandbox terminal: a direct message with a bot, or a channel that
// an agent was made from.
import type { ChannelTabContext } from '../chat/channelTabs'
import { useAgentsStore } from '../../stores/agents'

export function terminalShown(ctx: ChannelTabContext): boolean {
  if (ctx.isDM) return !!ctx.dm?.members?.some((m) => m.is_bot)
  const id = ctx.channel?.id
  if (!id) return false
  const agents = useAgentsStore()
  agents.ensureLoaded()
  return agents.agents.some((a) => a.sourceChannelId === id || a.dmChannelId === id)
}
