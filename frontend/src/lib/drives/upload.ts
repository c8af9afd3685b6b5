// Reading a dropped or picked file for the upload binding, in slices so that the page never holds
// a string of the whole file twice, with the share read so far reported as progress.

export const SLICE = 3 * 1024 * 1024 // a multiple of 3: each slice's base64 joins the next without padding

/** Standard base64 of the bytes. */
export function base64Of(bytes: Uint8Array): string {
  let bin = ''
  const STEP = 0x8000
  for (let i = 0; i < bytes.length; i += STEP) bin += String.fromCharCode(...bytes.subarray(i, i + STEP))
  return btoa(bin)
}

/** The whole file as base64; `progress` gets the share read (0 to 1). */
export async function fileBase64(
  file: Blob,
  progress: (share: number) => void = () => {},
  slice = SLICE,
): Promise<string> {
  const parts: string[] = []
  for (let at = 0; at < file.size; at += slice) {
    const bytes = new Uint8Array(await file.slice(at, at + slice).arrayBuffer())
    parts.push(base64Of(bytes))
    progress(Math.min(1, (at + bytes.length) / file.size))
  }
  progress(1)
  return parts.join('')
}

/** A size for people: bytes, KB, MB or GB with one decimal. */
export function sizeText(n: number): string {
  if (!Number.isFinite(n) || n < 0) return ''
  if (n < 1024) return `${n} B`
  const units = ['KB', 'MB', 'GB', 'TB']
  let v = n / 1024
  let i = 0
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024
    i++
  }
  return `${v.toFixed(1)} ${units[i]}`
}

/** The last part of a path, whichever separator the system uses. */
export function baseName(path: string): string {
  return path.split(/[\\/]/).filter(Boolean).pop() ?? path
}
