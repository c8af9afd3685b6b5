#pragma once
// A workspace bot's picture and voice: uploads through the shared multipart upload, three requests on
// the request layer, and four requests the bindings build themselves (status 200 only, no renewal).
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "host/app.h"

namespace zv {

class Bindings;

Result<std::optional<json::Raw>> UploadWorkspaceBotAvatar(App& app, std::string accessToken, std::string workspaceID,
                                                          std::string botID);
Result<json::Raw> RandomWorkspaceBotAvatar(App& app, std::string accessToken, std::string workspaceID,
                                           std::string botID);
Result<json::Raw> GenerateWorkspaceBotAvatar(App& app, std::string accessToken, std::string workspaceID,
                                             std::string botID, std::string prompt);
Result<json::Raw> DeleteWorkspaceBotAvatar(App& app, std::string accessToken, std::string workspaceID,
                                           std::string botID);
Result<json::Raw> UploadWorkspaceBotVoice(App& app, std::string accessToken, std::string workspaceID, std::string botID,
                                          std::string fileBase64, std::string fileName, double duration,
                                          std::string language);
Result<json::Raw> DeleteWorkspaceBotVoice(App& app, std::string accessToken, std::string workspaceID,
                                          std::string botID);
Result<std::string> GetWorkspaceBotVoice(App& app, std::string accessToken, std::string workspaceID, std::string botID);
// The preview's audio as standard base64.
Result<std::string> PreviewWorkspaceBotVoice(App& app, std::string accessToken, std::string workspaceID,
                                             std::string botID, std::string text, std::string language);
Result<std::string> ListVoicePresets(App& app, std::string accessToken, std::string workspaceID);
Result<std::string> ApplyVoicePreset(App& app, std::string accessToken, std::string workspaceID, std::string botID,
                                     std::string presetID);
void registerBotMediaBindings(Bindings& b);

namespace bots {
// The voice clip part's media type: by the name's ending (case-sensitive), else sniffed from content.
std::string voiceClipContentType(std::string_view fileName, std::string_view content);
// The type the MIME Sniffing Standard's rules for an unknown type give the first 512 bytes.
std::string sniffContentType(std::string_view content);
}  // namespace bots

}  // namespace zv
