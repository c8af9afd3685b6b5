// The host's bindings as functions of the same names: the only way views reach the host.
//
// Every binding the host registers, with the records its results use, comes from
// ./generated/bindings (written at build time from the host's own registry). This module
// re-exports them and replaces a few: those whose object argument travels as JSON text, those
// whose result the host passes through unchanged from the platform, and the bindings that the
// page calls although the host does not provide them.
import { call } from './bridge'
import * as gen from './generated/bindings'
import { bindingParams, type Message, type Reaction } from './generated/bindings'
import type { DM, UnreadEntry, WorkspaceMember } from '../lib/chat/shapes'

export * from './generated/bindings'

// ---- helpers -----------------------------------------------------------------------------

type G = typeof gen
/** Parameters of a binding as the host registers it; any list when the host lacks it. */
type HostParams<K extends string> = K extends keyof G
  ? G[K] extends (...a: infer P) => unknown
    ? P
    : unknown[]
  : unknown[]
/** The same parameters with the last one widened to any value (it is sent as JSON text). */
type ObjectLast<P extends unknown[]> = P extends [...infer H, unknown] ? [...H, value?: unknown] : unknown[]

const params = bindingParams as Record<string, readonly string[] | undefined>

/** The host's binding, with a result type known to the page. */
function typed<R>() {
  return <K extends string>(name: K) =>
    (...args: HostParams<K>): Promise<R> =>
      call(`main.App.${name}`, ...args) as Promise<R>
}

/** JSON text of an argument the host expects as a string spelling a JSON value. */
export function jsonText(value: unknown, emptyWhenMissing = false): string {
  if (typeof value === 'string') return value
  if (value === undefined || value === null) return emptyWhenMissing ? '' : 'null'
  return JSON.stringify(value)
}

/**
 * A binding whose last argument is an object that the host receives as its JSON text.
 * The position comes from the registry, so an omitted trailing argument is still filled in.
 */
function jsonTextLast<R = unknown>(emptyWhenMissing = false) {
  return <K extends string>(name: K) =>
    (...args: ObjectLast<HostParams<K>>): Promise<R> => {
      const declared = params[name]
      const a: unknown[] = [...args]
      if (declared && declared.length > 0) {
        const last = declared.length - 1
        while (a.length <= last) a.push(undefined)
        a[last] = jsonText(a[last], emptyWhenMissing)
      }
      return call(`main.App.${name}`, ...a) as Promise<R>
    }
}

// ---- bindings whose object argument travels as JSON text ----------------------------------

const body = jsonTextLast()
export const CreateBoard = body('CreateBoard')
export const UpdateBoard = body('UpdateBoard')
export const CreateBoardColumn = body('CreateBoardColumn')
export const UpdateBoardColumn = body('UpdateBoardColumn')
export const ReorderBoardColumns = body('ReorderBoardColumns')
export const CreateBoardTask = body('CreateBoardTask')
export const UpdateBoardTask = body('UpdateBoardTask')
export const MoveBoardTask = body('MoveBoardTask')
export const AddBoardMember = body('AddBoardMember')
export const ArchiveBoardTask = body('ArchiveBoardTask')
export const CreateTaskComment = body('CreateTaskComment')
export const AIImproveTask = body('AIImproveTask')
export const CreateCanvas = body('CreateCanvas')
export const UpdateCanvas = body('UpdateCanvas')
export const CreateCanvasElement = body('CreateCanvasElement')
export const UpdateCanvasElement = body('UpdateCanvasElement')
export const AddCanvasMember = body('AddCanvasMember')
export const CreateCalendarEvent = body('CreateCalendarEvent')
export const UpdateCalendarEvent = body('UpdateCalendarEvent')

const metadata = jsonTextLast<Message>(true)
export const SendMessage = metadata('SendMessage')
export const SendEncryptedDMMessage = metadata('SendEncryptedDMMessage')

/** Names of the bindings above, for the tests and for anyone adding one. */
export const JSON_TEXT_BINDINGS = [
  'CreateBoard',
  'UpdateBoard',
  'CreateBoardColumn',
  'UpdateBoardColumn',
  'ReorderBoardColumns',
  'CreateBoardTask',
  'UpdateBoardTask',
  'MoveBoardTask',
  'AddBoardMember',
  'ArchiveBoardTask',
  'CreateTaskComment',
  'AIImproveTask',
  'CreateCanvas',
  'UpdateCanvas',
  'CreateCanvasElement',
  'UpdateCanvasElement',
  'AddCanvasMember',
  'CreateCalendarEvent',
  'UpdateCalendarEvent',
  'SendMessage',
  'SendEncryptedDMMessage',
] as const

// ---- typed results --------------------------------------------------------------------------

// The page's own foundation uses these; declaring them here keeps it building against a host
// that does not register them yet (the call is then rejected at run time instead).
export const GetAPIBase = typed<string>()('GetAPIBase')
export const SetAPIBase = typed<void>()('SetAPIBase')
export const SaveTokens = typed<void>()('SaveTokens')
export const ClearTokens = typed<void>()('ClearTokens')
export const Logout = typed<void>()('Logout')
export const ForgotPassword = typed<void>()('ForgotPassword')
export const ResetPassword = typed<void>()('ResetPassword')
export const StartOAuthLogin = typed<void>()('StartOAuthLogin')
export const CancelOAuthLogin = typed<void>()('CancelOAuthLogin')
export const ClearLogs = typed<void>()('ClearLogs')
export const LogFromJS = typed<void>()('LogFromJS')
export const ShowWindowButtons = typed<void>()('ShowWindowButtons')

// ---- chat, profile and notifications -----------------------------------------------------------
// Declared with their results so that the page builds against a host whose registry does not
// list them yet; such a host rejects the call at run time.

export const DeleteMessage = typed<void>()('DeleteMessage')
export const AddReaction = typed<Partial<Reaction> | null>()('AddReaction')
export const RemoveReaction = typed<void>()('RemoveReaction')
export const JoinChannel = typed<void>()('JoinChannel')
export const LeaveChannel = typed<void>()('LeaveChannel')
export const RemoveChannelMember = typed<void>()('RemoveChannelMember')
export const GetDMs = typed<DM[] | null>()('GetDMs')
export const CreateDM = typed<DM>()('CreateDM')
export const CloseDM = typed<void>()('CloseDM')
export const GetWorkspaceMembers = typed<WorkspaceMember[] | null>()('GetWorkspaceMembers')
export const GetWorkspaceUnreadSummary = typed<(UnreadEntry & { workspace_id: string })[] | null>()(
  'GetWorkspaceUnreadSummary',
)
export const GetChannelUnreadSummary = typed<(UnreadEntry & { channel_id: string })[] | null>()(
  'GetChannelUnreadSummary',
)
export const MarkChannelRead = typed<void>()('MarkChannelRead')
export const JoinWorkspaceByInvite = typed<Record<string, unknown> | null>()('JoinWorkspaceByInvite')
export const UploadFile = typed<Record<string, unknown>>()('UploadFile')
export const SetBadgeCount = typed<void>()('SetBadgeCount')
export const SetCurrentUserID = typed<void>()('SetCurrentUserID')
export const SetWindowFocused = typed<void>()('SetWindowFocused')
export const NotifyNewMessage = typed<boolean>()('NotifyNewMessage')
export const OpenExternalURL = typed<void>()('OpenExternalURL')
export const InterruptAgent = typed<void>()('InterruptAgent')

// ---- bindings the page calls that the host does not provide ---------------------------------
// The window shell rejects them; each group below turns the rejection into what the page
// does without the feature.

function messageOf(e: unknown): string {
  return e instanceof Error ? e.message : typeof e === 'string' ? e : ''
}

const absent =
  (name: string) =>
  (...args: unknown[]): Promise<unknown> =>
    call(`main.App.${name}`, ...args)

// Native microphone capture: a rejection means "not available"; the page records through the
// web view's own media interface instead. Callers ask `nativeAudioAvailable` first.
export const StartNativeAudioCapture = absent('StartNativeAudioCapture')
export const StopNativeAudioCapture = absent('StopNativeAudioCapture')
export const FlushNativeAudioBuffer = absent('FlushNativeAudioBuffer')
export const GetNativeAudioLevel = absent('GetNativeAudioLevel')
export const GetNativeAudioDiag = absent('GetNativeAudioDiag')
export const GetNativeAudioDevice = absent('GetNativeAudioDevice')
export const IsNativeAudioCapturing = absent('IsNativeAudioCapturing')

export async function nativeAudioAvailable(): Promise<boolean> {
  try {
    await IsNativeAudioCapturing()
    return true
  } catch {
    return false
  }
}

// Conversations with a workspace bot: the list stays empty and failed actions are reported in
// the developer console only (no dialog, the view stays as it was).
export async function ListBotSessions(...args: unknown[]): Promise<unknown[]> {
  try {
    const r = await call('main.App.ListBotSessions', ...args)
    return Array.isArray(r) ? r : []
  } catch (e) {
    console.error('[bots] ListBotSessions failed:', messageOf(e))
    return []
  }
}

const consoleOnly =
  (name: string) =>
  async (...args: unknown[]): Promise<unknown | null> => {
    try {
      return await call(`main.App.${name}`, ...args)
    } catch (e) {
      console.error(`[bots] ${name} failed:`, messageOf(e))
      return null
    }
  }
export const NewBotChat = consoleOnly('NewBotChat')
export const ActivateBotSession = consoleOnly('ActivateBotSession')
export const DeleteBotSession = consoleOnly('DeleteBotSession')

// Workspace AI provider keys: the settings show the rejection's message, or a fixed text
// when it has none.
const withFallbackMessage =
  (name: string, fallback: string) =>
  async (...args: unknown[]): Promise<unknown> => {
    try {
      return await call(`main.App.${name}`, ...args)
    } catch (e) {
      throw new Error(messageOf(e) || fallback)
    }
  }
export const SaveProviderKey = withFallbackMessage('SaveProviderKey', 'Failed to save API key')
export const TestProviderKey = withFallbackMessage('TestProviderKey', 'Test failed')
export const DeleteProviderKey = withFallbackMessage('DeleteProviderKey', 'Failed to remove API key')

// Invitation details: an expired invitation reads as such; anything else keeps its message.
export async function GetInviteDetail(...args: unknown[]): Promise<unknown> {
  try {
    return await call('main.App.GetInviteDetail', ...args)
  } catch (e) {
    const m = messageOf(e)
    if (m.includes('expired')) throw new Error('This invite has expired.')
    throw new Error(m || 'Could not load this invite.')
  }
}

export const ABSENT_BINDINGS = [
  'StartNativeAudioCapture',
  'StopNativeAudioCapture',
  'FlushNativeAudioBuffer',
  'GetNativeAudioLevel',
  'GetNativeAudioDiag',
  'GetNativeAudioDevice',
  'IsNativeAudioCapturing',
  'ListBotSessions',
  'NewBotChat',
  'ActivateBotSession',
  'DeleteBotSession',
  'SaveProviderKey',
  'TestProviderKey',
  'DeleteProviderKey',
  'GetInviteDetail',
] as const
