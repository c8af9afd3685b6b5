// The page's sockets to the platform: on the API base the session holds, with its access token,
// renewed through the session when the platform refuses it.
import { GetAPIBase } from '../host/bindings'
import { Realtime } from '../realtime'
import { useSessionStore } from './session'

export function pageRealtime(): Realtime {
  const session = useSessionStore()
  return new Realtime({
    page: { protocol: location.protocol, host: location.host },
    pageBase: () => session.apiBase,
    hostBase: async () => String((await GetAPIBase()) ?? ''),
    token: () => session.accessToken(),
    renewToken: () => session.refresh(),
  })
}
