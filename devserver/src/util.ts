import { createHash, createHmac, randomBytes, scryptSync, timingSafeEqual } from 'node:crypto'

/** Small seeded generator (sfc32); its state is saved with the data so ids stay deterministic. */
export class Rng {
  s: [number, number, number, number]

  constructor(seed: number | [number, number, number, number]) {
    if (Array.isArray(seed)) {
      this.s = [...seed] as [number, number, number, number]
      return
    }
    this.s = [0x9e3779b9, 0x243f6a88, 0xb7e15162, seed >>> 0]
    for (let i = 0; i < 15; i++) this.next()
  }

  next(): number {
    let [a, b, c, d] = this.s
    a >>>= 0
    b >>>= 0
    c >>>= 0
    d >>>= 0
    const t = (((a + b) >>> 0) + d) >>> 0
    d = (d + 1) >>> 0
    a = b ^ (b >>> 9)
    b = (c + (c << 3)) >>> 0
    c = (c << 21) | (c >>> 11)
    c = (c + t) >>> 0
    this.s = [a >>> 0, b, c, d]
    return t / 4294967296
  }

  int(n: number): number {
    return Math.floor(this.next() * n)
  }

  pick<T>(list: readonly T[]): T {
    return list[this.int(list.length)]
  }

  chance(p: number): boolean {
    return this.next() < p
  }

  /** A UUID-shaped identifier (version 4 layout). */
  uuid(): string {
    const hex: string[] = []
    for (let i = 0; i < 4; i++)
      hex.push(
        Math.floor(this.next() * 4294967296)
          .toString(16)
          .padStart(8, '0'),
      )
    const h = hex.join('').split('')
    h[12] = '4'
    h[16] = '89ab'[parseInt(h[16], 16) & 3]
    const s = h.join('')
    return `${s.slice(0, 8)}-${s.slice(8, 12)}-${s.slice(12, 16)}-${s.slice(16, 20)}-${s.slice(20, 32)}`
  }

  code(len: number): string {
    const alphabet = 'abcdefghijkmnpqrstuvwxyz23456789'
    let out = ''
    for (let i = 0; i < len; i++) out += alphabet[this.int(alphabet.length)]
    return out
  }
}

export function iso(ms: number): string {
  return new Date(ms).toISOString()
}

export function sha256(text: string): string {
  return createHash('sha256').update(text).digest('hex')
}

export function randomToken(bytes = 32): string {
  return randomBytes(bytes).toString('base64url')
}

// Cheap scrypt parameters: this is a development server and start-up must stay fast.
const SCRYPT = { N: 1024, r: 8, p: 1 }

export function hashPassword(password: string, salt = randomBytes(12).toString('hex')): string {
  const key = scryptSync(password, salt, 32, SCRYPT).toString('hex')
  return `scrypt$${salt}$${key}`
}

export function verifyPassword(password: string, stored: string | null): boolean {
  if (!stored) return false
  const [kind, salt, key] = stored.split('$')
  if (kind !== 'scrypt' || !salt || !key) return false
  const want = Buffer.from(key, 'hex')
  const got = scryptSync(password, salt, want.length, SCRYPT)
  return got.length === want.length && timingSafeEqual(got, want)
}

/** Seeded accounts get passwords derived from the seed, so a data file never needs them in clear. */
export function derivedPassword(seed: number, email: string): string {
  const name = email.split('@')[0]
  const tail = createHmac('sha256', `zavik-devserver-${seed}`).update(email).digest('hex').slice(0, 8)
  return `${name}-${tail}`
}

export function slugify(text: string): string {
  const slug = text
    .toLowerCase()
    .normalize('NFKD')
    .replace(/[\u0300-\u036f]/g, '')
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '')
  return slug || 'item'
}

export function isPlainObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v)
}
