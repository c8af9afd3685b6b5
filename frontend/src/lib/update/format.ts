// Words and numbers of the update banner: phases, byte counts, when to offer, and host errors told
// in words a user understands.

export const DISMISSED_UPDATE_KEY = 'dalvo_dismissed_update'

export type UpdatePhase = 'downloading' | 'verifying' | 'applying' | 'restarting'

const PHASE_TEXT: Record<UpdatePhase, string> = {
  downloading: 'Downloading update...',
  verifying: 'Verifying download...',
  applying: 'Installing update...',
  restarting: 'Restarting zavik...',
}

export function phaseText(phase: string): string {
  return PHASE_TEXT[phase as UpdatePhase] ?? 'Updating...'
}

/** Bytes in units of 1024 with one decimal: "512.0 B", "1.5 KB", "20.0 MB". */
export function formatBytes(n: number): string {
  if (!Number.isFinite(n) || n < 0) return '0.0 B'
  const units = ['B', 'KB', 'MB', 'GB']
  let v = n
  let i = 0
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024
    i++
  }
  return `${v.toFixed(1)} ${units[i]}`
}

/** "1.5 MB of 20.0 MB", or just the bytes so far when the server announced no size. */
export function progressText(done: number, total: number): string {
  return total > 0 ? `${formatBytes(done)} of ${formatBytes(total)}` : formatBytes(done)
}

export interface OfferInfo {
  update_available: boolean
  latest_version: string
}

/** An offer is shown for an available update the user has not dismissed for that same version. */
export function shouldOffer(info: OfferInfo | null | undefined, dismissed: string | null): boolean {
  return !!info && info.update_available === true && !!info.latest_version && info.latest_version !== dismissed
}

/** The host's phase and percent, clamped; anything malformed gives null. */
export function readProgress(
  data: unknown,
): { phase: string; percent: number; bytesDone: number; bytesTotal: number } | null {
  if (!data || typeof data !== 'object') return null
  const d = data as Record<string, unknown>
  if (typeof d.phase !== 'string') return null
  const num = (v: unknown, dflt: number) => (typeof v === 'number' && Number.isFinite(v) ? v : dflt)
  return {
    phase: d.phase,
    percent: Math.min(100, Math.max(0, num(d.percent, 0))),
    bytesDone: Math.max(0, num(d.bytes_done, 0)),
    bytesTotal: num(d.bytes_total, -1),
  }
}

// The host's error texts name the failing step; the first rule that matches tells the user what it means.
const ERROR_RULES: [RegExp, string][] = [
  [/no download URL provided/i, 'There is no download of this release for your system. Use "Download Manually".'],
  [/already being installed/i, 'An update is already being installed.'],
  [
    /update blocked|checksum URL blocked|redirect blocked/i,
    'The download was refused because it does not come from the official release site.',
  ],
  [/checksum mismatch/i, 'The downloaded file does not match its published checksum, so it was discarded.'],
  [/invalid checksum format/i, 'The published checksum of this release is unreadable, so the download was discarded.'],
  [/server returned 404/i, 'The update file was not found on the release site.'],
  [/timeout|timed out/i, 'The download took too long. Check your internet connection and try again.'],
  [
    /download failed|failed to fetch checksum/i,
    'The update could not be downloaded. Check your internet connection and try again.',
  ],
  [/not found in archive/i, 'The update package does not contain zavik for this system.'],
  [
    /illegal|larger than|too large|device or other special file|corrupt|failed to extract/i,
    'The downloaded update is damaged or unsafe and was not installed.',
  ],
  [
    /copy new exe|rename current exe|executable path/i,
    'zavik could not replace its program file (perhaps its folder is read-only). Your current version is unchanged.',
  ],
]

export function friendlyUpdateError(message: string): string {
  for (const [re, text] of ERROR_RULES) if (re.test(message)) return text
  return 'The update could not be installed.'
}
