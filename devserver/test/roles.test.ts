// Who may administer a workspace: every administrative route called by each role of a fresh workspace.
import assert from 'node:assert/strict'
import { test } from 'node:test'
import { startTestServer, type TestServer } from './helpers.ts'

type Role = 'owner' | 'admin' | 'member' | 'guest'
const ROLES: Role[] = ['owner', 'admin', 'member', 'guest']
const ADMINS_ONLY = { status: 403, code: 'FORBIDDEN', message: 'Only workspace admins can do this' }

const t: TestServer = await startTestServer()
const tokens: Record<string, string> = {}
const EMAILS = { owner: 'alice', admin: 'bob', member: 'carol', guest: 'frank', other: 'dave' }
for (const [k, local] of Object.entries(EMAILS)) tokens[k] = (await t.login(`${local}@zavik.test`)).tokens.access_token

interface World {
  ws: string
  general: string
  otherId: string
}

/** A new workspace of alice with bob as admin, carol as member, frank as guest and dave as a plain member. */
async function freshWorkspace(): Promise<World> {
  const owner = tokens.owner
  const ws = (await t.api('POST', '/workspaces/', { token: owner, body: { name: 'Roles', description: '' } })).body.data
  const code = (await t.api('POST', `/workspaces/${ws.id}/invite`, { token: owner, body: { max_uses: 0 } })).body.data
    .code
  const ids: Record<string, string> = {}
  for (const who of ['admin', 'member', 'guest', 'other']) {
    const r = await t.api('POST', `/invites/${code}/accept`, { token: tokens[who], body: {} })
    assert.equal(r.status, 200, JSON.stringify(r.body))
    ids[who] = (await t.api('GET', '/users/me', { token: tokens[who] })).body.data.id
  }
  for (const [who, role] of [
    ['admin', 'admin'],
    ['guest', 'guest'],
  ]) {
    const r = await t.api('PUT', `/workspaces/${ws.id}/members/${ids[who]}/`, { token: owner, body: { role } })
    assert.equal(r.status, 200, JSON.stringify(r.body))
  }
  const channels = (await t.api('GET', `/workspaces/${ws.id}/channels/`, { token: owner })).body.data.channels
  return { ws: ws.id, general: channels.find((c: any) => c.name === 'general').id, otherId: ids.other }
}

interface Call {
  method: string
  path: string
  body?: unknown
}

interface Row {
  route: string
  /** Makes what the call needs (as the owner) and names the call. */
  call: (w: World) => Promise<Call>
  /** Roles that succeed; the others get `refused`. */
  allowed: Role[]
  refused?: { status: number; code: string; message: string }
}

const simple =
  (method: string, path: (w: World) => string, body?: unknown) =>
  async (w: World): Promise<Call> => ({ method, path: path(w), body })

const ADMIN: Role[] = ['owner', 'admin']

const ROWS: Row[] = [
  { route: 'PUT workspace', call: simple('PUT', (w) => `/workspaces/${w.ws}/`, { name: 'Renamed' }), allowed: ADMIN },
  { route: 'DELETE icon', call: simple('DELETE', (w) => `/workspaces/${w.ws}/icon`), allowed: ADMIN },
  {
    route: 'DELETE workspace',
    call: simple('DELETE', (w) => `/workspaces/${w.ws}/`),
    allowed: ['owner'],
    refused: { status: 403, code: 'FORBIDDEN', message: 'Only the owner can delete the workspace' },
  },
  {
    route: 'leave',
    call: simple('POST', (w) => `/workspaces/${w.ws}/leave`, {}),
    allowed: ['admin', 'member', 'guest'],
    refused: { status: 400, code: 'BAD_REQUEST', message: 'The owner cannot leave the workspace' },
  },
  {
    route: 'create invite link',
    call: simple('POST', (w) => `/workspaces/${w.ws}/invite`, { max_uses: 5, expires_in_days: 1 }),
    allowed: ADMIN,
  },
  { route: 'list invite links', call: simple('GET', (w) => `/workspaces/${w.ws}/invites`), allowed: ADMIN },
  {
    route: 'revoke invite link',
    call: async (w) => {
      const code = (await t.api('POST', `/workspaces/${w.ws}/invite`, { token: tokens.owner, body: { max_uses: 1 } }))
        .body.data.code
      return { method: 'DELETE', path: `/workspaces/${w.ws}/invites/${code}/` }
    },
    allowed: ADMIN,
  },
  {
    route: 'invite by e-mail',
    call: simple('POST', (w) => `/workspaces/${w.ws}/invite-email`, { email: 'newcomer@zavik.test', message: '' }),
    allowed: ADMIN,
  },
  { route: 'list e-mail invites', call: simple('GET', (w) => `/workspaces/${w.ws}/email-invites`), allowed: ADMIN },
  {
    route: 'revoke e-mail invite',
    call: async (w) => {
      const id = (
        await t.api('POST', `/workspaces/${w.ws}/invite-email`, {
          token: tokens.owner,
          body: { email: 'late@zavik.test', message: '' },
        })
      ).body.data.id
      return { method: 'DELETE', path: `/workspaces/${w.ws}/email-invites/${id}/` }
    },
    allowed: ADMIN,
  },
  {
    route: 'change a role',
    call: simple('PUT', (w) => `/workspaces/${w.ws}/members/${w.otherId}/`, { role: 'admin' }),
    allowed: ADMIN,
  },
  {
    route: 'remove a member',
    call: simple('DELETE', (w) => `/workspaces/${w.ws}/members/${w.otherId}/`),
    allowed: ADMIN,
  },
  {
    route: 'create guest invite',
    call: async (w) => ({
      method: 'POST',
      path: `/workspaces/${w.ws}/guests/invites/`,
      body: { channel_ids: [w.general] },
    }),
    allowed: ADMIN,
  },
  { route: 'list guest invites', call: simple('GET', (w) => `/workspaces/${w.ws}/guests/invites/`), allowed: ADMIN },
  {
    route: 'revoke guest invite',
    call: async (w) => {
      const id = (await guestInvite(w)).id
      return { method: 'DELETE', path: `/workspaces/${w.ws}/guests/invites/${id}/` }
    },
    allowed: ADMIN,
  },
  { route: 'list guest sessions', call: simple('GET', (w) => `/workspaces/${w.ws}/guests/sessions/`), allowed: ADMIN },
  {
    route: 'block guest session',
    call: async (w) => {
      const inv = await guestInvite(w)
      const claim = await t.api('POST', `/guests/invites/${inv.token}/claim/`, { body: { screen_name: 'Visitor' } })
      return { method: 'POST', path: `/workspaces/${w.ws}/guests/sessions/${claim.body.data.session_id}/block/` }
    },
    allowed: ADMIN,
  },
]

async function guestInvite(w: World): Promise<any> {
  const r = await t.api('POST', `/workspaces/${w.ws}/guests/invites/`, {
    token: tokens.owner,
    body: { channel_ids: [w.general] },
  })
  assert.equal(r.status, 200, JSON.stringify(r.body))
  return r.body.data
}

for (const row of ROWS) {
  test(`role rules: ${row.route}`, async () => {
    for (const role of ROLES) {
      const w = await freshWorkspace()
      const c = await row.call(w)
      const r = await t.api(c.method, c.path, { token: tokens[role], body: c.body })
      const want = row.allowed.includes(role) ? null : (row.refused ?? ADMINS_ONLY)
      const label = `${role} ${c.method} ${c.path}`
      if (!want) {
        assert.equal(r.status, 200, `${label}: ${JSON.stringify(r.body)}`)
        assert.equal(r.body.success, true, label)
      } else {
        assert.equal(r.status, want.status, `${label}: ${JSON.stringify(r.body)}`)
        assert.deepEqual(r.body.error, { code: want.code, message: want.message }, label)
      }
    }
  })
}

test('role rules: nobody changes or removes the owner, and no role is made owner', async () => {
  const w = await freshWorkspace()
  const ownerId = (await t.api('GET', '/users/me', { token: tokens.owner })).body.data.id
  const cases: [Call, number, string][] = [
    [{ method: 'PUT', path: `/workspaces/${w.ws}/members/${ownerId}/`, body: { role: 'member' } }, 403, 'FORBIDDEN'],
    [{ method: 'DELETE', path: `/workspaces/${w.ws}/members/${ownerId}/` }, 403, 'FORBIDDEN'],
    [
      { method: 'PUT', path: `/workspaces/${w.ws}/members/${w.otherId}/`, body: { role: 'owner' } },
      400,
      'VALIDATION_ERROR',
    ],
  ]
  for (const [c, status, code] of cases) {
    const r = await t.api(c.method, c.path, { token: tokens.admin, body: c.body })
    assert.equal(r.status, status, `${c.method} ${c.path}: ${JSON.stringify(r.body)}`)
    assert.equal(r.body.error.code, code)
  }
})

test('role rules: an outsider gets the membership error, not the admin one', async () => {
  const w = await freshWorkspace()
  const outsider = (await t.login('erin@zavik.test')).tokens.access_token
  const r = await t.api('GET', `/workspaces/${w.ws}/invites`, { token: outsider })
  assert.equal(r.status, 403)
  assert.equal(r.body.error.message, 'You are not a member of this workspace')
})

test('a member who follows a used-up link again is told so instead of refused', async () => {
  const w = await freshWorkspace()
  const code = (await t.api('POST', `/workspaces/${w.ws}/invite`, { token: tokens.owner, body: { max_uses: 1 } })).body
    .data.code
  const outsider = (await t.login('erin@zavik.test')).tokens.access_token
  const first = await t.api('POST', `/invites/${code}/accept`, { token: outsider, body: {} })
  assert.equal(first.body.data.already_member, false)
  const again = await t.api('POST', `/invites/${code}/accept`, { token: outsider, body: {} })
  assert.equal(again.status, 200, JSON.stringify(again.body))
  assert.equal(again.body.data.already_member, true)
  const reg = await t.api('POST', '/auth/register', {
    body: { email: 'nell@zavik.test', password: 'nell-password', display_name: 'Nell' },
  })
  const late = await t.api('POST', `/invites/${code}/accept`, { token: reg.body.data.tokens.access_token, body: {} })
  assert.equal(late.status, 410)
  assert.match(late.body.error.message, /expired/)
})

test('an e-mail invitation lands in the outbox with a code that joins, and a revoked one no longer does', async () => {
  const w = await freshWorkspace()
  const send = (email: string) =>
    t.api('POST', `/workspaces/${w.ws}/invite-email`, { token: tokens.admin, body: { email, message: '' } })
  const codeFor = async (email: string) => {
    const mail = (await t.api('GET', '/__dev/outbox')).body.findLast((m: any) => m.to === email)
    return /invite code (\S+)/.exec(mail.body)![1]
  }
  const register = async (email: string) =>
    (
      await t.api('POST', '/auth/register', {
        body: { email, password: 'long-enough-password', display_name: email.split('@')[0] },
      })
    ).body.data.tokens.access_token

  const kept = await send('olga@zavik.test')
  assert.equal(kept.status, 200)
  assert.equal(kept.body.data.code, undefined, 'the code travels only by mail')
  const olga = await register('olga@zavik.test')
  const joined = await t.api('POST', `/invites/${await codeFor('olga@zavik.test')}/accept`, { token: olga, body: {} })
  assert.equal(joined.status, 200)
  assert.equal(joined.body.data.workspace_id, w.ws)

  const revoked = await send('piet@zavik.test')
  await t.api('DELETE', `/workspaces/${w.ws}/email-invites/${revoked.body.data.id}/`, { token: tokens.admin })
  const piet = await register('piet@zavik.test')
  const refused = await t.api('POST', `/invites/${await codeFor('piet@zavik.test')}/accept`, { token: piet, body: {} })
  assert.equal(refused.status, 404)
})
