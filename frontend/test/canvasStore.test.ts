import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { useCanvasesStore } from '../src/stores/canvases'
import { useChatStore } from '../src/stores/chat'
import { useLiveStore } from '../src/stores/live'
import { installFakeHost, type FakeNativeHost } from './helpers'

type Listener = (e: unknown) => void
let host: FakeNativeHost
let listeners: Map<string, Listener[]>
let answerCreate: (v: unknown) => void

const emit = (type: string, data: unknown) =>
  (listeners.get(type) ?? []).forEach((f) => f({ type, canvas_id: 'cv1', data }))
const el = (id: string, x = 10) => ({ id, canvas: 'cv1', element_type: 'sticky_note', x, y: 20, z_index: 1, data: {} })

beforeEach(async () => {
  host = installFakeHost({
    'main.App.GetWorkspaces': () => [{ id: 'w1', name: 'W', slug: 'w', description: '', icon_url: '', owner: '' }],
    'main.App.GetWorkspaceUnreadSummary': () => [],
    'main.App.GetChannels': () => [],
    'main.App.GetDMs': () => [],
    'main.App.GetWorkspaceMembers': () => [],
    'main.App.GetCanvasDetail': () => ({ id: 'cv1', name: 'Plan', members: [], elements: [] }),
    'main.App.CreateCanvasElement': () => new Promise((r) => (answerCreate = r)),
  })
  setActivePinia(createPinia())
  localStorage.setItem('access_token', 'tok')
  await useChatStore().loadWorkspaces()
  await useChatStore().selectWorkspace('w1')
  listeners = new Map()
  const chat = {
    subscribeCanvas: () => {},
    unsubscribeCanvas: () => {},
    listeners: {
      on(name: string, f: Listener) {
        listeners.set(name, [...(listeners.get(name) ?? []), f])
        return () =>
          listeners.set(
            name,
            (listeners.get(name) ?? []).filter((g) => g !== f),
          )
      },
    },
  }
  vi.spyOn(useLiveStore(), 'realtimeClient').mockReturnValue({ chat } as never)
})

describe('a note added here', () => {
  it('shows once when its live echo arrives before the create reply', async () => {
    const store = useCanvasesStore()
    await store.open('cv1')
    const added = store.addElement('note', 10, 20)
    await vi.waitFor(() => expect(host.calls.some((c) => c.name.endsWith('CreateCanvasElement'))).toBe(true))
    expect(store.elements.map((e) => e.id)).toEqual([expect.stringMatching(/^pending-/)])
    emit('canvas.element_created', el('real'))
    emit('canvas.element_created', el('bobs', 300)) // someone else's, held back meanwhile
    expect(store.elements).toHaveLength(1)
    answerCreate(el('real'))
    expect(await added).toBe('real')
    expect(store.elements.map((e) => e.id).sort()).toEqual(['bobs', 'real'])
  })

  it('counts the open canvas as it stands in the list, others as the platform said', async () => {
    const store = useCanvasesStore()
    host.handlers['main.App.GetCanvases'] = () => ({
      canvases: [
        { id: 'cv1', name: 'Plan', element_count: 0 },
        { id: 'cv2', name: 'Other', element_count: 7 },
      ],
    })
    await store.loadList()
    await store.open('cv1')
    const added = store.addElement('note', 10, 20)
    await vi.waitFor(() => expect(host.calls.some((c) => c.name.endsWith('CreateCanvasElement'))).toBe(true))
    answerCreate(el('real'))
    await added
    expect(store.canvases.map((c) => store.elementCount(c))).toEqual([1, 7])
  })
})
