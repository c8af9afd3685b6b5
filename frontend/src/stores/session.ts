// Signed-in state of the page: the API base, the token pair and the current user.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { on } from '../host/bridge'
import {
  CancelOAuthLogin,
  ClearTokens,
  ForgotPassword,
  GetAPIBase,
  GetCurrentUser,
  LoadTokens,
  Login,
  Logout,
  RefreshTokens,
  Register,
  RegisterWithInvite,
  ResetPassword,
  SaveTokens,
  SetAPIBase,
  StartOAuthLogin,
  type AuthResponse,
  type User,
} from '../host/bindings'
import { ApiBase, type PageLocation } from '../host/apiBase'
import { TokenSync, oauthErrorMessage, oauthTokenPair } from '../host/tokens'
import { KEYS, storage } from '../lib/storage'
import { errorText } from '../lib/errors'

export const useSessionStore = defineStore('session', () => {
  const loc: PageLocation = { protocol: location.protocol, host: location.host }
  const base = new ApiBase(loc, storage, {
    SetAPIBase: (b) => SetAPIBase(b),
    GetAPIBase: async () => String((await GetAPIBase()) ?? ''),
  })
  const tokens = new TokenSync(storage, {
    LoadTokens: () => LoadTokens(),
    SaveTokens: (a, r) => SaveTokens(a, r),
    ClearTokens: () => ClearTokens(),
  })

  const user = ref<User | null>(null)
  const signedIn = ref(tokens.hasSession())
  const apiBase = ref(base.current)
  const serverAddress = ref('')
  const oauthPending = ref(false)
  const oauthError = ref('')
  let started = false
  let loading: Promise<boolean> | null = null
  let refreshing: Promise<void> | null = null
  const signOutHooks = new Set<() => void>()

  function syncBase(): void {
    apiBase.value = base.current
    serverAddress.value = base.shown
  }

  /** Once per page, before the first navigation. */
  function start(): void {
    if (started) return
    started = true
    base.applyLoadRules()
    syncBase()
    on('auth:token-refreshed', (d) => {
      if (tokens.refreshed(d)) signedIn.value = true
    })
    on('oauth:success', (d) => void completeOAuth(d))
    on('oauth:error', (d) => {
      oauthPending.value = false
      oauthError.value = oauthErrorMessage(d)
    })
  }

  /** Loads the session: API base and token pair. Resolves to whether a session exists. */
  function load(): Promise<boolean> {
    if (loading) return loading
    loading = (async () => {
      try {
        await base.loadSession()
      } catch (e) {
        console.error('[session] API base:', errorText(e))
      }
      syncBase()
      try {
        await tokens.load()
      } catch (e) {
        console.error('[session] LoadTokens:', errorText(e))
      }
      signedIn.value = tokens.hasSession()
      return signedIn.value
    })().finally(() => {
      loading = null
    })
    return loading
  }

  async function loadUser(): Promise<User | null> {
    try {
      user.value = (await GetCurrentUser(tokens.read().accessToken)) ?? null
    } catch (e) {
      console.warn('[session] GetCurrentUser:', errorText(e))
    }
    return user.value
  }

  async function acceptTokens(access: string, refresh: string): Promise<void> {
    try {
      await tokens.signedIn(access, refresh)
    } catch (e) {
      // The session still works for this run; it just will not survive a restart.
      console.error('[session] SaveTokens:', errorText(e))
    }
    signedIn.value = true
  }

  async function acceptAuth(r: AuthResponse): Promise<void> {
    await acceptTokens(r.tokens?.access_token ?? '', r.tokens?.refresh_token ?? '')
    user.value = r.user ?? null
  }

  async function login(email: string, password: string): Promise<void> {
    await acceptAuth(await Login(email, password))
  }

  async function register(email: string, password: string, displayName: string, inviteCode = ''): Promise<void> {
    const r = inviteCode
      ? await RegisterWithInvite(email, password, displayName, inviteCode)
      : await Register(email, password, displayName)
    if (inviteCode) storage.removeItem(KEYS.pendingInviteCode)
    await acceptAuth(r)
  }

  async function completeOAuth(payload: unknown): Promise<void> {
    oauthPending.value = false
    const pair = oauthTokenPair(payload)
    if (!pair) {
      oauthError.value = 'OAuth login failed'
      return
    }
    oauthError.value = ''
    await acceptTokens(pair.access_token, pair.refresh_token)
    await loadUser()
  }

  async function startOAuth(provider: string, redirect: string): Promise<void> {
    oauthError.value = ''
    storage.setItem(KEYS.authRedirect, redirect)
    oauthPending.value = true
    try {
      await StartOAuthLogin(provider)
    } catch (e) {
      oauthPending.value = false
      oauthError.value = errorText(e, 'OAuth login failed')
    }
  }

  async function cancelOAuth(): Promise<void> {
    oauthPending.value = false
    try {
      await CancelOAuthLogin()
    } catch (e) {
      console.warn('[session] CancelOAuthLogin:', errorText(e))
    }
  }

  /** Where a finished sign-in goes when the page has no redirect of its own. */
  function takeAuthRedirect(): string | null {
    const r = storage.getItem(KEYS.authRedirect)
    storage.removeItem(KEYS.authRedirect)
    return r
  }

  async function setServerAddress(addr: string): Promise<void> {
    await base.setTyped(addr)
    syncBase()
  }

  /** Renews the token pair with the stored refresh token (one renewal at a time). */
  function refresh(): Promise<void> {
    if (refreshing) return refreshing
    refreshing = (async () => {
      const { refreshToken } = tokens.read()
      if (!refreshToken) throw new Error('no refresh token')
      const r = await RefreshTokens(refreshToken)
      const access = r?.tokens?.access_token ?? ''
      const next = r?.tokens?.refresh_token ?? ''
      if (!access) throw new Error('the server sent no access token')
      await acceptTokens(access, next || refreshToken)
      if (r.user) user.value = r.user
    })().finally(() => {
      refreshing = null
    })
    return refreshing
  }

  /** Runs `fn` at every sign-out (before the tokens go); returns the unregister function. */
  function onSignOut(fn: () => void): () => void {
    signOutHooks.add(fn)
    return () => signOutHooks.delete(fn)
  }

  async function signOut(): Promise<void> {
    for (const fn of [...signOutHooks]) {
      try {
        fn()
      } catch (e) {
        console.error('[session] sign-out hook:', errorText(e))
      }
    }
    const { accessToken } = tokens.read()
    if (accessToken) {
      try {
        await Logout(accessToken)
      } catch (e) {
        console.warn('[session] Logout:', errorText(e))
      }
    }
    try {
      await tokens.signedOut()
    } catch (e) {
      console.error('[session] ClearTokens:', errorText(e))
    }
    user.value = null
    signedIn.value = false
  }

  return {
    user,
    signedIn,
    apiBase,
    serverAddress,
    oauthPending,
    oauthError,
    start,
    load,
    loadUser,
    login,
    register,
    startOAuth,
    completeOAuth,
    cancelOAuth,
    takeAuthRedirect,
    setServerAddress,
    refresh,
    onSignOut,
    signOut,
    accessToken: () => tokens.read().accessToken,
    forgotPassword: (email: string) => ForgotPassword(email),
    resetPassword: (token: string, password: string) => ResetPassword(token, password),
  }
})
