// npm start -- --port=PORT [--seed=N] [--data-file=PATH] [--token-ttl=SECONDS] [--jwt-secret=S] [--agent-delay-ms=MS]
import type { Options } from './app.ts'
import { USAGE, UsageError, parseArgs } from './options.ts'
import { mailOf } from './routes/mail.ts'
import { startServer } from './server.ts'

let parsed: Options | 'help'
try {
  parsed = parseArgs(process.argv.slice(2), process.env)
} catch (e) {
  if (!(e instanceof UsageError)) throw e
  process.stderr.write(`devserver: ${e.message}\n${USAGE}\n`)
  process.exit(2)
}
if (parsed === 'help') {
  process.stdout.write(USAGE + '\n')
  process.exit(0)
}
const opts = parsed
try {
  const server = await startServer(opts)
  // Scripts read these lines: the API base first, then one line per account.
  const lines = [server.apiBase, ...server.accounts.map((a) => `account: ${a.email} ${a.password}`)]
  const mail = mailOf(server.app)
  if (opts.mail) lines.push(mail.gateway ? `mail: ${mail.gateway.url}` : `mail: none (${mail.unavailable})`)
  process.stdout.write(lines.join('\n') + '\n')
  let stopping = false
  const stop = () => {
    if (stopping) return
    stopping = true
    server.close().then(() => process.exit(0))
  }
  process.on('SIGINT', stop)
  process.on('SIGTERM', stop)
  // Under `npm start`, npm is the parent: if it is killed, do not linger as an orphan holding the port.
  if (process.env.npm_lifecycle_event === 'start') {
    const parent = process.ppid
    setInterval(() => process.ppid !== parent && stop(), 500).unref()
  }
} catch (e) {
  const err = e as NodeJS.ErrnoException
  process.stderr.write(
    `devserver: cannot start: ${err.code === 'EADDRINUSE' ? `port ${opts.port} is in use` : err.message}\n`,
  )
  process.exit(1)
}
