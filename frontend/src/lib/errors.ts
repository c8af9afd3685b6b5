// Readable text of a failure for the user.
export function errorText(e: unknown, fallback = 'Something went wrong'): string {
  const raw = e instanceof Error ? e.message : typeof e === 'string' ? e : ''
  const m = raw.trim()
  if (!m) return fallback
  if (/host unreachable|host answered HTTP|Failed to fetch|NetworkError/i.test(m)) {
    return 'The app could not reach its host process. Please restart zavik.'
  }
  if (/could not resolve|couldn't resolve|connection refused|timed out|timeout/i.test(m)) {
    return `Could not reach the server (${m}). Check the server address and your connection.`
  }
  return m.charAt(0).toUpperCase() + m.slice(1)
}
