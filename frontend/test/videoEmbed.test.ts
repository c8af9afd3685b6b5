// @vitest-environment node
// The media player page, run as the web view runs it: its own script, parameters after "#".
import { describe, expect, it } from 'vitest'
import { readFileSync } from 'node:fs'
import { resolve } from 'node:path'
import { Window } from 'happy-dom'

const HTML = readFileSync(resolve(__dirname, '../public/video-embed.html'), 'utf8')

async function open(hash: string) {
  const win = new Window({
    url: `http://127.0.0.1:4000/video-embed.html${hash}`,
    settings: { enableJavaScriptEvaluation: true, disableJavaScriptFileLoading: true, disableIframePageLoading: true },
  })
  win.document.write(HTML)
  await win.happyDOM.waitUntilComplete()
  const stage = win.document.getElementById('stage')!
  return { win, stage }
}

describe('video-embed.html', () => {
  const messages = [
    { hash: '#type=video', text: 'No video URL provided' },
    { hash: '', text: 'No video URL provided' },
    { hash: '#type=gif&url=https%3A%2F%2Fmedia.example%2Fa.gif', text: 'Unsupported media type' },
    { hash: '#type=iframe&url=javascript%3Aalert(1)', text: 'Invalid media URL' },
    { hash: '#type=video&url=data%3Atext%2Fhtml%2Cx', text: 'Invalid media URL' },
  ]
  for (const m of messages) {
    it(`"${m.hash}" shows "${m.text}"`, async () => {
      const { win, stage } = await open(m.hash)
      expect(stage.textContent).toBe(m.text)
      await win.happyDOM.close()
    })
  }

  for (const type of ['youtube', 'vimeo', 'loom', 'iframe']) {
    it(`${type}: a full-size frame that may autoplay, go full screen and use picture-in-picture`, async () => {
      const url = 'https://www.player.example/embed/abc?x=1&y=2'
      const { win, stage } = await open(`#type=${type}&url=${encodeURIComponent(url)}`)
      const f = stage.querySelector('iframe')!
      expect(f.getAttribute('src')).toBe(url)
      expect(f.getAttribute('allow')).toContain('autoplay')
      expect(f.getAttribute('allow')).toContain('fullscreen')
      expect(f.getAttribute('allow')).toContain('picture-in-picture')
      await win.happyDOM.close()
    })
  }

  it('video: a video element with controls that starts playing', async () => {
    const { win, stage } = await open('#type=video&url=https%3A%2F%2Fcdn.example%2Fclip.mp4')
    const v = stage.querySelector('video')!
    expect(v.getAttribute('src')).toBe('https://cdn.example/clip.mp4')
    expect(v.controls).toBe(true)
    expect(v.autoplay).toBe(true)
    await win.happyDOM.close()
  })

  it('audio: a music note above an audio element with controls', async () => {
    const { win, stage } = await open('#type=audio&url=%2Fsounds%2Fmessage.wav')
    const box = stage.querySelector('.audio')!
    expect(box.firstElementChild!.tagName.toLowerCase()).toBe('svg')
    const a = box.querySelector('audio')!
    expect(a.getAttribute('src')).toBe('http://127.0.0.1:4000/sounds/message.wav')
    expect(a.controls).toBe(true)
    await win.happyDOM.close()
  })

  it('tells the embedding page that it has loaded', async () => {
    const parent = new Window({ url: 'http://127.0.0.1:4000/' })
    const got: unknown[] = []
    parent.addEventListener('message', (e) => got.push((e as unknown as MessageEvent).data))
    const child = new Window({
      url: 'http://127.0.0.1:4000/video-embed.html#type=video',
      settings: { enableJavaScriptEvaluation: true, disableJavaScriptFileLoading: true },
    })
    Object.defineProperty(child, 'parent', { value: parent })
    child.document.write(HTML)
    await child.happyDOM.waitUntilComplete()
    await new Promise((r) => setTimeout(r, 20))
    expect(got).toContainEqual({ type: 'video-embed-loaded' })
    await child.happyDOM.close()
    await parent.happyDOM.close()
  })
})
