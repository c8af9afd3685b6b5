import { afterEach, describe, expect, it } from 'vitest'
import { createApp, nextTick, type App as VueApp } from 'vue'
import { createPinia } from 'pinia'
import Mail from '../src/views/Mail.vue'
import { fakeJmap, mail } from './mailFake'

let app: VueApp | null = null
afterEach(() => {
  app?.unmount()
  app = null
  document.body.innerHTML = ''
})

async function settle(): Promise<void> {
  for (let i = 0; i < 20; i++) {
    await new Promise((r) => setTimeout(r, 0))
    await nextTick()
  }
}

function mount(): HTMLElement {
  const el = document.createElement('div')
  document.body.appendChild(el)
  app = createApp(Mail)
  app.use(createPinia())
  app.mount(el)
  return el
}

const q = (el: HTMLElement, id: string) => el.querySelector<HTMLElement>(`[data-testid="${id}"]`)
const key = (k: string, target: EventTarget = window) =>
  target.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true }))

describe('mail view', () => {
  it('lists, reads, replies by key, refuses a bad address, deletes by key', async () => {
    const fake = fakeJmap(
      ['inbox', 'drafts', 'sent', 'trash'],
      [mail('a', 1, { subject: 'Lunch', from: [{ email: 'ann@x.test' }] })],
    )
    const el = mount()
    await settle()
    const inbox = el.querySelector<HTMLElement>('[data-testid="mailbox"][data-role="inbox"]')!
    expect(inbox.dataset.unread).toBe('1')
    expect(q(el, 'mail-address')?.textContent).toBe('me@x.test')

    q(el, 'mail-row')!.click()
    await settle()
    expect(q(el, 'mail-subject')?.textContent).toBe('Lunch')
    expect(inbox.dataset.unread).toBe('0')

    key('r')
    await settle()
    expect((q(el, 'mail-to') as HTMLInputElement).value).toBe('ann@x.test')
    expect((q(el, 'mail-subject-input') as HTMLInputElement).value).toBe('Re: Lunch')
    key('Escape', q(el, 'mail-body')!)
    await settle()
    expect(q(el, 'mail-composer')).toBeNull()
    expect(document.activeElement?.getAttribute('data-testid')).toBe('mail-reply')

    key('c')
    await settle()
    ;(q(el, 'mail-to') as HTMLInputElement).value = 'bob'
    q(el, 'mail-to')!.dispatchEvent(new Event('input'))
    const before = fake.posted.length
    q(el, 'mail-send')!.click()
    await settle()
    expect(q(el, 'mail-compose-error')?.textContent).toBe('Invalid address: bob')
    expect(fake.posted.length).toBe(before)
    key('Escape', q(el, 'mail-body')!)
    await settle()

    key('e')
    await settle()
    expect(fake.emails[0].mailboxIds).toEqual({ 'mb-trash': true })
    expect(q(el, 'mail-row')).toBeNull()
  })

  it('shows why mail could not start', async () => {
    const fake = fakeJmap(['inbox'], [])
    fake.host.handlers['main.App.GetMailCredentials'] = () => {
      throw new Error('mail server unavailable: cyrus-imapd is not installed')
    }
    const el = mount()
    await settle()
    expect(q(el, 'mail-error')?.textContent).toContain('mail server unavailable: cyrus-imapd is not installed')
  })
})
