// The workspace-bot, model and speech bindings with their arguments, declared here so that the page
// builds against a host whose registry does not list them yet (such a host rejects the call).
import { call } from '../../host/bridge'

const bind =
  <A extends unknown[], R = unknown>(name: string) =>
  (...args: A): Promise<R> =>
    call(`main.App.${name}`, ...args) as Promise<R>
type T = string

export const ListWorkspaceBots = bind<[T, T]>('ListWorkspaceBots')
export const CreateWorkspaceBot = bind<[T, T, T, T, T, T, T, number, T, T, T, boolean]>('CreateWorkspaceBot')
export const UpdateWorkspaceBot = bind<[T, T, T, T, T, T, T, T, T, T, T, T]>('UpdateWorkspaceBot')
export const DeleteWorkspaceBot = bind<[T, T, T], void>('DeleteWorkspaceBot')
export const AskWorkspaceBot = bind<[T, T, T, T]>('AskWorkspaceBot')
export const ListWorkspaceBotChannels = bind<[T, T, T]>('ListWorkspaceBotChannels')
export const AddWorkspaceBotToChannel = bind<[T, T, T, T]>('AddWorkspaceBotToChannel')
export const RemoveWorkspaceBotFromChannel = bind<[T, T, T, T], void>('RemoveWorkspaceBotFromChannel')

export const UploadWorkspaceBotAvatar = bind<[T, T, T]>('UploadWorkspaceBotAvatar')
export const RandomWorkspaceBotAvatar = bind<[T, T, T]>('RandomWorkspaceBotAvatar')
export const GenerateWorkspaceBotAvatar = bind<[T, T, T, T]>('GenerateWorkspaceBotAvatar')
export const DeleteWorkspaceBotAvatar = bind<[T, T, T]>('DeleteWorkspaceBotAvatar')
export const UploadWorkspaceBotVoice = bind<[T, T, T, T, T, number, T]>('UploadWorkspaceBotVoice')
export const DeleteWorkspaceBotVoice = bind<[T, T, T]>('DeleteWorkspaceBotVoice')
export const GetWorkspaceBotVoice = bind<[T, T, T], string>('GetWorkspaceBotVoice')
export const PreviewWorkspaceBotVoice = bind<[T, T, T, T, T], string>('PreviewWorkspaceBotVoice')
export const ListVoicePresets = bind<[T, T], string>('ListVoicePresets')
export const ApplyVoicePreset = bind<[T, T, T, T], string>('ApplyVoicePreset')

export const GetWorkspaceLLMConfig = bind<[T, T]>('GetWorkspaceLLMConfig')
export const UpdateWorkspaceLLMConfig = bind<[T, T, Record<string, unknown>]>('UpdateWorkspaceLLMConfig')
export const GetWorkspaceLLMProviders = bind<[T, T]>('GetWorkspaceLLMProviders')
export const GetLiteLLMModels = bind<[T, T]>('GetLiteLLMModels')
export const GetLLMProviderModels = bind<[T]>('GetLLMProviderModels')

export const SynthesizeTTS = bind<[T, T, T, T], string>('SynthesizeTTS')
export const SynthesizeVoiceClone = bind<[T, T, T], string>('SynthesizeVoiceClone')
export const GetTTSVoices = bind<[T, T]>('GetTTSVoices')
export const GetVoiceProfile = bind<[T]>('GetVoiceProfile')
