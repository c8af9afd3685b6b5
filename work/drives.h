#pragma once
// Drives: named file stores of a workspace, their files, and agents' access to them. Uploads go as
// multipart forms of their own; a file from disk is streamed, so memory stays flat at any size.
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "host/app.h"

namespace zv {

class Bindings;

Result<json::Raw> CreateDrive(App& app, std::string accessToken, std::string workspaceID, std::string name,
                              std::string description);
Result<json::Raw> GetDrives(App& app, std::string accessToken, std::string workspaceID);
Result<json::Raw> GetDrive(App& app, std::string accessToken, std::string workspaceID, std::string driveID);
Result<void> DeleteDrive(App& app, std::string accessToken, std::string workspaceID, std::string driveID);
Result<json::Raw> GetDriveFiles(App& app, std::string accessToken, std::string workspaceID, std::string driveID);
// fileData: the content in standard base64. The result is the whole reply body, envelope and all.
Result<json::Raw> UploadDriveFile(App& app, std::string accessToken, std::string workspaceID, std::string driveID,
                                  std::string fileName, std::string fileData);
// Only a file the user dropped on the window or picked in an open-file dialog during this run is read;
// any other path is refused before anything is opened.
Result<json::Raw> UploadDriveFileFromDisk(App& app, std::string accessToken, std::string workspaceID,
                                          std::string driveID, std::string filePath);
Result<void> DeleteDriveFile(App& app, std::string accessToken, std::string workspaceID, std::string driveID,
                             std::string fileID);
Result<json::Raw> GrantDriveAccess(App& app, std::string accessToken, std::string workspaceID, std::string driveID,
                                   std::string botAppID, std::string permission);
Result<void> RevokeDriveAccess(App& app, std::string accessToken, std::string workspaceID, std::string driveID,
                               std::string botAppID);

void registerDriveBindings(Bindings& b);

}  // namespace zv
