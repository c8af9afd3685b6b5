import { describe, expect, it } from 'vitest'
import {
  MAX_SEGMENTS,
  Transcript,
  transcriptFileName,
  transcriptText,
  type TranslationPrefs,
} from '../src/lib/transcription/transcript'

const T0 = new Date(2026, 11, 15, 9, 5, 7).getTime()
const OFF: TranslationPrefs = { enabled: false, target: '' }

describe('transcript', () => {
  it('keeps the last 500 segments per participant and orders all by time', () => {
    const t = new Transcript()
    t.setName('local', 'Me')
    t.setName('alice-id', 'Alice')
    for (let i = 0; i < MAX_SEGMENTS + 1; i++) t.add('local', `line ${i}`, T0 + i * 1000)
    t.add('alice-id', 'hello', T0 + 500)
    const mine = t.segmentsOf('local')
    expect(mine.length).toBe(MAX_SEGMENTS)
    expect(mine[0].text).toBe('line 1') // the 501st dropped the oldest of this participant only
    expect(t.segmentsOf('alice-id').length).toBe(1)
    const all = t.all()
    expect(all.slice(0, 2).map((s) => `${s.name}: ${s.text}`)).toEqual(['Alice: hello', 'Me: line 1'])
    expect(all.every((s, i) => i === 0 || s.time >= all[i - 1].time)).toBe(true)
  })

  it('trims texts, ignores empty ones and names speakers Unknown until known', () => {
    const t = new Transcript()
    expect(t.add('p1', '   ', T0)).toBeNull()
    expect(t.add('p1', '\n hi there \t', T0)?.text).toBe('hi there')
    expect(t.all()[0].name).toBe('Unknown')
    t.setName('p1', 'Bob')
    expect(t.all()[0].name).toBe('Bob') // earlier lines take the name once known
  })

  it('captions show the last ten seconds, at most three; older lines stay in the transcript', () => {
    const t = new Transcript()
    const now = T0 + 60_000
    const cases: [number, string][] = [
      [now - 30_000, 'old'],
      [now - 10_001, 'just too old'],
      [now - 9_000, 'a'],
      [now - 5_000, 'b'],
      [now - 2_000, 'c'],
      [now - 1_000, 'd'],
    ]
    for (const [time, text] of cases) t.add('local', text, time)
    expect(t.captions(now).map((s) => s.text)).toEqual(['b', 'c', 'd'])
    expect(t.captions(now + 8_500).map((s) => s.text)).toEqual(['d'])
    expect(t.captions(now + 20_000)).toEqual([])
    expect(t.all().length).toBe(6)
  })

  it('merges platform transcriptions with speaker, name, time and the chosen translation', () => {
    const now = T0 + 99_000
    const ev = (over: Record<string, unknown>) => ({
      text: 'Hallo zusammen',
      participant_identity: 'u-7',
      display_name: 'Greta',
      timestamp: T0 / 1000,
      source_language: 'de',
      translations: { en: 'Hello everyone', fr: 'Bonjour à tous' },
      ...over,
    })
    const cases: {
      label: string
      data: unknown
      prefs: TranslationPrefs
      want: [string, string, string, number] | null
    }[] = [
      {
        label: 'as spoken when translation is off',
        data: ev({}),
        prefs: OFF,
        want: ['server:u-7', 'Greta', 'Hallo zusammen', T0],
      },
      {
        label: 'translated into the target',
        data: ev({}),
        prefs: { enabled: true, target: 'en' },
        want: ['server:u-7', 'Greta', 'Hello everyone', T0],
      },
      {
        label: 'no translation into that language',
        data: ev({}),
        prefs: { enabled: true, target: 'sv' },
        want: ['server:u-7', 'Greta', 'Hallo zusammen', T0],
      },
      {
        label: 'already in the target language',
        data: ev({ source_language: 'en' }),
        prefs: { enabled: true, target: 'en' },
        want: ['server:u-7', 'Greta', 'Hallo zusammen', T0],
      },
      {
        label: 'user id when no identity',
        data: ev({ participant_identity: '', user_id: 'user-3' }),
        prefs: OFF,
        want: ['server:user-3', 'Greta', 'Hallo zusammen', T0],
      },
      {
        label: 'unknown speaker, no name, no time',
        data: ev({ participant_identity: undefined, display_name: undefined, timestamp: undefined }),
        prefs: OFF,
        want: ['server:unknown', 'Unknown', 'Hallo zusammen', now],
      },
      { label: 'empty text is ignored', data: ev({ text: '  ' }), prefs: OFF, want: null },
      { label: 'not an object', data: 'x', prefs: OFF, want: null },
    ]
    for (const c of cases) {
      const t = new Transcript()
      const seg = t.addPlatform(c.data, c.prefs, now)
      if (c.want === null) {
        expect(seg, c.label).toBeNull()
        expect(t.all(), c.label).toEqual([])
        continue
      }
      const [s] = t.all()
      expect([s.speaker, s.name, s.text, s.time], c.label).toEqual(c.want)
    }
  })

  it('platform lines and local captions share one transcript in time order', () => {
    const t = new Transcript()
    t.setName('local', 'Me')
    t.add('local', 'first', T0)
    t.addPlatform(
      { text: 'second', participant_identity: 'p2', display_name: 'Pat', timestamp: (T0 + 2000) / 1000 },
      OFF,
    )
    t.add('local', 'third', T0 + 3000)
    expect(t.all().map((s) => `${s.name}: ${s.text}`)).toEqual(['Me: first', 'Pat: second', 'Me: third'])
    t.forget('local')
    expect(t.all().map((s) => s.text)).toEqual(['second'])
  })
})

describe('saved transcript', () => {
  it('has the heading, the date, an empty line and one timed line per segment', () => {
    const t = new Transcript()
    t.setName('local', 'Me')
    t.add('local', 'good morning', T0)
    t.addPlatform(
      { text: 'hi: all', participant_identity: 'p', display_name: 'Pat', timestamp: (T0 + 3_723_000) / 1000 },
      OFF,
    )
    const now = new Date(T0 + 4_000_000)
    const lines = transcriptText(t.all(), now).split('\n')
    expect(lines).toEqual([
      '=== Huddle Transcript ===',
      `Date: ${now.toLocaleString()}`,
      '',
      '[09:05:07] Me: good morning',
      '[10:07:10] Pat: hi: all',
      '',
    ])
    expect(transcriptFileName(1765790000123)).toBe('huddle-transcript-1765790000123.txt')
  })
})
