// Who is typing in the open channel. Each "typing" keeps its user shown for 4 s more;
// "stop_typing" removes the user at once.
export const TYPING_MS = 4000

export interface Typist {
  userId: string
  name: string
}

export class TypingTracker {
  private timers = new Map<string, ReturnType<typeof setTimeout>>()
  private people = new Map<string, string>()

  constructor(private readonly changed: (typists: Typist[]) => void) {}

  list(): Typist[] {
    return [...this.people].map(([userId, name]) => ({ userId, name }))
  }

  typing(userId: string, name: string): void {
    if (!userId) return
    const t = this.timers.get(userId)
    if (t) clearTimeout(t)
    const had = this.people.get(userId) === name
    this.people.set(userId, name)
    this.timers.set(
      userId,
      setTimeout(() => this.stop(userId), TYPING_MS),
    )
    if (!had) this.changed(this.list())
  }

  stop(userId: string): void {
    const t = this.timers.get(userId)
    if (t) clearTimeout(t)
    this.timers.delete(userId)
    if (this.people.delete(userId)) this.changed(this.list())
  }

  clear(): void {
    for (const t of this.timers.values()) clearTimeout(t)
    this.timers.clear()
    if (this.people.size) {
      this.people.clear()
      this.changed([])
    }
  }
}

/** "Alice is typing…", "Alice and Bob are typing…", "Several people are typing…". */
export function typingText(typists: readonly Typist[]): string {
  if (typists.length === 0) return ''
  if (typists.length === 1) return `${typists[0]!.name} is typing…`
  if (typists.length === 2) return `${typists[0]!.name} and ${typists[1]!.name} are typing…`
  return 'Several people are typing…'
}

/**
 * When the composer sends "typing" and "stop_typing": once when typing starts, again at most
 * every `repeatMs` while it goes on, and "stop_typing" after `idleMs` without a key or when the
 * text is sent or emptied.
 */
export class TypingSender {
  private last = -Infinity
  private idle: ReturnType<typeof setTimeout> | undefined
  private active = false

  constructor(
    private readonly send: (event: 'typing' | 'stop_typing') => void,
    private readonly now: () => number = Date.now,
    private readonly repeatMs = 3000,
    private readonly idleMs = 5000,
  ) {}

  input(text: string): void {
    if (text.trim() === '') return this.stop()
    const t = this.now()
    if (!this.active || t - this.last >= this.repeatMs) {
      this.send('typing')
      this.last = t
      this.active = true
    }
    clearTimeout(this.idle)
    this.idle = setTimeout(() => this.stop(), this.idleMs)
  }

  stop(): void {
    clearTimeout(this.idle)
    this.idle = undefined
    if (!this.active) return
    this.active = false
    this.last = -Infinity
    this.send('stop_typing')
  }
}
