import { describe, expect, it } from 'vitest'
import {
  createRoutineArgs,
  emptyRoutineForm,
  readRoutine,
  readRoutines,
  routineForm,
  routineFormError,
  updateRoutineFields,
  type RoutineForm,
} from '../src/lib/agents/records'

const platformRoutine = {
  id: 'r1',
  name: 'Standup',
  prompt: 'Summarise yesterday',
  bot_app: { id: 'b1', name: 'Ada' },
  trigger_type: 'schedule',
  schedule_cron: '0 9 * * 1-5',
  output_channel: { id: 'c1', name: 'general' },
  listen_channel: null,
  listen_keyword: '',
  is_active: true,
  api_token: 'tok',
  runs: [{ id: 'run1', status: 'completed', started_at: '2026-01-01T09:00:00Z', message_id: 'm1', channel_id: 'c1' }],
}

describe('routine replies', () => {
  it('reads the list under "routines" and a detail under "routine" or bare', () => {
    expect(readRoutines({ routines: [platformRoutine] }).map((r) => r.id)).toEqual(['r1'])
    for (const reply of [{ routine: platformRoutine }, platformRoutine]) {
      expect(readRoutine(reply)).toMatchObject({
        id: 'r1',
        botAppId: 'b1',
        botName: 'Ada',
        scheduleCron: '0 9 * * 1-5',
        outputChannelId: 'c1',
        listenChannelId: '',
        isActive: true,
        runs: [{ id: 'run1', status: 'completed', messageId: 'm1', channelId: 'c1' }],
      })
    }
  })

  it('takes bare identifiers and a named preset, and an inactive flag', () => {
    const r = readRoutine({
      id: 'r2',
      bot_app: 'b2',
      output_channel: 'c2',
      schedule_preset: 'hourly',
      is_active: false,
    })
    expect(r).toMatchObject({ botAppId: 'b2', outputChannelId: 'c2', scheduleCron: '0 * * * *', isActive: false })
  })

  it('drops what is not a routine', () => {
    expect(readRoutines(null)).toEqual([])
    expect(readRoutines({ routines: [{}, null, { id: 'r3' }] }).map((r) => r.id)).toEqual(['r3'])
  })
})

const form = (over: Partial<RoutineForm> = {}): RoutineForm => ({
  ...emptyRoutineForm(),
  name: 'Standup',
  prompt: 'Summarise',
  botAppId: 'b1',
  outputChannelId: 'c1',
  ...over,
})

describe('routine forms', () => {
  it.each([
    // A preset goes to the platform by name on creation.
    [form({ schedule: 'weekdays' }), ['Standup', 'Summarise', 'b1', 'schedule', '', 'weekdays', 'c1', '', '']],
    [
      form({ schedule: 'custom', cron: ' */15  * * * * ' }),
      ['Standup', 'Summarise', 'b1', 'schedule', '*/15 * * * *', '', 'c1', '', ''],
    ],
    [
      form({ triggerType: 'channel_event', listenChannelId: 'c9', listenKeyword: ' deploy ', schedule: 'daily' }),
      ['Standup', 'Summarise', 'b1', 'channel_event', '', '', 'c1', 'c9', 'deploy'],
    ],
    [form({ triggerType: 'api', outputChannelId: '' }), ['Standup', 'Summarise', 'b1', 'api', '', '', '', '', '']],
  ])('create arguments %#', (f, args) => {
    expect(createRoutineArgs(f)).toEqual(args)
  })

  it.each([
    [
      form({ schedule: 'weekly' }),
      {
        name: 'Standup',
        prompt: 'Summarise',
        bot_app_id: 'b1',
        trigger_type: 'schedule',
        is_active: true,
        listen_keyword: '',
        schedule_cron: '0 9 * * 1',
        output_channel_id: 'c1',
      },
    ],
    [
      form({ triggerType: 'channel_event', listenChannelId: 'c9', listenKeyword: 'deploy', isActive: false }),
      {
        name: 'Standup',
        prompt: 'Summarise',
        bot_app_id: 'b1',
        trigger_type: 'channel_event',
        is_active: false,
        listen_keyword: 'deploy',
        output_channel_id: 'c1',
        listen_channel_id: 'c9',
      },
    ],
  ])('update fields %#', (f, fields) => {
    expect(updateRoutineFields(f)).toEqual(fields)
  })

  it('edits a routine whose expression is a preset as that preset, another as custom', () => {
    const r = readRoutine(platformRoutine)!
    expect(routineForm(r)).toMatchObject({ schedule: 'weekdays', cron: '0 9 * * 1-5', botAppId: 'b1' })
    expect(routineForm({ ...r, scheduleCron: '5 4 * * *' })).toMatchObject({ schedule: 'custom', cron: '5 4 * * *' })
  })

  it.each([
    [{ name: '' }, 'Give the routine a name.'],
    [{ prompt: ' ' }, 'Write the prompt the agent runs.'],
    [{ botAppId: '' }, 'Choose the agent that runs it.'],
    [{ schedule: '' }, 'Choose a schedule.'],
    [{ schedule: 'custom', cron: '61 * * * *' }, 'Schedule: minute: 61 is outside 0–59.'],
    [{ triggerType: 'channel_event', listenChannelId: '' }, 'Choose the channel to watch.'],
    [{ triggerType: 'channel_event', listenChannelId: 'c', listenKeyword: '' }, 'Give the keyword to watch for.'],
    [{ schedule: 'custom', cron: '0 9 * * 1-5' }, ''],
    [{ triggerType: 'api', schedule: '' }, ''],
  ] as [Partial<RoutineForm>, string][])('%j → %j', (over, error) => {
    expect(routineFormError(form(over))).toBe(error)
  })
})
