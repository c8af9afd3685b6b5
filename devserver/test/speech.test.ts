import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { after, test } from 'node:test'
import { cloneFromClip, toneWav } from '../src/speech.ts'
import { startTestServer } from './helpers.ts'

const dir = mkdtempSync(join(tmpdir(), 'zv-speech-test-'))
after(() => rmSync(dir, { recursive: true, force: true }))

/** Seconds of audio as sox reads them; MP3 is decoded by lame first (sox has no MP3 reader here). */
function seconds(audio: Buffer, kind: 'wav' | 'mp3'): number {
  const file = join(dir, `a-${Math.random().toString(36).slice(2)}.${kind}`)
  writeFileSync(file, audio)
  let wav = file
  if (kind === 'mp3') {
    wav = file + '.wav'
    execFileSync('lame', ['--quiet', '--decode', file, wav])
  }
  return Number(execFileSync('soxi', ['-D', wav]).toString().trim())
}

async function post(t: Awaited<ReturnType<typeof startTestServer>>, path: string, token: string, body: unknown) {
  const res = await fetch(t.srv.apiBase + path, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  })
  return { status: res.status, type: res.headers.get('content-type'), data: Buffer.from(await res.arrayBuffer()) }
}

async function uploadClip(t: Awaited<ReturnType<typeof startTestServer>>, path: string, token: string, clip: Buffer) {
  const form = new FormData()
  form.append('voice_clip', new Blob([clip]), 'clip.wav')
  form.append('duration', '2.00')
  form.append('language', 'en')
  const res = await fetch(t.srv.apiBase + path, {
    method: 'PUT',
    headers: { Authorization: `Bearer ${token}` },
    body: form,
  })
  return { status: res.status, body: (await res.json()) as any }
}

test('workspace synthesis: MP3 and WAV that decode to real speech; voices differ; bad requests refused', async () => {
  const t = await startTestServer()
  const alice = await t.login('alice@zavik.test')
  const token = alice.tokens.access_token
  const ws = (await t.api('GET', '/workspaces/', { token })).body.data.workspaces[0]
  const voices = (await t.api('GET', `/workspaces/${ws.id}/tts/voices`, { token })).body.data.voices
  assert.ok(voices.includes('af_heart') && voices.includes('am_adam'))

  const S = `/workspaces/${ws.id}/tts/synthesize`
  const mp3 = await post(t, S, token, { text: 'Hello from the devserver.', voice: 'af_heart', format: 'mp3' })
  assert.equal(mp3.status, 200)
  assert.equal(mp3.type, 'audio/mpeg')
  assert.ok(seconds(mp3.data, 'mp3') > 0.5)
  const wav = await post(t, S, token, { text: 'Hello from the devserver.', voice: 'am_adam', format: 'wav' })
  assert.equal(wav.type, 'audio/wav')
  assert.equal(wav.data.subarray(0, 4).toString(), 'RIFF')
  assert.ok(seconds(wav.data, 'wav') > 0.5)
  const other = await post(t, S, token, { text: 'Hello from the devserver.', voice: 'af_heart', format: 'wav' })
  assert.notDeepEqual(other.data, wav.data)
  // A text that looks like an option is spoken, not obeyed.
  assert.equal((await post(t, S, token, { text: '--version', voice: 'af_heart', format: 'wav' })).status, 200)

  for (const body of [
    { text: '' },
    { text: 'x', voice: 'robot' },
    { text: 'x', format: 'ogg' },
    { text: 'x'.repeat(5001) },
  ])
    assert.equal((await post(t, S, token, body)).status, 400, JSON.stringify(body))
  assert.equal((await post(t, S, '', { text: 'x' })).status, 401)
})

test('voice clone: the pitch follows the clip; the cloned voice speaks for its owner and for readers', async () => {
  const low = cloneFromClip(toneWav(100, 1), 1)
  const high = cloneFromClip(toneWav(240, 1), 1)
  assert.equal(low.method, 'measured')
  assert.ok(high.pitch > low.pitch + 40, `${low.pitch} → ${high.pitch}`)
  const webm = Buffer.from([0x1a, 0x45, 0xdf, 0xa3, 1, 2, 3])
  assert.deepEqual(cloneFromClip(webm, 3), cloneFromClip(webm, 3))
  assert.equal(cloneFromClip(webm, 3).method, 'estimated')

  const t = await startTestServer()
  const alice = await t.login('alice@zavik.test')
  const bob = await t.login('bob@zavik.test')
  const token = alice.tokens.access_token
  assert.equal((await t.api('GET', '/users/me/voice', { token })).body.data.has_voice_clip, false)
  assert.equal((await post(t, '/users/me/voice/preview', token, { text: 'hi', language: 'en' })).status, 404)
  assert.equal(
    (await post(t, `/users/${alice.user.id}/voice/synthesize`, bob.tokens.access_token, { text: 'hi' })).status,
    404,
  )

  const up = await uploadClip(t, '/users/me/voice', token, toneWav(200, 2))
  assert.equal(up.status, 200)
  assert.equal(up.body.data.has_voice_clip, true)
  assert.equal(up.body.data.simulated, true)
  assert.equal(up.body.data.duration, 2)
  const preview = await post(t, '/users/me/voice/preview', token, { text: 'This is my voice.', language: 'en' })
  assert.equal(preview.type, 'audio/wav')
  assert.ok(seconds(preview.data, 'wav') > 0.5)
  const forBob = await post(t, `/users/${alice.user.id}/voice/synthesize`, bob.tokens.access_token, {
    text: '안녕하세요',
    language: 'ko',
  })
  assert.equal(forBob.type, 'audio/mpeg')
  assert.ok(seconds(forBob.data, 'mp3') > 0.3)
  assert.equal((await t.api('DELETE', '/users/me/voice', { token })).body.data.has_voice_clip, false)
})

test('bot voice: presets, a cloned clip and the preview as WAV', async () => {
  const t = await startTestServer()
  const alice = await t.login('alice@zavik.test')
  const token = alice.tokens.access_token
  const ws = (await t.api('GET', '/workspaces/', { token })).body.data.workspaces[0]
  const W = `/workspaces/${ws.id}/bots/workspace-bots/`
  const bot = (await t.api('POST', W, { token, body: { name: 'Speaker', system_prompt: '' } })).body.data
  const B = `${W}${bot.id}/`
  assert.equal((await t.api('GET', `${B}voice/`, { token })).body.data.has_voice, false)
  const presets = (await t.api('GET', `${W}voice-presets/`, { token })).body.data.presets
  assert.ok(presets.length >= 2)
  assert.equal((await t.api('POST', `${B}voice/preset/`, { token, body: { preset_id: 'nope' } })).status, 404)
  const applied = await t.api('POST', `${B}voice/preset/`, { token, body: { preset_id: presets[1].id } })
  assert.equal(applied.body.data.source, 'preset')
  const p1 = await post(t, `${B}voice/preview/`, token, { language: 'en', text: 'Preset voice.' })
  assert.equal(p1.type, 'audio/wav')
  assert.ok(seconds(p1.data, 'wav') > 0.3)

  const up = await uploadClip(t, `${B}voice/`, token, toneWav(150, 1))
  assert.equal(up.body.data.source, 'clip')
  assert.equal(up.body.data.simulated_clone, true)
  const p2 = await post(t, `${B}voice/preview/`, token, { language: 'en', text: 'Preset voice.' })
  assert.notDeepEqual(p2.data, p1.data)
  assert.equal((await t.api('DELETE', `${B}voice/`, { token })).body.data.has_voice, false)
})
