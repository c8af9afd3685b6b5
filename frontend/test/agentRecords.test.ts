import { describe, expect, it } from 'vitest'
import {
  agentActions,
  agentFormError,
  agentState,
  createAgentArgs,
  emptyAgentForm,
  readAgent,
  readAgents,
  readProfiles,
} from '../src/lib/agents/records'

describe('agent replies', () => {
  it('reads a list from a bare array or under "bots", with the sandbox nested or flat', () => {
    const nested = { id: 'b1', bot_user_id: 'u1', name: 'Ada', sandbox: { id: 's1', status: 'running' } }
    const flat = { id: 'b2', bot_user_id: 'u2', name: 'Bo', sandbox_id: 's2', sandbox_status: 'suspended' }
    for (const reply of [[nested, flat], { bots: [nested, flat] }]) {
      const got = readAgents(reply)
      expect(got.map((a) => [a.id, a.botUserId, a.name, a.sandboxId, a.state])).toEqual([
        ['b1', 'u1', 'Ada', 's1', 'running'],
        ['b2', 'u2', 'Bo', 's2', 'suspended'],
      ])
    }
  })

  it('drops what is not an agent and never throws on odd replies', () => {
    for (const reply of [null, 'x', 42, {}, { bots: 'no' }, [null, 1, 'a', {}]]) expect(readAgents(reply)).toEqual([])
    expect(readAgent({ bot_app_id: 'b9' })).toMatchObject({ id: 'b9', name: 'Agent', state: 'unknown', sandboxId: '' })
  })

  it.each([
    ['creating', 'creating'],
    ['Provisioning', 'creating'],
    ['running', 'running'],
    ['hibernated', 'suspended'],
    ['stopped', 'stopped'],
    ['failed', 'error'],
    ['', 'unknown'],
    [7, 'unknown'],
  ])('state %j is %s', (word, state) => {
    expect(agentState(word)).toBe(state)
  })

  it('reads loop profiles keyed by name', () => {
    expect(
      readProfiles({ profiles: { fast: { label: 'Fast', description: 'few steps' }, deep: 'many steps' } }),
    ).toEqual([
      { name: 'fast', label: 'Fast', description: 'few steps' },
      { name: 'deep', label: 'deep', description: 'many steps' },
    ])
    expect(readProfiles({})).toEqual([])
    expect(readProfiles(null)).toEqual([])
  })
})

describe('agent actions', () => {
  it.each([
    ['running', true, ['suspend', 'restart', 'respin', 'delete']],
    ['suspended', true, ['resume', 'respin', 'delete']],
    ['creating', true, ['delete']],
    ['stopped', true, ['restart', 'respin', 'delete']],
    ['running', false, ['respin', 'delete']],
  ] as const)('%s (sandbox %s)', (state, sandbox, actions) => {
    expect(agentActions(state, sandbox)).toEqual(actions)
  })
})

describe('creating an agent', () => {
  it('sends the form in the binding order, trimmed, the size a whole non-negative number', () => {
    const f = {
      ...emptyAgentForm(),
      name: ' Ada ',
      description: ' helps ',
      webhookURL: '',
      sandboxSizeMB: 512,
      llmModel: 'm',
      isHuddleAgent: true,
      sourceChannelID: 'c1',
      loopProfile: 'fast',
    }
    expect(createAgentArgs(f)).toEqual(['Ada', 'helps', '', 512, 'm', '', true, 'c1', 'fast'])
    expect(createAgentArgs({ ...f, sandboxSizeMB: -3 })[3]).toBe(0)
  })

  it.each([
    [{ name: '' }, 'Give the agent a name.'],
    [{ name: 'A', sandboxSizeMB: 1.5 }, 'The sandbox size is a whole number of MB.'],
    [{ name: 'A', sandboxSizeMB: -1 }, 'The sandbox size is a whole number of MB.'],
    [{ name: 'A', webhookURL: 'ftp://x' }, 'The webhook address must start with http:// or https://.'],
    [{ name: 'A', webhookURL: 'https://hooks.example/x' }, ''],
    [{ name: 'A', sandboxSizeMB: 1024 }, ''],
  ])('%j → %j', (over, error) => {
    expect(agentFormError({ ...emptyAgentForm(), ...over })).toBe(error)
  })
})
