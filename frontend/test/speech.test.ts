import { describe, expect, it } from 'vitest'
import { prepareText } from '../src/lib/speech/text'
import { guessLanguage, primaryLanguage } from '../src/lib/speech/language'

describe('prepareText', () => {
  const cases: [string, string, string][] = [
    ['plain text', 'Hello there', 'Hello there'],
    ['only a code block and a link', '```js\nconst a = 1\n```\nhttps://example.com/x?y=1', ''],
    ['an unclosed fence runs to the end', 'See:\n```\nrm -rf /', 'See:'],
    ['brace groups without inner braces', 'Data {"a": 1} done {x {y} z}', 'Data done {x z}'],
    [
      'links and images by their text',
      'Read [the guide](https://x.test) and ![a cat](c.png).',
      'Read the guide and a cat.',
    ],
    [
      'inline code, bold, italic, strike',
      'Run `make` **now**, *please* and _soon_, ~~not~~ later',
      'Run make now, please and soon, not later',
    ],
    ['snake_case words stay whole', 'call load_user_data first', 'call load_user_data first'],
    [
      'headings, quotes and rules (a removed rule leaves a paragraph break)',
      '# Title\n> quoted line\n---\nend',
      'Title quoted line. end',
    ],
    ['bullets and numbers at line starts', '- one\n* two\n3. three\n4) four', 'one two three four'],
    ['HTML tags', 'a <b>bold</b> <br/>move', 'a bold move'],
    ['emoji and pictographs', 'Ship it 🚀🎉 now 👍🏽 ✅', 'Ship it now'],
    ['paragraphs become sentence breaks', 'First part\n\nSecond part\n\n\nThird.', 'First part. Second part. Third.'],
    ['a break after an ended sentence adds no second stop', 'Done!\n\nNext', 'Done! Next'],
    ['white space collapsed and trimmed', '  lots   of\t space \n here ', 'lots of space here'],
  ]
  for (const [label, input, want] of cases) it(label, () => expect(prepareText(input)).toBe(want))
})

describe('guessLanguage', () => {
  const cases: [string, string, string | undefined, string][] = [
    ['Han', '你好，世界', 'en-US', 'zh'],
    ['Kana', 'ひらがなとカタカナ', 'en', 'ja'],
    ['Han comes first, also beside Kana', '東京へ行きます', 'en', 'zh'],
    ['Hangul whatever the view says', '안녕하세요 여러분', 'de-DE', 'ko'],
    ['Cyrillic', 'Привет всем', 'en', 'ru'],
    ['Arabic', 'مرحبا بالعالم', 'en', 'ar'],
    ['Devanagari', 'नमस्ते दुनिया', 'en', 'hi'],
    ['Catalan: elision and a marker word', "L'equip també ha acabat", 'es-ES', 'ca'],
    ['an elision alone is not Catalan', "L'amour est là", 'fr-FR', 'fr'],
    ['a marker word alone is not Catalan', 'amb', 'en', 'en'],
    ['otherwise the view language', 'Guten Morgen', 'de-AT', 'de'],
    ['no view language: English', 'Hello', undefined, 'en'],
  ]
  for (const [label, text, view, want] of cases) it(label, () => expect(guessLanguage(text, view)).toBe(want))
  it('primary part of a tag', () => {
    expect(primaryLanguage('pt_BR')).toBe('pt')
    expect(primaryLanguage('')).toBe('en')
  })
})
