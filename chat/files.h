#pragma once
// Channel files and links: the paged lists, the upload of a message's file, a stored file's direct
// address and the download of a file to a place the user picks.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "host/app.h"
#include "shell/window_shell.h"

namespace zv {

class Bindings;

// fileType: "image", "video" or empty for every file.
Result<json::Value> GetChannelFiles(App& app, std::string accessToken, std::string channelID, std::string fileType,
                                    int64_t limit, int64_t offset);
Result<json::Value> GetChannelLinks(App& app, std::string accessToken, std::string channelID, int64_t limit,
                                    int64_t offset);
// fileData: the content in standard base64.
Result<json::Value> UploadFile(App& app, std::string accessToken, std::string workspaceID, std::string channelID,
                               std::string messageID, std::string fileName, std::string fileData);
Result<json::Raw> GetFilePresignedURL(App& app, std::string accessToken, std::string fileID);
// Saves the file where the user chooses in the save dialog; a cancelled dialog is a success.
Result<void> DownloadFileToDesktop(App& app, std::string accessToken, std::string fileID, std::string fileName);
void registerFileBindings(Bindings& b);

namespace files {
// The extension from the name's last dot, when no slash or backslash follows it; empty otherwise.
std::string_view extensionOf(std::string_view name);
// The media type an uploaded file is sent with.
std::string uploadContentType(std::string_view fileName);
// The save dialog's filters for a file of that name.
std::vector<FileFilter> saveFilters(std::string_view fileName);
// The name the save dialog suggests: the last path component only, never "." or "..", no control
// characters.
std::string suggestedName(std::string_view fileName);
}  // namespace files

}  // namespace zv
