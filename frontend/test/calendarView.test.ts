import { afterEach, describe, expect, it } from 'vitest'
import { createApp, h, nextTick, type App as VueApp } from 'vue'
import { createPinia, setActivePinia } from 'pinia'
import { createMemoryHistory, createRouter, RouterView } from 'vue-router'
import Calendar from '../src/views/Calendar.vue'
import { useCalendarStore } from '../src/stores/calendar'
import { installFakeHost } from './helpers'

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

const q = (id: string) => document.querySelector<HTMLElement>(`[data-testid="${id}"]`)

describe('calendar view', () => {
  it(
    'connects through the browser, creates an event shown in the month and week, deletes it',
    { timeout: 20000 },
    async () => {
      let linked = false
      const events: Record<string, unknown>[] = []
      const host = installFakeHost({
        'main.App.GetCalendarStatus': () => ({ connected: linked }),
        'main.App.GetCalendarConnectURL': () => ({ url: 'http://127.0.0.1:9/consent/x' }),
        'main.App.OpenExternalURL': () => {
          linked = true
          return null
        },
        'main.App.GetCalendarEvents': () => ({ events }),
        'main.App.CreateCalendarEvent': (_t: string, body: string) => {
          const e = JSON.parse(body)
          const made = { id: 'ev1', ...e, start: e.start_time, end: e.end_time }
          events.push(made)
          return made
        },
        'main.App.DeleteCalendarEvent': () => {
          events.length = 0
          return null
        },
      })
      const pinia = createPinia()
      setActivePinia(pinia)
      useCalendarStore().useClock(Date.now, async () => {})
      const router = createRouter({
        history: createMemoryHistory(),
        routes: [{ path: '/calendar', component: Calendar }],
      })
      await router.push('/calendar?calendar_connected=true')
      const el = document.createElement('div')
      document.body.appendChild(el)
      app = createApp({ render: () => h(RouterView) })
      app.use(pinia).use(router)
      app.mount(el)
      await settle()
      expect(router.currentRoute.value.query.calendar_connected).toBeUndefined()
      expect(q('calendar-status')?.dataset.connected).toBe('false')

      q('calendar-connect')!.click()
      await settle()
      expect(q('calendar-status')?.dataset.connected).toBe('true')
      expect(host.calls.find((c) => c.name === 'main.App.OpenExternalURL')?.args).toEqual([
        'http://127.0.0.1:9/consent/x',
      ])

      q('calendar-new')!.click()
      await settle()
      const title = q('event-title') as HTMLInputElement
      title.value = 'Review'
      title.dispatchEvent(new Event('input'))
      q('event-form')!.dispatchEvent(new Event('submit'))
      await settle()
      expect(q('event-form')).toBeNull()
      const sent = JSON.parse(host.calls.find((c) => c.name === 'main.App.CreateCalendarEvent')!.args[1] as string)
      expect(sent).toMatchObject({ title: 'Review', all_day: false })
      expect(document.querySelectorAll('[data-testid="calendar-month"] [data-testid="calendar-event"]')).toHaveLength(1)

      q('calendar-mode-week')!.click()
      await settle()
      const inWeek = document.querySelector<HTMLElement>(
        '[data-testid="calendar-week"] [data-testid="calendar-event"]',
      )!
      expect(inWeek.textContent).toContain('Review')
      inWeek.click()
      await settle()
      q('event-delete')!.click()
      await settle()
      q('event-delete-confirm')!.click()
      await settle()
      expect(document.querySelectorAll('[data-testid="calendar-event"]')).toHaveLength(0)
    },
  )
})
