// Recently synthesised audio, by message and voice. Oldest entries go first once the cache is full,
// and each is released (its object address revoked) as it goes.

export const AUDIO_CACHE_SIZE = 50

export function authorKey(messageId: string, authorId: string): string {
  return `${messageId}:author:${authorId}`
}

export function voiceKey(messageId: string, voice: string): string {
  return `${messageId}:kokoro:${voice}`
}

export class AudioCache<V> {
  private entries = new Map<string, V>()

  constructor(
    private readonly release: (value: V) => void,
    readonly limit = AUDIO_CACHE_SIZE,
  ) {}

  get size(): number {
    return this.entries.size
  }

  get(key: string): V | undefined {
    return this.entries.get(key)
  }

  has(key: string): boolean {
    return this.entries.has(key)
  }

  set(key: string, value: V): void {
    const old = this.entries.get(key)
    if (old !== undefined && old !== value) this.release(old)
    this.entries.delete(key)
    this.entries.set(key, value)
    for (const [k, v] of this.entries) {
      if (this.entries.size <= this.limit) break
      this.entries.delete(k)
      this.release(v)
    }
  }

  clear(): void {
    for (const v of this.entries.values()) this.release(v)
    this.entries.clear()
  }
}
