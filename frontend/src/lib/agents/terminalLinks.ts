// Web addresses in a line of terminal text, for the terminal's link provider: 1-based columns,
// the last column inclusive, trailing punctuation left out.
export interface LineLink {
  start: number
  end: number
  url: string
}

const URL_RE = /\bhttps?:\/\/[^\s"'<>`]+/g

export function linksInLine(line: string): LineLink[] {
  const out: LineLink[] = []
  for (const m of line.matchAll(URL_RE)) {
    let url = m[0]
    // A sentence's full stop or a closing bracket the address did not open is not part of it.
    while (/[.,;:!?)\]}]$/.test(url)) {
      const last = url[url.length - 1]!
      if (last === ')' && url.split('(').length > url.split(')').length - 1) break
      url = url.slice(0, -1)
    }
    if (url.length <= 'https://'.length) continue
    out.push({ start: m.index + 1, end: m.index + url.length, url })
  }
  return out
}
