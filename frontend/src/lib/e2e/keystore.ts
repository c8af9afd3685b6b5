// Where a device's key pair lives between runs: the indexed database "dalvo_e2e_keys", one record per
// user. The private key is stored as the non-extractable CryptoKey itself, so no script can read it out.

export const DB_NAME = 'dalvo_e2e_keys'
const STORE = 'devices'

export interface DeviceRecord {
  userId: string
  deviceId: string
  privateKey: CryptoKey
  /** Base64 of the raw public key, as registered. */
  publicKey: string
}

export interface KeyStore {
  get(userId: string): Promise<DeviceRecord | undefined>
  put(rec: DeviceRecord): Promise<void>
  delete(userId: string): Promise<void>
}

function request<T>(r: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    r.onsuccess = () => resolve(r.result)
    r.onerror = () => reject(r.error ?? new Error('indexed database request failed'))
  })
}

export function indexedDBKeyStore(factory: IDBFactory | undefined = globalThis.indexedDB): KeyStore {
  let db: Promise<IDBDatabase> | null = null
  const open = (): Promise<IDBDatabase> =>
    (db ??= new Promise((resolve, reject) => {
      if (!factory) return reject(new Error('this window has no indexed database to keep the device key in'))
      const r = factory.open(DB_NAME, 1)
      r.onupgradeneeded = () => {
        if (!r.result.objectStoreNames.contains(STORE)) r.result.createObjectStore(STORE, { keyPath: 'userId' })
      }
      r.onsuccess = () => resolve(r.result)
      r.onerror = () => {
        db = null
        reject(r.error ?? new Error('could not open the key database'))
      }
    }))
  const tx = async (mode: IDBTransactionMode) => (await open()).transaction(STORE, mode).objectStore(STORE)
  return {
    async get(userId) {
      const rec = (await request((await tx('readonly')).get(userId))) as DeviceRecord | undefined
      return rec && rec.privateKey && rec.deviceId ? rec : undefined
    },
    async put(rec) {
      await request((await tx('readwrite')).put(rec))
    },
    async delete(userId) {
      await request((await tx('readwrite')).delete(userId))
    },
  }
}

/** A key store in memory: for windows without an indexed database, and for tests. */
export function memoryKeyStore(): KeyStore & { records: Map<string, DeviceRecord> } {
  const records = new Map<string, DeviceRecord>()
  return {
    records,
    get: async (userId) => records.get(userId),
    put: async (rec) => void records.set(rec.userId, rec),
    delete: async (userId) => void records.delete(userId),
  }
}
