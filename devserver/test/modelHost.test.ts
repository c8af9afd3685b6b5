import assert from 'node:assert/strict'
import { request } from 'node:http'
import { test } from 'node:test'
import { DEFAULT_SIZES, MODEL_FILES, MODEL_PATH, standInBytes } from '../src/routes/modelHost.ts'
import { startTestServer } from './helpers.ts'

const t = await startTestServer()
const origin = t.srv.origin

interface HostState {
  sizes: Record<string, number>
  throttle: number
  requests: string[]
}

async function configure(body: unknown): Promise<HostState> {
  const res = await fetch(origin + '/__dev/model-host', { method: 'POST', body: JSON.stringify(body) })
  assert.equal(res.status, 200)
  return (await res.json()) as HostState
}

test('serves the three stand-in files whole, with their announced sizes', async () => {
  await configure({ reset_requests: true, throttle: 0, fail: {} })
  for (const name of MODEL_FILES) {
    const res = await fetch(origin + MODEL_PATH + name)
    assert.equal(res.status, 200, name)
    const body = Buffer.from(await res.arrayBuffer())
    assert.equal(res.headers.get('content-length'), String(DEFAULT_SIZES[name]), name)
    assert.equal(body.length, DEFAULT_SIZES[name], name)
    assert.ok(body.equals(standInBytes(name, 0, body.length)), name)
  }
  // A few MB in all, the encoder the largest, as with the real model.
  const total = MODEL_FILES.reduce((n, f) => n + DEFAULT_SIZES[f], 0)
  assert.ok(total >= 2 * 1024 * 1024 && total <= 16 * 1024 * 1024)
  assert.ok(DEFAULT_SIZES['encoder-model.int8.onnx'] > DEFAULT_SIZES['decoder_joint-model.int8.onnx'])
  const vocab = Buffer.from(await (await fetch(origin + MODEL_PATH + 'vocab.txt')).arrayBuffer()).toString()
  assert.match(vocab.split('\n')[0], /^▁tok0 0$/)
  const state = (await (await fetch(origin + '/__dev/model-host')).json()) as HostState
  assert.deepEqual(state.requests, [...MODEL_FILES, 'vocab.txt'])
})

test('unknown names, other methods and configured failures', async () => {
  await configure({ fail: { 'decoder_joint-model.int8.onnx': 404 } })
  const cases: [string, string, number][] = [
    ['GET', MODEL_PATH + 'model.onnx', 404],
    ['GET', MODEL_PATH + '../parakeet-tdt-0.6b-v3/vocab.txt', 200], // fetch normalises the path
    ['GET', MODEL_PATH + 'decoder_joint-model.int8.onnx', 404],
    ['POST', MODEL_PATH + 'vocab.txt', 404],
  ]
  for (const [method, path, status] of cases) {
    const res = await fetch(origin + path, { method })
    await res.arrayBuffer()
    assert.equal(res.status, status, `${method} ${path}`)
  }
  await configure({ fail: {} })
})

test('sizes are configurable and the throttle paces the body', async () => {
  await configure({ sizes: { 'encoder-model.int8.onnx': 300_000 }, throttle: 1_000_000 })
  const began = Date.now()
  const res = await fetch(origin + MODEL_PATH + 'encoder-model.int8.onnx')
  const body = Buffer.from(await res.arrayBuffer())
  const took = Date.now() - began
  assert.equal(body.length, 300_000)
  assert.ok(took >= 200, `300 kB at 1 MB/s took only ${took} ms`)
  assert.ok(body.equals(standInBytes('encoder-model.int8.onnx', 0, body.length)))
  // Nonsense settings are ignored rather than breaking the files.
  const c = await configure({ sizes: { 'encoder-model.int8.onnx': -5, 'other.bin': 10 }, throttle: 'fast' })
  assert.equal(c.sizes['encoder-model.int8.onnx'], 300_000)
  assert.equal(c.sizes['other.bin'], undefined)
  assert.equal(c.throttle, 0)
  await configure({ sizes: DEFAULT_SIZES })
})

test('a client that goes away mid-file stops the stream', async () => {
  await configure({ sizes: { 'encoder-model.int8.onnx': 50_000_000 }, throttle: 2_000_000 })
  const got = await new Promise<number>((resolve, reject) => {
    const req = request(origin + MODEL_PATH + 'encoder-model.int8.onnx', (res) => {
      let n = 0
      res.on('data', (chunk: Buffer) => {
        n += chunk.length
        if (n > 100_000) req.destroy()
      })
      res.on('close', () => resolve(n))
    })
    req.on('error', () => {})
    req.end()
    setTimeout(() => reject(new Error('stream did not stop')), 10_000)
  })
  assert.ok(got < 50_000_000)
  // The server still answers afterwards.
  await configure({ sizes: DEFAULT_SIZES, throttle: 0 })
  const res = await fetch(origin + MODEL_PATH + 'vocab.txt')
  assert.equal((await res.arrayBuffer()).byteLength, DEFAULT_SIZES['vocab.txt'])
})
