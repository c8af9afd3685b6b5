// @vitest-environment jsdom
// The widget renderers in a DOM: what each type shows, the web page's frame and its link card, and a
// message that carries several blocks.
import { afterEach, describe, expect, it, vi } from 'vitest'
import { createApp, h, nextTick, type App as VueApp, type Component } from 'vue'
import { createPinia } from 'pinia'
import WidgetView from '../src/components/widgets/WidgetView.vue'
import MessageItem from '../src/components/chat/MessageItem.vue'
import { checkWidget } from '../src/lib/widgets'
import { pageIsEmpty, probePage } from '../src/lib/widgets/page'
import { chatMessage } from './helpers'

let app: VueApp | null = null
function mount(c: Component, props: Record<string, unknown>): HTMLElement {
  const el = document.createElement('div')
  document.body.appendChild(el)
  app = createApp({ render: () => h(c, props) })
  app.use(createPinia())
  app.mount(el)
  return el
}
afterEach(() => {
  app?.unmount()
  app = null
  document.body.innerHTML = ''
  vi.useRealTimers()
  vi.unstubAllGlobals()
})

// The text of an element with its pieces (text nodes) joined by single spaces.
function text(el: Element): string {
  const parts: string[] = []
  const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT)
  for (let n = walk.nextNode(); n; n = walk.nextNode()) {
    const t = (n.textContent ?? '').replace(/\s+/g, ' ').trim()
    if (t) parts.push(t)
  }
  return parts.join(' ')
}

// A widget of each type, and what its rendering must contain.
const CASES: [Record<string, unknown>, (el: HTMLElement) => void | Promise<void>][] = [
  [
    { type: 'list', title: 'Points', ordered: true, items: ['One', 'Two'] },
    (el) => expect([...el.querySelectorAll('ol > li')].map(text)).toEqual(['One', 'Two']),
  ],
  [{ type: 'list', items: ['Bullet'] }, (el) => expect(el.querySelector('ul > li')?.textContent).toBe('Bullet')],
  [
    { type: 'checklist', items: [{ label: 'Done', checked: true }, { label: 'Open' }] },
    (el) => {
      expect([...el.querySelectorAll('li.checked')].map(text)).toEqual(['✓ Done'])
      expect(text(el)).toContain('1 / 2')
    },
  ],
  [
    {
      type: 'table',
      columns: ['Name', 'Score'],
      rows: [
        ['Ann', 3],
        ['Bo', null],
      ],
    },
    (el) => {
      expect([...el.querySelectorAll('thead th')].map(text)).toEqual(['Name', 'Score'])
      expect([...el.querySelectorAll('tbody th[scope=row]')].map(text)).toEqual(['Ann', 'Bo'])
      expect(el.querySelector('tbody td')?.textContent).toBe('3')
    },
  ],
  [
    {
      type: 'kpi',
      metrics: [
        { label: 'Users', value: '1,204', delta: '+8%', trend: 'up' },
        { label: 'Status', value: 'n/a', trend: 'down' },
      ],
    },
    async (el) => {
      // A figure counts up from 0; a text stays as it is.
      const values = () => [...el.querySelectorAll('[data-testid=kpi-value]')].map(text)
      expect(values()).toEqual(['0', 'n/a'])
      await vi.waitFor(() => expect(values()).toEqual(['1,204', 'n/a']), { timeout: 3000 })
      expect(el.querySelector('.delta.up')?.textContent).toContain('+8%')
      expect(el.querySelector('.delta.down')).not.toBeNull()
    },
  ],
  [
    { type: 'cards', cards: [{ icon: '🚀', title: 'Ship', body: 'Friday', color: 'rgb(46, 125, 50)' }] },
    (el) => {
      const card = el.querySelector<HTMLElement>('.card')!
      expect(text(card)).toBe('🚀 Ship Friday')
      expect(card.style.borderColor).toBe('rgb(46, 125, 50)')
    },
  ],
  [
    {
      type: 'poll',
      question: 'When?',
      options: [
        { label: 'Thu', votes: 1 },
        { label: 'Fri', votes: 3 },
      ],
    },
    (el) => {
      expect([...el.querySelectorAll('[data-testid=poll-percent]')].map(text)).toEqual(['25%', '75%'])
      expect(text(el)).toContain('4 votes')
      expect(el.querySelector('button.option')).toBeNull()
    },
  ],
  [
    {
      type: 'poll',
      question: 'Ideas?',
      mode: 'open-text',
      anonymous: true,
      textResponses: [
        { id: 'a', text: 'older', voter: { displayName: 'Ann' }, createdAt: '2026-01-01T00:00:00Z' },
        { id: 'b', text: 'newer', voter: { displayName: 'Bo' }, createdAt: '2026-01-02T00:00:00Z' },
      ],
    },
    (el) => {
      expect([...el.querySelectorAll('.responses li')].map(text)).toEqual(['newer', 'older'])
      expect(text(el)).toContain('Anonymous')
    },
  ],
  [
    {
      type: 'timeline',
      events: [
        { label: 'Start', status: 'done' },
        { label: 'Ship', status: 'odd' },
      ],
    },
    (el) => expect([...el.querySelectorAll('li')].map((li) => li.dataset.status)).toEqual(['done', 'pending']),
  ],
  [
    { type: 'quote', text: 'Ship it.', attribution: 'Ann' },
    (el) => {
      expect(el.querySelector('blockquote')?.textContent).toBe('Ship it.')
      expect(text(el.querySelector('figcaption')!)).toBe('— Ann')
    },
  ],
  [
    {
      type: 'progress',
      bars: [
        { label: 'Tests', value: 140 },
        { label: 'Docs', value: 35 },
      ],
    },
    (el) => {
      const fills = [...el.querySelectorAll<HTMLElement>('.fill')]
      expect(fills.map((f) => f.style.width)).toEqual(['100%', '35%'])
      expect(fills[0].style.background).not.toBe('')
    },
  ],
  [
    { type: 'image', url: 'https://example.com/a.png', alt: 'Sketch', caption: 'The sketch' },
    (el) => {
      const img = el.querySelector('img')!
      expect(img.getAttribute('src')).toBe('https://example.com/a.png')
      expect(img.getAttribute('alt')).toBe('Sketch')
      expect(img.getAttribute('referrerpolicy')).toBe('no-referrer')
      expect(text(el.querySelector('figcaption')!)).toBe('The sketch')
    },
  ],
  [
    { type: 'image', url: '/api/v1/users/me', alt: 'Inside' },
    (el) => {
      expect(el.querySelector('img')).toBeNull()
      expect(text(el)).toContain('Inside')
    },
  ],
  [
    {
      type: 'email',
      subject: 'Terms',
      messages: [
        { from: 'sam', date: 'Mon', body: 'x'.repeat(80), collapsed: true },
        { from: 'ann', to: 'sam', date: 'Tue', body: 'Fine.' },
      ],
    },
    (el) => {
      const [first, second] = el.querySelectorAll('[data-testid=email-message]')
      expect(first.querySelector('.preview')?.textContent).toBe('x'.repeat(60) + '…')
      expect(first.querySelector('.body')).toBeNull()
      expect(second.querySelector('.body')?.textContent).toBe('Fine.')
    },
  ],
  [
    {
      type: 'contact',
      name: 'Sam',
      role: 'Manager',
      company: 'Vendor',
      fields: [{ label: 'Phone', value: '555' }],
      deal: { name: 'Renewal', stage: 'Won', value: '$1' },
    },
    (el) => {
      expect(el.querySelector('.avatar')?.textContent).toBe('👤')
      expect(text(el)).toContain('Manager · Vendor')
      expect(text(el.querySelector('.cfield')!)).toBe('Phone 555')
      expect(text(el.querySelector('.deal')!)).toBe('Renewal Won $1')
    },
  ],
]

describe('widget renderers', () => {
  it.each(CASES)('renders %j', async (raw, check) => {
    const widget = checkWidget(raw)
    expect(widget).not.toBeNull()
    const el = mount(WidgetView, { widget })
    await nextTick()
    const root = el.querySelector<HTMLElement>('[data-testid=widget]')!
    expect(root.dataset.widgetType).toBe(raw.type)
    await check(root)
  })

  it('shows the title of a widget, as text', async () => {
    const el = mount(WidgetView, { widget: { type: 'quote', title: '<b>Said</b>', text: 'x' } })
    await nextTick()
    expect(el.querySelector('h3')?.textContent).toBe('<b>Said</b>')
    expect(el.querySelector('b')).toBeNull()
  })
})

describe('web page widget', () => {
  const page = (url: string, more: Record<string, unknown> = {}) => ({ type: 'webpage', url, ...more })

  it('frames the page at its own address, sandboxed, without referrer or inline document', async () => {
    vi.stubGlobal(
      'fetch',
      vi.fn(() => new Promise(() => {})),
    )
    const el = mount(WidgetView, { widget: page('https://example.com/doc', { height: 250 }) })
    await nextTick()
    const f = el.querySelector('iframe')!
    expect(f.getAttribute('src')).toBe('https://example.com/doc')
    expect(f.getAttribute('sandbox')).toBe('allow-scripts allow-same-origin allow-forms allow-popups')
    expect(f.getAttribute('referrerpolicy')).toBe('no-referrer')
    expect(f.getAttribute('height')).toBe('250')
    expect(f.hasAttribute('srcdoc')).toBe(false)
  })

  it.each([
    ['the app itself', `${window.location.origin}/`, true],
    ['a relative path', '/settings', false],
    ['a script address', 'javascript:alert(1)', false],
    ['an inline document', 'data:text/html,<script>parent.x=1</script>', false],
  ])('never frames %s', async (_n, url, linked) => {
    vi.stubGlobal('fetch', vi.fn())
    const el = mount(WidgetView, { widget: page(url) })
    await nextTick()
    expect(el.querySelector('iframe')).toBeNull()
    expect(el.querySelector('[data-testid=webpage-link]') !== null).toBe(linked)
    expect(fetch).not.toHaveBeenCalled()
  })

  it('gives way to a link card when the page does not answer', async () => {
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => Promise.reject(new TypeError('Failed to fetch'))),
    )
    const el = mount(WidgetView, { widget: page('https://down.example/', { title: 'Down' }) })
    await vi.waitFor(() => expect(el.querySelector('[data-testid=webpage-link]')).not.toBeNull())
    const a = el.querySelector('a')!
    expect(a.getAttribute('href')).toBe('https://down.example/')
    expect(a.getAttribute('rel')).toContain('noreferrer')
    expect(text(a)).toContain('Down')
  })

  it('keeps an empty page for 2 seconds after loading, then shows the link card', async () => {
    vi.useFakeTimers()
    const empty = new Response('<html><body>  </body></html>', { headers: { 'content-type': 'text/html' } })
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => empty),
    )
    const el = mount(WidgetView, { widget: page('https://empty.example/') })
    await vi.advanceTimersByTimeAsync(0)
    el.querySelector('iframe')!.dispatchEvent(new Event('load'))
    await vi.advanceTimersByTimeAsync(1900)
    expect(el.querySelector('iframe')).not.toBeNull()
    await vi.advanceTimersByTimeAsync(200)
    expect(el.querySelector('iframe')).toBeNull()
    expect(el.querySelector('[data-testid=webpage-link]')).not.toBeNull()
  })
})

describe('page probe', () => {
  const signal = new AbortController().signal
  const html =
    (body: string, type = 'text/html') =>
    async () =>
      new Response(body, { headers: { 'content-type': type } })
  it.each([
    ['a page with text', html('<p>Hi</p>'), 'ok'],
    ['a page with only an image', html('<body><img src="a.png"></body>'), 'ok'],
    ['a page that fills itself by script', html('<body></body><script>document.body.append("x")</script>'), 'ok'],
    ['an empty body', html('<!doctype html><html><head><title>t</title></head><body>\n</body></html>'), 'empty'],
    ['an empty reply', html(''), 'empty'],
    ['an image reply', html('GIF89a', 'image/gif'), 'ok'],
  ])('judges %s', async (_n, fetchFn, verdict) => {
    expect(await probePage('https://p.example/', signal, fetchFn as typeof fetch)).toBe(verdict)
  })

  it('asks without credentials or referrer, and tells an unreadable page from a missing one', async () => {
    const seen: RequestInit[] = []
    const noCors = vi.fn(async (_u: string, init: RequestInit) => {
      seen.push(init)
      if (init.mode === 'cors') throw new TypeError('CORS')
      return new Response(null, { status: 200 })
    })
    expect(await probePage('https://p.example/', signal, noCors as unknown as typeof fetch)).toBe('ok')
    expect(seen.map((i) => i.mode)).toEqual(['cors', 'no-cors'])
    for (const i of seen) expect(i).toMatchObject({ credentials: 'omit', referrerPolicy: 'no-referrer' })
    const down = vi.fn(async () => Promise.reject(new TypeError('down')))
    expect(await probePage('https://p.example/', signal, down as unknown as typeof fetch)).toBe('failed')
  })

  it('reads an empty body as empty and a script-only one as not', () => {
    expect(pageIsEmpty('<body><!-- nothing --></body>')).toBe(true)
    expect(pageIsEmpty('<body><svg></svg></body>')).toBe(false)
  })
})

describe('a message with widgets', () => {
  it('shows the text without its blocks and the valid widgets under it, in order', async () => {
    const content =
      'Here is the summary.\n\n```present\n{"type":"quote","text":"Ship it"}\n```\n\n' +
      '```present\n{"type":"list","items":["a","b"]}\n```\n\n```present\n{not json}\n```\n\n' +
      '```present\n{"type":"map","markers":[]}\n```\nThanks!'
    const el = mount(MessageItem, {
      message: chatMessage({ content }),
      head: true,
      me: 'u-me',
      members: new Map(),
    })
    await nextTick()
    const shown = el.querySelector('[data-testid=message-content]')!
    expect(text(shown)).toBe('Here is the summary. Thanks!')
    expect(shown.innerHTML).not.toContain('```')
    const widgets = [...el.querySelectorAll<HTMLElement>('[data-testid=message-widgets] [data-testid=widget]')]
    expect(widgets.map((w) => w.dataset.widgetType)).toEqual(['quote', 'list'])
  })

  it('shows no widgets for a deleted message', async () => {
    const el = mount(MessageItem, {
      message: chatMessage({ content: '```present\n{"type":"quote","text":"x"}\n```', is_deleted: true }),
      head: true,
      me: 'u-me',
      members: new Map(),
    })
    await nextTick()
    expect(el.querySelector('[data-testid=widget]')).toBeNull()
  })
})
