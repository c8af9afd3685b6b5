import { DEFAULT_JWT_SECRET, type Options } from './app.ts'

export const USAGE = `usage: npm start -- [--port=PORT] [--seed=N] [--data-file=PATH] [--token-ttl=SECONDS]
                    [--jwt-secret=SECRET] [--agent-delay-ms=MS] [--mail]
  --port            port on 127.0.0.1 (default 8787; 0 lets the system choose)
  --seed            seed of the demo data (default 1)
  --data-file       keep the state in this JSON file (loaded when it exists)
  --token-ttl       access-token lifetime in seconds (default 900)
  --jwt-secret      token signing secret (default: $DEVSERVER_JWT_SECRET or a development value)
  --agent-delay-ms  pause between the demo agent's progress updates (default 700)
  --mail            start a throwaway Cyrus mail server for the mailboxes (also ZAVIK_DEV_MAIL=1)`

const KNOWN = new Set(['port', 'seed', 'data-file', 'token-ttl', 'jwt-secret', 'agent-delay-ms'])

export class UsageError extends Error {}

function fail(message: string): never {
  throw new UsageError(message)
}

export function parseArgs(argv: string[], env: NodeJS.ProcessEnv): Options | 'help' {
  const opts: Options = {
    port: 8787,
    seed: 1,
    dataFile: null,
    tokenTtl: 900,
    jwtSecret: env.DEVSERVER_JWT_SECRET || DEFAULT_JWT_SECRET,
    agentDelayMs: 700,
    mail: env.ZAVIK_DEV_MAIL === '1',
  }
  const int = (name: string, v: string, min: number, max: number) => {
    if (!/^\d+$/.test(v) || Number(v) < min || Number(v) > max)
      fail(`--${name} must be an integer from ${min} to ${max}`)
    return Number(v)
  }
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i]
    if (arg === '--help' || arg === '-h') return 'help'
    if (arg === '--mail') {
      opts.mail = true
      continue
    }
    const m = /^--([a-z-]+)(?:=(.*))?$/s.exec(arg)
    if (!m) fail(`unexpected argument ${JSON.stringify(arg)}`)
    const name = m[1]
    if (!KNOWN.has(name)) fail(`unknown option --${name}`)
    const value = m[2] ?? argv[++i]
    if (value === undefined) fail(`--${name} needs a value`)
    switch (name) {
      case 'port':
        opts.port = int(name, value, 0, 65535)
        break
      case 'seed':
        opts.seed = int(name, value, 0, 2 ** 32 - 1)
        break
      case 'data-file':
        opts.dataFile = value || null
        break
      case 'token-ttl':
        opts.tokenTtl = int(name, value, 1, 10 * 365 * 86400)
        break
      case 'jwt-secret':
        if (value.length < 8) fail('--jwt-secret must have at least 8 characters')
        opts.jwtSecret = value
        break
      case 'agent-delay-ms':
        opts.agentDelayMs = int(name, value, 0, 60_000)
        break
      default:
        fail(`unknown option --${name}`)
    }
  }
  return opts
}
