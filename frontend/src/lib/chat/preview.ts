// Text of a new message as toasts and desktop notifications show it.
export const PREVIEW_CHARS = 80
export const ENCRYPTED_PREVIEW = '🔒 Encrypted message'

export function messagePreview(m: { content?: string | null; encrypted?: boolean }): string {
  if (m.encrypted) return ENCRYPTED_PREVIEW
  const text = m.content ?? ''
  // Characters, not UTF-16 units: an emoji is never cut in half.
  const chars = Array.from(text)
  return chars.length > PREVIEW_CHARS ? chars.slice(0, PREVIEW_CHARS).join('') + '...' : text
}
