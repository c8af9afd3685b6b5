import { beforeEach, describe, expect, it } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { readConnections, readConnectors, useConnectorsStore } from '../src/stores/connectors'
import { installFakeHost, type FakeNativeHost } from './helpers'

const catalogue = [
  { slug: 'github', name: 'GitHub', auth_type: 'oauth', scopes: ['personal'] },
  { slug: 'linear', name: 'Linear', auth_type: 'api_key', scopes: ['personal', 'workspace'] },
  { name: 'no slug' },
]
const conn = (id: string, slug: string, grants: unknown[] = []) => ({
  id,
  connector: slug,
  connector_name: slug,
  scope: 'personal',
  grants,
})

describe('connector replies', () => {
  it('reads the catalogue and connections in either list form', () => {
    expect(readConnectors(catalogue).map((c) => [c.slug, c.authType])).toEqual([
      ['github', 'oauth'],
      ['linear', 'api_key'],
    ])
    expect(readConnectors({ connectors: catalogue })).toHaveLength(2)
    expect(readConnectors(null)).toEqual([])
    const list = readConnections({ connections: [conn('c1', 'linear', [{ id: 'p1', bot_app_id: 'b1' }]), {}] })
    expect(list).toEqual([
      {
        id: 'c1',
        slug: 'linear',
        name: 'linear',
        icon: '',
        scope: 'personal',
        workspaceId: '',
        keyHint: '',
        status: 'active',
        grants: [{ id: 'p1', botAppId: 'b1' }],
      },
    ])
  })
})

describe('connectors store', () => {
  let host: FakeNativeHost
  let mine: unknown[]
  let release: (() => void) | null
  beforeEach(() => {
    setActivePinia(createPinia())
    mine = []
    release = null
    host = installFakeHost({
      'main.App.GetConnectors': () => catalogue,
      'main.App.GetMyConnections': () => mine,
      'main.App.GetWorkspaceConnectors': () => [],
      'main.App.SaveConnectorAPIKey': () => {
        mine = [conn('c1', 'linear')]
        return { id: 'c1' }
      },
      'main.App.ConnectConnectorOAuth': () =>
        new Promise((resolve, reject) => {
          release = () => {
            mine = [conn('c2', 'github')]
            resolve({ connection_id: 'c2', connector: 'github', error: '', status: 'success' })
          }
          host.handlers['main.App.CancelConnectorOAuth'] = () => {
            reject(new Error('connector OAuth cancelled'))
            return null
          }
        }),
      'main.App.DisconnectConnector': () => null,
      'main.App.GrantAgentConnectorAccess': () => {
        mine = [conn('c1', 'linear', [{ id: 'p1', bot_app_id: 'b1' }])]
        return { id: 'p1' }
      },
    })
  })

  it('loads, saves a key and grants an agent', async () => {
    const s = useConnectorsStore()
    await s.load('w1')
    expect(s.catalogue).toHaveLength(2)
    expect(await s.saveKey('linear', 'sk-1')).toBe(true)
    expect(host.calls.find((c) => c.name === 'main.App.SaveConnectorAPIKey')?.args.slice(1)).toEqual(['linear', 'sk-1'])
    expect(s.connectedSlugs.has('linear')).toBe(true)
    await s.grant(s.mine[0]!, 'b1')
    expect(s.mine[0]!.grants).toEqual([{ id: 'p1', botAppId: 'b1' }])
    expect(await s.disconnect(s.mine[0]!)).toBe(true)
    expect(s.mine).toEqual([])
  })

  it('waits for the browser authorisation, one at a time, and is cancellable', async () => {
    const s = useConnectorsStore()
    const first = s.connectInBrowser('github')
    expect(s.authorising).toBe('github')
    expect(await s.connectInBrowser('notion')).toBe(false)
    await Promise.resolve()
    release!()
    expect(await first).toBe(true)
    expect(s.authorising).toBe('')
    expect(s.connectedSlugs.has('github')).toBe(true)

    const second = s.connectInBrowser('github')
    await Promise.resolve()
    await s.cancelBrowser()
    expect(await second).toBe(false)
    expect(s.authorising).toBe('')
    expect(s.error).toBe('')
  })

  it('shows the host error of a refused authorisation', async () => {
    host.handlers['main.App.ConnectConnectorOAuth'] = () => {
      throw new Error('connector OAuth failed: access_denied')
    }
    const s = useConnectorsStore()
    expect(await s.connectInBrowser('github')).toBe(false)
    expect(s.error).toBe('Connector OAuth failed: access_denied')
  })
})
