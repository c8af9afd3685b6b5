// One interface for the media room a huddle runs in. Two rooms implement it: the media server's
// (livekitRoom.ts) and the development server's own small room (devRoom.ts).

export type TrackSource = 'microphone' | 'camera' | 'screen_share'

export interface RoomParticipant {
  identity: string
  name: string
  isLocal: boolean
  micOn: boolean
  cameraOn: boolean
  screenOn: boolean
  /** Media by source; a stream appears once its track plays. */
  streams: Partial<Record<TrackSource, MediaStream>>
}

export interface DeviceChoice {
  audioinput?: string
  videoinput?: string
  audiooutput?: string
}

export interface RoomEvents {
  /** Anything about the participants or their tracks changed; read `participants()`. */
  participants: () => void
  /** Identities of the participants speaking now. */
  speakers: (identities: string[]) => void
  data: (payload: string, from: string, topic?: string) => void
  /** The connection dropped and is being restored (true) or was restored (false). */
  reconnecting: (on: boolean) => void
  reconnected: () => void
  /** The room is gone for good (left, kicked, network lost). */
  disconnected: (reason: string) => void
}

export interface ConnectOptions {
  timeoutMs: number
}

export interface PublishOptions {
  to?: string[]
  topic?: string
}

export interface HuddleRoom {
  readonly kind: 'livekit' | 'devserver'
  connect(url: string, token: string, opts: ConnectOptions): Promise<void>
  disconnect(): Promise<void>
  localIdentity(): string
  participants(): RoomParticipant[]
  setMicrophone(on: boolean): Promise<void>
  setCamera(on: boolean): Promise<void>
  setScreenShare(on: boolean): Promise<void>
  /** Switches the device of one kind; a running track moves to it. */
  switchDevice(kind: keyof DeviceChoice, deviceId: string): Promise<void>
  publishData(payload: string, opts?: PublishOptions): Promise<void>
  on<K extends keyof RoomEvents>(event: K, fn: RoomEvents[K]): () => void
}

export const CONNECT_TIMEOUT_MS = 15000
export const TIMEOUT_MESSAGE = 'Connection to LiveKit timed out (15s)'

/** Rejects with `message` when `p` takes longer than `ms`; `onTimeout` runs first (to stop the attempt). */
export function withTimeout<T>(p: Promise<T>, ms: number, message: string, onTimeout?: () => void): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => {
      onTimeout?.()
      reject(new Error(message))
    }, ms)
    p.then(
      (v) => {
        clearTimeout(timer)
        resolve(v)
      },
      (e) => {
        clearTimeout(timer)
        reject(e)
      },
    )
  })
}

/** A small typed event list the rooms share. */
export class Emitter<E extends { [K in keyof E]: (...a: never[]) => void }> {
  private lists = new Map<keyof E, Set<E[keyof E]>>()

  on<K extends keyof E>(event: K, fn: E[K]): () => void {
    let set = this.lists.get(event)
    if (!set) this.lists.set(event, (set = new Set()))
    set.add(fn)
    return () => set!.delete(fn)
  }

  emit<K extends keyof E>(event: K, ...args: Parameters<E[K]>): void {
    for (const fn of this.lists.get(event) ?? []) {
      try {
        ;(fn as (...a: Parameters<E[K]>) => void)(...args)
      } catch (e) {
        console.error('[huddle] listener failed:', e)
      }
    }
  }
}

/** Which room a token reply asks for. */
export function roomKindOf(reply: { transport?: unknown }): 'livekit' | 'devserver' {
  return reply.transport === 'devserver' ? 'devserver' : 'livekit'
}
