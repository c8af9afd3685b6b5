// Sample widgets of every kind the client renders, used by the demo agent and by tests that want one of each.
// Message blocks never carry a map (the client refuses it there), so the map sample stands apart.

export type Widget = Record<string, unknown>

/** One valid widget per message widget type, in a fixed order. */
export function messageWidgetSamples(related = 3): Widget[] {
  return [
    {
      type: 'list',
      title: 'Key points',
      ordered: true,
      items: ['Sync moves to the new queue', 'Beta opens on Friday', 'Docs follow next week'],
    },
    {
      type: 'checklist',
      title: 'Next steps',
      items: [
        { label: 'Read the related threads', checked: true },
        { label: 'Summarise the open questions', checked: true },
        { label: 'Agree on an owner', checked: false },
      ],
    },
    {
      type: 'table',
      title: 'Comparison',
      columns: ['Option', 'Effort', 'Impact'],
      rows: [
        ['Ship the beta', 'Medium', 'High'],
        ['Polish onboarding', 'Low', 'Medium'],
        ['Rewrite sync', 'High', 'High'],
      ],
    },
    {
      type: 'kpi',
      title: 'This week',
      metrics: [
        { label: 'Related messages', value: related, trend: 'up' },
        { label: 'Active users', value: '1,204', delta: '+8%', trend: 'up' },
        { label: 'Median reply', value: '4.2', unit: 'min', delta: '-12%', trend: 'down' },
        { label: 'Revenue', value: '$12,480.50', delta: '0%', trend: 'flat' },
      ],
    },
    {
      type: 'cards',
      title: 'Options',
      cards: [
        { icon: '🚀', title: 'Ship now', body: 'Release the beta to everyone on Friday.', color: '#2e7d32' },
        { icon: '🧪', title: 'Wider trial', body: 'Invite fifty more teams first.', color: '#1565c0' },
        { icon: '⏸', title: 'Wait', body: 'Hold until the sync rewrite lands.', color: '#c62828' },
      ],
    },
    {
      type: 'poll',
      title: 'Quick poll',
      question: 'When should we hold the retro?',
      options: [
        { label: 'Thursday', votes: 3 },
        { label: 'Friday', votes: 5 },
        { label: 'Next Monday', votes: 1 },
      ],
    },
    {
      type: 'timeline',
      title: 'Plan',
      events: [
        { label: 'Scope agreed', time: 'Mon', status: 'done' },
        { label: 'First build', time: 'Wed', status: 'active', description: 'Behind a flag' },
        { label: 'Release', time: 'Fri', status: 'pending' },
      ],
    },
    {
      type: 'quote',
      title: 'From the customer call',
      text: 'If the sync were twice as fast we would move the whole team over.',
      attribution: 'Head of operations, Northwind',
    },
    {
      type: 'progress',
      title: 'Release readiness',
      bars: [
        { label: 'Features', value: 90 },
        { label: 'Tests', value: 72 },
        { label: 'Docs', value: 35, color: '#c62828' },
      ],
    },
    {
      type: 'webpage',
      title: 'Release notes draft',
      url: 'https://example.com/',
      height: 320,
    },
    {
      type: 'image',
      title: 'Architecture sketch',
      url: 'https://example.com/sketch.png',
      alt: 'Boxes for client, sync and storage',
      caption: 'The sync service sits between client and storage.',
    },
    {
      type: 'email',
      title: 'Thread with the vendor',
      subject: 'Renewal terms',
      messages: [
        {
          from: 'sam@vendor.example',
          to: 'alice@zavik.example',
          date: '2026-12-10 09:14',
          body: 'Hi Alice, attached are the renewal terms we discussed on the call last week.',
          collapsed: true,
        },
        {
          from: 'alice@zavik.example',
          to: 'sam@vendor.example',
          date: '2026-12-11 16:02',
          body: 'Thanks Sam. We can sign if the support hours stay as they are.',
        },
      ],
    },
    {
      type: 'contact',
      title: 'Contact',
      name: 'Sam Ortega',
      role: 'Account manager',
      company: 'Vendor Ltd',
      fields: [
        { icon: '✉', label: 'E-mail', value: 'sam@vendor.example' },
        { icon: '☎', label: 'Phone', value: '+1 555 0100' },
      ],
      deal: { name: 'Renewal 2027', stage: 'Negotiation', value: '$48,000' },
    },
  ]
}

/** The map sample: shown by the map tool and the share pad, never taken from a message. */
export function mapSample(): Widget {
  return {
    type: 'map',
    title: 'Offices',
    markers: [
      { label: 'Head office', latitude: 52.52, longitude: 13.405 },
      { label: 'Warehouse', latitude: 52.48, longitude: 13.44 },
    ],
    zoom: 11,
  }
}

/** Every widget type once, the map last. */
export function widgetSamples(related = 3): Widget[] {
  return [...messageWidgetSamples(related), mapSample()]
}

// Words of a question that pick a widget type; the first match wins.
const PICKS: [RegExp, string][] = [
  [/\b(table|compare|comparison)\b/, 'table'],
  [/\b(poll|vote)\b/, 'poll'],
  [/\b(kpi|metrics?|numbers?|stats?)\b/, 'kpi'],
  [/\b(plan|timeline|schedule|roadmap)\b/, 'timeline'],
  [/\b(list|bullets|summary)\b/, 'list'],
  [/\b(cards|options)\b/, 'cards'],
  [/\b(quote|quotation)\b/, 'quote'],
  [/\b(progress|readiness)\b/, 'progress'],
  // Only on request: these two make the viewer load an outside address.
  [/\b(webpage|web page|website)\b/, 'webpage'],
  [/\b(image|picture|diagram)\b/, 'image'],
  [/\b(e-?mail)\b/, 'email'],
  [/\b(contact|business card)\b/, 'contact'],
]

/** Picks the widget by a word of the question, so a demo can show each kind on purpose. */
export function widgetFor(question: string, related: number): Widget {
  const q = question.toLowerCase()
  const samples = messageWidgetSamples(related)
  const byType = (type: string) => samples.find((w) => w.type === type)!
  for (const [words, type] of PICKS) if (words.test(q)) return byType(type)
  return byType('checklist')
}
