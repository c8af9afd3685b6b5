// The workspace-bot, model and speech bindings, gathered for the bot and model views.
import { UpdateWorkspaceLLMConfig as updateLLMConfig } from '../../host/bindings'

export {
  ListWorkspaceBots,
  CreateWorkspaceBot,
  UpdateWorkspaceBot,
  DeleteWorkspaceBot,
  AskWorkspaceBot,
  ListWorkspaceBotChannels,
  AddWorkspaceBotToChannel,
  RemoveWorkspaceBotFromChannel,
  UploadWorkspaceBotAvatar,
  RandomWorkspaceBotAvatar,
  GenerateWorkspaceBotAvatar,
  DeleteWorkspaceBotAvatar,
  UploadWorkspaceBotVoice,
  DeleteWorkspaceBotVoice,
  GetWorkspaceBotVoice,
  PreviewWorkspaceBotVoice,
  ListVoicePresets,
  ApplyVoicePreset,
  GetWorkspaceLLMConfig,
  GetWorkspaceLLMProviders,
  GetLiteLLMModels,
  GetLLMProviderModels,
  SynthesizeTTS,
  SynthesizeVoiceClone,
  GetTTSVoices,
  GetVoiceProfile,
} from '../../host/bindings'

/** The configuration travels as one object. */
export const UpdateWorkspaceLLMConfig: (
  token: string,
  workspaceId: string,
  config: Record<string, unknown>,
) => Promise<unknown> = updateLLMConfig
