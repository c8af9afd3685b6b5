// Search as you type: each input waits a short while, and only the newest request's answer is
// used — an older answer that arrives late is dropped instead of replacing newer results.

export interface RunnerOptions<T> {
  /** Wait after the last input before asking. */
  delayMs: number
  run(query: string): Promise<T>
  onResult(value: T, query: string): void
  onError(error: unknown, query: string): void
  /** Loading starts and ends (true when a request is out). */
  onBusy?(busy: boolean): void
  timers?: { set(fn: () => void, ms: number): unknown; clear(handle: unknown): void }
}

export class LatestSearch<T> {
  private seq = 0
  private timer: unknown = null
  private readonly timers: NonNullable<RunnerOptions<T>['timers']>

  constructor(private readonly opts: RunnerOptions<T>) {
    this.timers = opts.timers ?? {
      set: (fn, ms) => setTimeout(fn, ms),
      clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    }
  }

  /** The text changed: ask after the delay (0 asks at once). */
  input(query: string, delayMs = this.opts.delayMs): void {
    this.cancelTimer()
    const seq = ++this.seq
    if (delayMs <= 0) {
      void this.fire(seq, query)
      return
    }
    this.timer = this.timers.set(() => {
      this.timer = null
      void this.fire(seq, query)
    }, delayMs)
  }

  /** Drops what is waiting and what is out; nothing reaches the callbacks afterwards. */
  cancel(): void {
    this.cancelTimer()
    this.seq++
    this.opts.onBusy?.(false)
  }

  private cancelTimer(): void {
    if (this.timer !== null) this.timers.clear(this.timer)
    this.timer = null
  }

  private async fire(seq: number, query: string): Promise<void> {
    this.opts.onBusy?.(true)
    try {
      const value = await this.opts.run(query)
      if (seq !== this.seq) return
      this.opts.onResult(value, query)
    } catch (e) {
      if (seq !== this.seq) return
      this.opts.onError(e, query)
    } finally {
      if (seq === this.seq) this.opts.onBusy?.(false)
    }
  }
}
