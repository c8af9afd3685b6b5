import { describe, expect, it } from 'vitest'
import {
  avatarOf,
  barColor,
  barPercent,
  BAR_PALETTE,
  countUp,
  emailPreview,
  formatKpi,
  frameAddress,
  imageAddress,
  kpiColumns,
  newestFirst,
  parseKpiValue,
  pollPercents,
  pollVoteTotal,
  trendMark,
} from '../src/lib/widgets'

describe('KPI values', () => {
  it.each([
    ['1,204', { prefix: '', target: 1204, decimals: 0, commas: true, suffix: '' }],
    ['$12,480.50', { prefix: '$', target: 12480.5, decimals: 2, commas: true, suffix: '' }],
    ['+8%', { prefix: '+', target: 8, decimals: 0, commas: false, suffix: '%' }],
    ['4.2 min', { prefix: '', target: 4.2, decimals: 1, commas: false, suffix: ' min' }],
    ['€ 3.000', { prefix: '€ ', target: 3, decimals: 3, commas: false, suffix: '' }],
    [251, { prefix: '', target: 251, decimals: 0, commas: false, suffix: '' }],
    [0.25, { prefix: '', target: 0.25, decimals: 2, commas: false, suffix: '' }],
    [-3, { prefix: '-', target: 3, decimals: 0, commas: false, suffix: '' }],
  ])('counts %j up', (value, parsed) => {
    expect(parseKpiValue(value)).toEqual(parsed)
    // At the end of the run the figure is written exactly as it came.
    expect(countUp(parseKpiValue(value)!, 1)).toBe(String(value))
  })

  it.each([['n/a'], ['Q3 2026'], ['1,2,3'], ['12,34'], [''], [Infinity], [1e21], [null], [{ v: 1 }]])(
    'leaves %j unchanged',
    (value) => {
      expect(parseKpiValue(value)).toBeNull()
    },
  )

  it('counts from zero with the same decimals and commas', () => {
    const k = parseKpiValue('$12,480.50')!
    expect(countUp(k, 0)).toBe('$0.00')
    expect(formatKpi(k, 1234.5)).toBe('$1,234.50')
    const mid = countUp(k, 0.5)
    expect(mid).toMatch(/^\$\d{1,2},\d{3}\.\d{2}$/)
  })

  it.each([
    ['up', '▲', 'up'],
    ['down', '▼', 'down'],
    ['flat', '●', 'flat'],
    [undefined, '●', 'flat'],
  ])('marks trend %s', (trend, mark, kind) => {
    expect(trendMark(trend)).toEqual({ mark, kind })
  })

  it.each([
    [1, false, 2],
    [2, false, 2],
    [3, false, 3],
    [3, true, 3],
    [4, false, 2],
    [4, true, 4],
    [7, true, 4],
  ])('lays %i metrics out (wide %s) in %i columns', (n, wide, cols) => {
    expect(kpiColumns(n, wide)).toBe(cols)
  })
})

describe('polls', () => {
  const opts = [{ votes: 3 }, { votes: 5 }, { votes: 1 }]
  it.each([
    ['against the sum of the votes', opts, undefined, [33, 56, 11], 9],
    ['against the given total', opts, 20, [15, 25, 5], 20],
    ['with no votes at all', [{}, { votes: 0 }], undefined, [0, 0], 0],
    ['ignoring bad vote counts', [{ votes: -2 }, { votes: 'x' }, { votes: 2 }], undefined, [0, 0, 100], 2],
    ['with a total of zero falling back to the sum', opts, 0, [33, 56, 11], 0],
  ])('rounds percentages %s', (_n, options, total, percents, sum) => {
    expect(pollPercents(options, total)).toEqual(percents)
    expect(pollVoteTotal(options, total)).toBe(sum)
  })

  it('lists open-text answers newest first, undated ones last in their order', () => {
    const rs = [
      { id: 'a', createdAt: '2026-01-01T10:00:00Z' },
      { id: 'b' },
      { id: 'c', createdAt: '2026-01-02T10:00:00Z' },
      { id: 'd' },
      { id: 'e', createdAt: 1767000000000 },
    ]
    expect(newestFirst(rs).map((r) => r.id)).toEqual(['c', 'a', 'e', 'b', 'd'])
  })
})

describe('bars, e-mail and contacts', () => {
  it.each([
    [50, 50],
    [-10, 0],
    [140, 100],
    ['72', 72],
    ['x', 0],
    [null, 0],
    [NaN, 0],
  ])('holds bar value %j at %i per cent', (v, pct) => {
    expect(barPercent(v)).toBe(pct)
  })

  it('takes a bar colour, else the palette of six in turn', () => {
    expect(barColor('#123456', 0)).toBe('#123456')
    expect([0, 1, 6, 7].map((i) => barColor(undefined, i))).toEqual([
      BAR_PALETTE[0],
      BAR_PALETTE[1],
      BAR_PALETTE[0],
      BAR_PALETTE[1],
    ])
  })

  it('folds an e-mail body to its first 60 characters', () => {
    expect(emailPreview('short')).toBe('short')
    expect(emailPreview('x'.repeat(60))).toBe('x'.repeat(60))
    expect(emailPreview('y'.repeat(61))).toBe('y'.repeat(60) + '…')
    // Characters, not UTF-16 units: an emoji is not split.
    expect(emailPreview('😀'.repeat(61))).toBe('😀'.repeat(60) + '…')
  })

  it.each([
    [undefined, { text: '👤' }],
    ['', { text: '👤' }],
    ['SO', { text: 'SO' }],
    ['https://example.com/a.png', { image: 'https://example.com/a.png' }],
  ])('shows avatar %j', (a, shown) => {
    expect(avatarOf(a)).toEqual(shown)
  })
})

describe('addresses a widget may load', () => {
  const app = 'http://127.0.0.1:5000'
  it.each([
    ['https://example.com/page', 'https://example.com/page'],
    ['HTTP://Example.com', 'http://example.com/'],
    ['http://127.0.0.1:5001/page', 'http://127.0.0.1:5001/page'],
    ['http://127.0.0.1:5000/', null],
    ['http://127.0.0.1:5000/web-proxy?url=x', null],
    ['/settings', null],
    ['javascript:alert(1)', null],
    ['data:text/html,<script>alert(1)</script>', null],
    ['zavik://app/', null],
    ['https://user:pw@example.com/', null],
    [42, null],
  ])('frame address %j → %j', (url, shown) => {
    expect(frameAddress(url, app)).toBe(shown)
  })

  it.each([
    ['https://example.com/a.png', 'https://example.com/a.png'],
    ['data:image/png;base64,AAAA', 'data:image/png;base64,AAAA'],
    ['/api/v1/users/me', null],
    ['javascript:alert(1)', null],
    ['data:text/html,x', null],
  ])('image address %j → %j', (url, shown) => {
    expect(imageAddress(url)).toBe(shown)
  })
})
