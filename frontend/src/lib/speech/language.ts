// The language a prepared text is read in: scripts first, a few Catalan marks, else the web view's.

const CATALAN_ELISION = /(?:^|[^\p{L}])[ldnsmt]['’]\p{L}/iu
const CATALAN_WORDS = /(?:^|[^\p{L}])(amb|què|això|també|però|només|perquè)(?=$|[^\p{L}])/iu

/** The primary part of a language tag ("en" for "en-GB"); "en" when there is none. */
export function primaryLanguage(tag: string | undefined | null): string {
  const p = (tag ?? '').trim().split(/[-_]/)[0].toLowerCase()
  return p || 'en'
}

export function guessLanguage(text: string, viewLanguage?: string | null): string {
  if (/\p{Script=Han}/u.test(text)) return 'zh'
  if (/[\p{Script=Hiragana}\p{Script=Katakana}]/u.test(text)) return 'ja'
  if (/\p{Script=Hangul}/u.test(text)) return 'ko'
  if (/\p{Script=Cyrillic}/u.test(text)) return 'ru'
  if (/\p{Script=Arabic}/u.test(text)) return 'ar'
  if (/\p{Script=Devanagari}/u.test(text)) return 'hi'
  if (CATALAN_ELISION.test(text) && CATALAN_WORDS.test(text)) return 'ca'
  return primaryLanguage(viewLanguage)
}
