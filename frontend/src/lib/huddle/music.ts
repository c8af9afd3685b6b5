// The huddle's background music: the playlist and the player state every page keeps in step.
import type { MusicState } from './dataMessages'

export type Mood = 'chill' | 'happy' | 'energetic' | 'calm' | 'focus'

export interface Track {
  id: string
  title: string
  artist: string
  mood: Mood
  src: string
}

const track = (id: string, title: string, mood: Mood): Track => ({
  id,
  title,
  artist: 'zavik',
  mood,
  src: `/sounds/musak/${id}.mp3`,
})

export const PLAYLIST: Track[] = [
  track('lofi-chill-vibes', 'Lo-fi Chill Vibes', 'chill'),
  track('happy-day', 'Happy Day', 'happy'),
  track('energy-drive', 'Energy Drive', 'energetic'),
  track('calm-ambient', 'Calm Ambient', 'calm'),
  track('focus-beats', 'Focus Beats', 'focus'),
  track('pas-paa-den-knaldroede-gummibaad', 'Pas på den knaldrøde gummibåd', 'happy'),
]

export interface Controller {
  id: string
  name: string
}

/** A state for `index` (wrapped into the playlist) played from the start by `by`. */
export function stateFor(index: number, by: Controller, now: number, volume = 0.5, playing = true): MusicState {
  const i = ((index % PLAYLIST.length) + PLAYLIST.length) % PLAYLIST.length
  const t = PLAYLIST[i]
  return {
    playing,
    currentTime: 0,
    volume,
    duration: 0,
    trackIndex: i,
    trackId: t.id,
    trackTitle: t.title,
    trackArtist: t.artist,
    controllerId: by.id,
    controllerName: by.name,
    capturedAt: now,
    playlist: PLAYLIST.map((p) => p.id),
    loop: true,
  }
}

/** Where a playing state is now: its time moved on by the time since it was captured. */
export function positionAt(s: MusicState, now: number): number {
  if (!s.playing || !s.capturedAt) return s.currentTime
  const t = s.currentTime + Math.max(0, now - s.capturedAt) / 1000
  return s.duration > 0 && s.loop ? t % s.duration : t
}

export function trackOf(s: MusicState): Track {
  return (
    PLAYLIST.find((t) => t.id === s.trackId) ?? PLAYLIST[Math.min(s.trackIndex, PLAYLIST.length - 1)] ?? PLAYLIST[0]
  )
}

/** Plays sounds once, at a volume; a page that may not play yet (no gesture) just stays quiet. */
export function playSound(src: string, volume = 0.4): void {
  try {
    const a = new Audio(src)
    a.volume = volume
    void a.play().catch(() => {})
  } catch {
    // no audio in this page
  }
}
