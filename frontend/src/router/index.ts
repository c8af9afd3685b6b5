// Routes of the page and the sign-in guard. Views are loaded when first visited: most starts
// are signed in and never show the sign-in view.
import {
  createRouter,
  createWebHistory,
  type RouteLocationNormalized,
  type RouteLocationRaw,
  type Router,
  type RouteRecordRaw,
  type RouterHistory,
} from 'vue-router'
import { safeRedirect } from '../lib/redirect'
import { sections } from '../views/sections'

declare module 'vue-router' {
  interface RouteMeta {
    /** The route needs a signed-in user. */
    requiresAuth?: boolean
    /** The shell section (see views/sections.ts) this route opens. */
    section?: string
  }
}

const Home = () => import('../views/HomeView.vue')
const shell = { requiresAuth: true }

export const routes: RouteRecordRaw[] = [
  { path: '/', name: 'home', component: Home, meta: shell },
  { path: '/w/:workspaceSlug', name: 'workspace-home', component: Home, meta: shell },
  { path: '/w/:workspaceSlug/channel/:channelId', name: 'workspace-channel', component: Home, meta: shell },
  { path: '/w/:workspaceSlug/dm/:channelId', name: 'workspace-dm', component: Home, meta: shell },
  { path: '/channel/:channelId', name: 'channel', component: Home, meta: shell },
  { path: '/dm/:channelId', name: 'dm', component: Home, meta: shell },
  { path: '/profile', name: 'profile', component: Home, meta: shell },
  ...sections.flatMap((s) =>
    s.routes.map((r) => ({ path: r.path, name: r.name, component: Home, meta: { ...shell, section: s.id } })),
  ),
  // A huddle link opens the shell at its channel and joins there.
  {
    path: '/huddle/:workspaceId/:channelId',
    name: 'huddle-join',
    component: () => import('../views/HuddleJoin.vue'),
    meta: { requiresAuth: true },
  },
  { path: '/login', name: 'login', component: () => import('../views/LoginView.vue') },
  { path: '/register', name: 'register', component: () => import('../views/Register.vue') },
  { path: '/auth/callback', name: 'auth-callback', component: () => import('../views/AuthCallback.vue') },
  // Invitations work signed out too: the views keep the code across sign-in themselves.
  { path: '/invite/:code', name: 'AcceptInvite', component: () => import('../views/InviteView.vue') },
  { path: '/guest/:token', name: 'guest-claim', component: () => import('../views/GuestClaimView.vue') },
  // The huddle window's page loads its own session from the host.
  { path: '/huddle-window', name: 'huddle-window', component: () => import('../views/HuddleWindow.vue') },
  { path: '/recording-layout', name: 'recording-layout', component: () => import('../views/RecordingLayout.vue') },
  {
    path: '/workspace-admin-invite',
    name: 'workspace-admin-invite',
    component: () => import('../views/WorkspaceAdminInvite.vue'),
  },
]

export interface SessionLoader {
  /** Loads the session (API base and tokens); resolves to whether one exists. */
  load(): Promise<boolean>
}

/** Where a visitor without a session is sent; the requested path rides along except for "/". */
export function loginRedirectFor(to: RouteLocationNormalized): RouteLocationRaw {
  return to.fullPath === '/' ? { path: '/login' } : { path: '/login', query: { redirect: to.fullPath } }
}

export function installAuthGuard(router: Router, session: SessionLoader): void {
  router.beforeEach(async (to) => {
    if (to.matched.some((r) => r.meta.requiresAuth)) {
      if (!(await session.load())) return loginRedirectFor(to)
      return true
    }
    if (to.path === '/login') {
      if (await session.load()) return safeRedirect(to.query.redirect)
    }
    return true
  })
}

export function createAppRouter(session: SessionLoader, history: RouterHistory = createWebHistory('/')): Router {
  const router = createRouter({ history, routes })
  installAuthGuard(router, session)
  return router
}
