// Encrypted messages as the page shows them: decrypted text in place of the ciphertext, or an honest
// mark for a message this device cannot read. The `encrypted` flag stays, so previews keep saying
// "🔒 Encrypted message".

/** Text shown for an encrypted message this device cannot read. */
export const UNREADABLE = '🔒 Encrypted with a previous device key'

/** What is posted: the content (ciphertext when encrypted) with its flag and key version. */
export interface Sealed {
  content: string
  encrypted: boolean
  keyVersion: number
}

/** Page-side marks of an encrypted message. */
export interface E2EMarks {
  /** The content shown is the decrypted text. */
  e2e_plain?: boolean
  /** This device could not decrypt the message (its content is UNREADABLE). */
  e2e_unreadable?: boolean
}

interface Encryptable {
  channel_id: string
  content: string
  encrypted: boolean
  key_version: number
  is_deleted?: boolean
}

export function e2eState(m: Encryptable & E2EMarks): 'plain' | 'decrypted' | 'unreadable' | 'locked' {
  if (!m.encrypted) return 'plain'
  if (m.e2e_plain) return 'decrypted'
  if (m.e2e_unreadable) return 'unreadable'
  return 'locked'
}

/** An encrypted message not (yet) decrypted never shows its ciphertext. */
export function lockedView<M extends Encryptable>(m: M): M {
  if (!m.encrypted || m.is_deleted || (m as E2EMarks).e2e_plain || (m as E2EMarks).e2e_unreadable) return m
  return { ...m, content: UNREADABLE, e2e_unreadable: true }
}

export async function revealMessage<M extends Encryptable>(
  m: M,
  decrypt: (dmId: string, content: string, version: number) => Promise<string>,
): Promise<M & E2EMarks> {
  if (!m.encrypted || m.is_deleted || (m as E2EMarks).e2e_plain) return m
  try {
    const content = await decrypt(m.channel_id, m.content, m.key_version)
    return { ...m, content, e2e_plain: true, e2e_unreadable: false }
  } catch {
    return { ...m, content: UNREADABLE, e2e_plain: false, e2e_unreadable: true }
  }
}

/** A message this page sent, shown with the text typed rather than the ciphertext the server echoes. */
export function withPlain<M extends Encryptable>(m: M, plain: string): M {
  return m.encrypted ? { ...m, content: plain, e2e_plain: true, e2e_unreadable: false } : m
}
