import assert from 'node:assert/strict'
import test from 'node:test'
import { mapSample, messageWidgetSamples, widgetFor, widgetSamples } from '../src/widgetSamples.ts'

// The members a widget of each type must carry to be shown.
const REQUIRED: Record<string, string[]> = {
  list: ['items'],
  checklist: ['items'],
  table: ['columns', 'rows'],
  kpi: ['metrics'],
  cards: ['cards'],
  poll: ['question', 'options'],
  timeline: ['events'],
  quote: ['text'],
  progress: ['bars'],
  webpage: ['url'],
  image: ['url'],
  email: ['subject', 'messages'],
  contact: ['name', 'fields'],
  map: ['markers'],
}

test('the samples hold every widget type once, with its required members, the map only apart', () => {
  const all = widgetSamples()
  assert.deepEqual(all.map((w) => w.type).sort(), Object.keys(REQUIRED).sort())
  for (const w of all) for (const m of REQUIRED[w.type as string]) assert.ok(w[m] !== undefined, `${w.type}.${m}`)
  assert.ok(!messageWidgetSamples().some((w) => w.type === 'map'))
  assert.equal(mapSample().type, 'map')
  // Every sample survives a round trip through JSON, as it travels in a message.
  assert.deepEqual(JSON.parse(JSON.stringify(all)), all)
})

test('widgetFor picks by a word of the question and never answers with a map', () => {
  const cases: [string, string][] = [
    ['compare the options in a table', 'table'],
    ['start a poll please', 'poll'],
    ['show me the metrics', 'kpi'],
    ["what's the roadmap", 'timeline'],
    ['give me a summary', 'list'],
    ['lay out the cards', 'cards'],
    ['any quote from the call?', 'quote'],
    ['release progress', 'progress'],
    ['open the webpage', 'webpage'],
    ['draw a diagram', 'image'],
    ['the email from the vendor', 'email'],
    ['their contact', 'contact'],
    ['show it on a map', 'checklist'],
    ['hello', 'checklist'],
  ]
  for (const [q, type] of cases) assert.equal(widgetFor(q, 3).type, type, q)
  const kpi = widgetFor('stats', 7).metrics as { value: unknown }[]
  assert.equal(kpi[0].value, 7, 'the related count goes into the first figure')
})
