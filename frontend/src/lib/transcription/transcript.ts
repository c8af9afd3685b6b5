// The huddle transcript: recognised texts of every participant, platform transcriptions merged in,
// the live captions, and the text file it is saved as.

export const MAX_SEGMENTS = 500
export const CAPTION_WINDOW_MS = 10000
export const MAX_CAPTIONS = 3
export const LOCAL_KEY = 'local'
export const UNKNOWN_NAME = 'Unknown'

export interface Segment {
  /** The participant's key: "local", a room identity, or "server:" and the platform's speaker. */
  speaker: string
  text: string
  /** Milliseconds since the epoch. */
  time: number
}

/** A segment with the speaker's current display name. */
export interface NamedSegment extends Segment {
  name: string
}

export interface TranslationPrefs {
  /** The user's target language ("dalvo_translation_language"); empty: no translation. */
  target: string
  enabled: boolean
}

interface Participant {
  name: string
  segments: Segment[]
}

export class Transcript {
  private people = new Map<string, Participant>()
  /** Bumped on every change, so a view can watch one number. */
  version = 0

  private participant(key: string): Participant {
    let p = this.people.get(key)
    if (!p) this.people.set(key, (p = { name: UNKNOWN_NAME, segments: [] }))
    return p
  }

  setName(key: string, name: string | null | undefined): void {
    const n = (name ?? '').trim()
    if (n) this.participant(key).name = n
    this.version++
  }

  nameOf(key: string): string {
    return this.people.get(key)?.name ?? UNKNOWN_NAME
  }

  /** Adds a recognised text; white space is trimmed and an empty text adds nothing. */
  add(key: string, text: string, time: number = Date.now()): Segment | null {
    const t = (text ?? '').trim()
    if (!t) return null
    const p = this.participant(key)
    const seg = { speaker: key, text: t, time }
    p.segments.push(seg)
    if (p.segments.length > MAX_SEGMENTS) p.segments.splice(0, p.segments.length - MAX_SEGMENTS)
    this.version++
    return seg
  }

  /**
   * A "huddle.transcription" event's data. The translation into the user's language is taken when
   * translation is on, the speech was in another language and the platform sent that translation.
   */
  addPlatform(data: unknown, prefs: TranslationPrefs, now: number = Date.now()): Segment | null {
    if (!data || typeof data !== 'object') return null
    const d = data as Record<string, unknown>
    let text = typeof d.text === 'string' ? d.text : ''
    if (!text.trim()) return null
    const source = typeof d.source_language === 'string' ? d.source_language : ''
    const translations = d.translations && typeof d.translations === 'object' ? d.translations : null
    if (prefs.enabled && prefs.target && source !== prefs.target && translations) {
      const t = (translations as Record<string, unknown>)[prefs.target]
      if (typeof t === 'string' && t.trim()) text = t
    }
    const who =
      typeof d.participant_identity === 'string' && d.participant_identity
        ? d.participant_identity
        : typeof d.user_id === 'string' && d.user_id
          ? d.user_id
          : 'unknown'
    const key = 'server:' + who
    const name = typeof d.display_name === 'string' && d.display_name.trim() ? d.display_name : UNKNOWN_NAME
    this.participant(key).name = name
    const ts = typeof d.timestamp === 'number' && Number.isFinite(d.timestamp) ? d.timestamp * 1000 : now
    return this.add(key, text, ts)
  }

  /** Forgets one participant, or everyone. */
  forget(key?: string): void {
    if (key === undefined) this.people.clear()
    else this.people.delete(key)
    this.version++
  }

  segmentsOf(key: string): readonly Segment[] {
    return this.people.get(key)?.segments ?? []
  }

  /** Every segment of every participant, oldest first (ties keep the order they were added in). */
  all(): NamedSegment[] {
    const out: NamedSegment[] = []
    for (const [, p] of this.people) for (const s of p.segments) out.push({ ...s, name: p.name })
    return out.sort((a, b) => a.time - b.time)
  }

  /** The segments of the last ten seconds, at most the last three. */
  captions(now: number = Date.now()): NamedSegment[] {
    return this.all()
      .filter((s) => now - s.time <= CAPTION_WINDOW_MS)
      .slice(-MAX_CAPTIONS)
  }
}

function two(n: number): string {
  return String(n).padStart(2, '0')
}

/** "[HH:MM:SS] Name: text" lines under a heading and the date, as the saved file holds them. */
export function transcriptText(segments: readonly NamedSegment[], now: Date = new Date()): string {
  const lines = ['=== Huddle Transcript ===', `Date: ${now.toLocaleString()}`, '']
  for (const s of segments) {
    const t = new Date(s.time)
    lines.push(`[${two(t.getHours())}:${two(t.getMinutes())}:${two(t.getSeconds())}] ${s.name}: ${s.text}`)
  }
  return lines.join('\n') + '\n'
}

export function transcriptFileName(now: number = Date.now()): string {
  return `huddle-transcript-${now}.txt`
}

/** Offers the transcript as a download of a plain text file. */
export function saveTranscript(segments: readonly NamedSegment[], doc: Document = document): string {
  const now = Date.now()
  const name = transcriptFileName(now)
  const url = URL.createObjectURL(new Blob([transcriptText(segments, new Date(now))], { type: 'text/plain' }))
  const a = doc.createElement('a')
  a.href = url
  a.download = name
  doc.body.appendChild(a)
  a.click()
  a.remove()
  setTimeout(() => URL.revokeObjectURL(url), 10_000)
  return name
}
