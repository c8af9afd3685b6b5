// Pages of a channel's files and links as the platform answers them: { results, count }.

export type FileFilter = 'all' | 'image' | 'video'
export const PAGE_SIZE = 20

/** The type argument of the file list for a filter. */
export function typeArgument(f: FileFilter): string {
  return f === 'all' ? '' : f
}

export interface Page<T> {
  items: T[]
  count: number
}

/** Reads a list reply; anything else (an error envelope from a 401) is an empty page. */
export function pageOf<T>(reply: unknown): Page<T> {
  const r = reply as { results?: unknown; count?: unknown } | null
  const items = Array.isArray(r?.results) ? (r!.results as T[]) : []
  const count = typeof r?.count === 'number' ? r.count : items.length
  return { items, count }
}

/** Appends a further page, leaving out entries already shown (a list may shift between pages). */
export function appendPage<T>(shown: readonly T[], more: readonly T[], keyOf: (t: T) => string): T[] {
  const seen = new Set(shown.map(keyOf))
  return [...shown, ...more.filter((t) => !seen.has(keyOf(t)))]
}

export function hasMore(shown: number, count: number): boolean {
  return shown < count
}

/** The error message of a refused save that means "someone saved first". */
export function isVersionConflict(message: string): boolean {
  return /conflict|Version/.test(message)
}
