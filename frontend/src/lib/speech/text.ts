// What a message says when it is read aloud: the Markdown, code, links and symbols that make no
// sense spoken are taken out, paragraphs become sentence breaks.

// Pictographs, regional indicators (flags), skin tones, and the joiners and selectors that bind them.
const EMOJI = /\p{Extended_Pictographic}|[\u{1F1E6}-\u{1F1FF}]|[\u{1F3FB}-\u{1F3FF}]|\u200D|\uFE0F|\u20E3/gu

/** The message's text prepared for speech; empty when nothing is left to say. */
export function prepareText(markdown: string): string {
  let t = markdown.replace(/\r\n?/g, '\n')
  t = t.replace(/```[\s\S]*?(?:```|$)/g, ' ') // fenced code blocks, an unclosed one to the end
  t = t.replace(/\{[^{}]*\}/g, ' ') // brace groups without braces inside (widget data, templates)
  t = t.replace(/!\[([^\]]*)\]\([^)]*\)/g, '$1') // images by their alt text
  t = t.replace(/\[([^\]]*)\]\([^)]*\)/g, '$1') // links by their text
  t = t.replace(/https?:\/\/\S+/g, ' ')
  t = t.replace(/`+([^`]*)`+/g, '$1') // inline code marks
  t = t.replace(/(\*\*|__)(.+?)\1/g, '$2') // bold
  t = t.replace(/(^|[^\w*])[*_]([^*_\n]+)[*_](?=[^\w*]|$)/g, '$1$2') // italic
  t = t.replace(/~~(.+?)~~/g, '$1')
  t = t.replace(/^[ \t]*#{1,6}[ \t]+/gm, '') // headings
  t = t.replace(/^[ \t]*>[ \t]?/gm, '') // quotes
  t = t.replace(/^[ \t]*([-*_])([ \t]*\1){2,}[ \t]*$/gm, ' ') // horizontal rules
  t = t.replace(/^[ \t]*[-*+][ \t]+/gm, '') // list bullets
  t = t.replace(/^[ \t]*\d+[.)][ \t]+/gm, '') // list numbers
  t = t.replace(/<\/?[A-Za-z][^>]*>/g, ' ') // HTML tags
  t = t.replace(EMOJI, '')
  t = t.replace(/\n[ \t]*\n\s*/g, '. ')
  t = t.replace(/\s+/g, ' ').trim()
  // A break after a sentence that already ended needs no second stop.
  t = t.replace(/([.!?:;])\s*\.\s/g, '$1 ').replace(/^\.\s*/, '')
  return t.trim()
}
