// The host opens outside pages (authorisation, consent) with $BROWSER. In a scenario that is a script
// appending each address to a file, so the test can open the page in its own Chromium.
import { chmodSync, existsSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { waitFor } from './flows.js'

/**
 * Writes the opener into the scenario's directory. `env` goes to s.startHost; `next(what)` waits for an
 * address the host has not handed over before and checks that it points at the devserver.
 */
export function browserHandoff(s) {
  const opened = join(s.dir, 'opened-urls.txt')
  const opener = join(s.dir, 'browser-opener.sh')
  writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`)
  chmodSync(opener, 0o755)
  let taken = 0
  const lines = () => (existsSync(opened) ? readFileSync(opened, 'utf8').split('\n').filter(Boolean) : [])
  return {
    env: { BROWSER: opener },
    async next(what) {
      const url = await waitFor(() => lines()[taken], what)
      taken += 1
      const origin = s.apiBase.replace(/\/api\/v1$/, '')
      if (!url.startsWith(origin)) throw new Error(`the host opened ${url}, not a page of ${origin}`)
      return url
    },
  }
}
