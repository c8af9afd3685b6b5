import { describe, expect, it } from 'vitest'
import {
  afterInterrupt,
  frameSandbox,
  newestWorking,
  previewAddress,
  previewOf,
  probeUntilUp,
  webAddress,
  withFreshT,
} from '../src/lib/agents/progress'
import type { AgentWorker } from '../src/lib/chat/shapes'
import { chatMessage } from './helpers'

const worker = (worker_id: string, status: string): AgentWorker => ({ worker_id, status, steps: [], started_at: 1 })

describe('after an interrupt', () => {
  it.each([
    // Two workers, the running one stopped: nothing else runs, so the message stops.
    [[worker('a', 'running'), worker('b', 'completed')], 'a', false, ['cancelled', 'completed']],
    // Another still runs: the message keeps working.
    [[worker('a', 'running'), worker('b', 'running')], 'a', true, ['cancelled', 'running']],
    // A finished worker is not turned into a cancelled one.
    [[worker('a', 'completed'), worker('b', 'running')], 'a', true, ['completed', 'running']],
    // Without a worker, all work stops and the workers are left as they were told.
    [[worker('a', 'running'), worker('b', 'running')], '', false, ['running', 'running']],
  ])('%# workers %j, stop %j', (workers, id, working, statuses) => {
    const m = afterInterrupt(chatMessage({ agent_working: true, agent_workers: workers }), id)
    expect(m.agent_working).toBe(working)
    expect(m.agent_workers!.map((w) => w.status)).toEqual(statuses)
  })

  it('finds the newest working message of the bot', () => {
    const list = [
      chatMessage({ id: '1', user_id: 'bot', agent_working: true }),
      chatMessage({ id: '2', user_id: 'bot', agent_working: true }),
      chatMessage({ id: '3', user_id: 'other', agent_working: true }),
      chatMessage({ id: '4', user_id: 'bot' }),
    ]
    expect(newestWorking(list, 'bot')?.id).toBe('2')
    expect(newestWorking(list, 'nobody')).toBeNull()
  })
})

describe('live preview', () => {
  it.each([
    [
      { url: 'http://127.0.0.1:9/p/', active: true, sandbox_id: 's1' },
      { url: 'http://127.0.0.1:9/p/', sandboxId: 's1' },
    ],
    [{ url: 'http://x/', active: false, sandbox_id: 's1' }, null],
    [{ active: true }, null],
    [null, null],
  ])('%j offers %j', (preview, want) => {
    expect(previewOf(chatMessage({ preview }))).toEqual(want)
  })

  it('takes preview_url from the reply, the message address otherwise, and web addresses only', () => {
    expect(previewAddress({ preview_url: 'http://h/p/?token=k' }, 'http://h/p/')).toBe('http://h/p/?token=k')
    expect(previewAddress({}, 'http://h/p/')).toBe('http://h/p/')
    expect(previewAddress(null, 'http://h/p/')).toBe('http://h/p/')
    expect(previewAddress({ preview_url: 'javascript:alert(1)' }, 'http://h/p/')).toBe('http://h/p/')
    expect(previewAddress({ preview_url: 'data:text/html,x' }, 'file:///etc/passwd')).toBeNull()
    expect(webAddress('-x')).toBeNull()
  })

  it('reloads with a fresh t, keeping the access parameter', () => {
    expect(withFreshT('http://h/p/?token=k&t=1', 42)).toBe('http://h/p/?token=k&t=42')
  })

  it('never lets a preview keep the app origin together with its scripts', () => {
    expect(frameSandbox('http://127.0.0.1:5000/p/', 'http://127.0.0.1:5000')).not.toContain('allow-same-origin')
    expect(frameSandbox('http://127.0.0.1:7000/p/', 'http://127.0.0.1:5000')).toContain('allow-same-origin')
  })

  it('probes until the address answers, 2 s apart, at most 30 times', async () => {
    const slept: number[] = []
    let calls = 0
    const up = await probeUntilUp('http://h/', {
      reach: async () => {
        if (++calls < 4) throw new Error('refused')
      },
      sleep: async (ms) => void slept.push(ms),
    })
    expect(up).toBe(true)
    expect(calls).toBe(4)
    expect(slept).toEqual([2000, 2000, 2000])

    calls = 0
    const down = await probeUntilUp('http://h/', {
      reach: async () => {
        calls++
        throw new Error('refused')
      },
      sleep: async () => undefined,
    })
    expect(down).toBe(false)
    expect(calls).toBe(30)

    calls = 0
    const closed = await probeUntilUp('http://h/', {
      reach: async () => {
        calls++
        throw new Error('refused')
      },
      sleep: async () => undefined,
      cancelled: () => calls >= 2,
    })
    expect(closed).toBe(false)
    expect(calls).toBe(2)
  })
})
