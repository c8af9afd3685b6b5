// Drives: nine bindings of one authenticated request each, and the two uploads, which send a multipart
// form of their own (no refresh-and-retry on 401).
#include "work/drives.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "api/request.h"
#include "chat/common.h"
#include "chat/files.h"
#include "chat/results.h"
#include "chat/upload.h"
#include "core/http.h"
#include "core/text.h"
#include "host/bindings.h"
#include "shell/user_paths.h"

namespace zv {

namespace {

// libcurl's answer from a read callback that abandons the transfer.
constexpr size_t kAbortUpload = 0x10000000;

// Drive paths end in a slash. Workspace w1 gives /workspaces/w1/drives/ and drive d1 gives
// /workspaces/w1/drives/d1/, so sub-paths such as files/ are appended without a separator.
std::string drives(std::string_view workspaceID) {
  return "/workspaces/" + text::pathSegment(workspaceID) + "/drives/";
}
std::string drive(std::string_view workspaceID, std::string_view driveID) {
  return drives(workspaceID) + text::pathSegment(driveID) + "/";
}

// One request through the request layer with the binding's three log lines; an empty success line
// logs nothing on success.
Result<std::string> logged(App& app, std::string_view method, const std::string& path, const api::Body& body,
                           std::string_view token, std::string before, std::string_view failure, std::string success) {
  // The before line is logged ahead of the request, so it appears even when the request fails.
  app.log("API", std::move(before));
  auto data = api::request(app, method, path, body, token);
  // On failure the failure text and the error go to chat::logFailure, and the success line is
  // skipped.
  if (!data) return chat::logFailure(app, failure, data.error());
  if (!success.empty()) app.log("API", std::move(success));
  return data;
}

Result<json::Raw> loggedRaw(App& app, std::string_view method, const std::string& path, const api::Body& body,
                            std::string_view token, std::string before, std::string_view failure,
                            std::string success = {}) {
  auto data = logged(app, method, path, body, token, std::move(before), failure, std::move(success));
  if (!data) return std::unexpected(data.error());
  return chat::rawResult(*data);
}

// The path escapes both identifiers, but the request log shows them as given. For drive "d 1" the
// log reads .../drives/d 1/files/ while the request goes to .../drives/d%201/files/.
upload::Target uploadTarget(const std::string& workspaceID, const std::string& driveID) {
  upload::Target t;
  t.method = "POST";
  t.path = drive(workspaceID, driveID) + "files/";
  t.requestLog = "-> POST /workspaces/" + workspaceID + "/drives/" + driveID + "/files/";
  t.failureLog = "Drive file upload failed";
  // statusError begins the error for a reply of status 400 or more; sendStreamed adds the status
  // and the reply body after it.
  t.statusError = "drive file upload failed with status";
  return t;
}

// For example, opening a missing /tmp/a gives "open /tmp/a: " followed by strerror's text for
// ENOENT.
std::string sysError(std::string_view op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

Result<void> fromDisk(std::string message) {
  return failWrap("failed to read file from disk", Error(std::move(message)));
}

// An open file from disk, closed on every path.
struct OpenFile {
  // A value of -1 marks no open file, so the destructor closes only a descriptor that open
  // returned.
  int fd = -1;
  int64_t size = 0;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens a regular file without blocking on a pipe or device that only looks like one.
Result<void> openRegular(const std::string& path, OpenFile& f) {
  // O_NONBLOCK keeps open from waiting on a FIFO that has no writer, and the type checks below
  // then reject the FIFO.
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (f.fd < 0) return fromDisk(sysError("open", path, errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return fromDisk(sysError("stat", path, errno));
  // A directory gets the system's EISDIR text; any other non-regular file gets a text of its own.
  if (S_ISDIR(st.st_mode)) return fromDisk(sysError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return fromDisk("read " + path + ": not a regular file");
  ::fcntl(f.fd, F_SETFL, ::fcntl(f.fd, F_GETFL) & ~O_NONBLOCK);
  // Non-blocking mode is cleared just above so that the upload's reads wait for data as usual. The
  // size is taken once, here, and becomes part of the declared body length.
  f.size = st.st_size;
  return {};
}

// The form streamed from the file: its head, the file's bytes as they are read, its tail. The file
// must keep the size it had when it was opened.
Result<std::string> sendStreamed(App& app, std::string_view token, const upload::Target& target,
                                 const upload::FilePart& part, const std::string& path, OpenFile& file) {
  const std::string boundary = upload::newBoundary();
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  // The head is the whole form built without file bytes, shortened by the length of the closing
  // delimiter. The file's bytes then go between head and tail.
  std::string head = upload::formBody(boundary, {}, part);
  head.resize(head.size() - tail.size());

  http::Request req;
  req.method = target.method;
  // The path is escaped for the request target, and the full URL is checked before any byte of the
  // file is read.
  req.url = app.apiBase() + text::escapeRequestTarget(target.path);
  if (auto url = http::parseUrl(req.url); !url) return std::unexpected(url.error());
  req.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary},
                 {"Authorization", "Bearer " + std::string(token)}};
  // The length is declared up front. With a 200-byte head, a 50-byte tail and a 1000-byte file it
  // is 1250, and the callback must produce exactly that many bytes.
  req.bodyLength = int64_t(head.size() + tail.size()) + file.size;

  size_t headSent = 0, tailSent = 0;
  int64_t fileLeft = file.size;
  std::optional<std::string> readError;
  // Each call fills at most cap bytes, from one stage only: head, then file, then tail. With a
  // 200-byte head and a cap of 16384, the first call returns just the 200 head bytes and the next
  // starts on the file.
  req.bodySource = [&](char* buf, size_t cap) -> size_t {
    if (headSent < head.size()) {
      size_t n = std::min(cap, head.size() - headSent);
      std::memcpy(buf, head.data() + headSent, n);
      headSent += n;
      return n;
    }
    if (fileLeft > 0) {
      // fileLeft caps each read, so a file that has grown since it was opened sends only its first
      // size bytes.
      size_t want = size_t(std::min<int64_t>(int64_t(cap), fileLeft));
      for (;;) {
        ssize_t n = ::read(file.fd, buf, want);
        // An interrupted read is tried again. Any other error, or end of file before size bytes,
        // is kept in readError and aborts the transfer.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) readError = sysError("read", path, errno);
        else if (n == 0) readError = "read " + path + ": the file shrank while it was uploaded";
        if (readError) return kAbortUpload;
        fileLeft -= n;
        return size_t(n);
      }
    }
    // Once the tail has been sent, n is zero, which tells the transfer that the body has ended.
    size_t n = std::min(cap, tail.size() - tailSent);
    std::memcpy(buf, tail.data() + tailSent, n);
    tailSent += n;
    return n;
  };

  app.log("HTTP", target.requestLog + " (" + std::to_string(file.size) + " bytes)");
  std::string replyBody;
  bool gotReply = false;
  // Each header block restarts the body, so replyBody holds only the data after the last headers;
  // gotReply records that a reply began.
  req.onHeaders = [&](int, const http::Headers&) {
    replyBody.clear();
    gotReply = true;
  };
  req.onData = [&](std::string_view chunk) {
    replyBody.append(chunk);
    return true;
  };
  auto resp = app.client.send(req);
  // A read failure is checked first, so the caller sees the disk error rather than the transport's
  // error for the aborted transfer.
  if (readError) return failWrap("failed to read file from disk", Error(*readError));
  if (!resp) {
    // Only a failure before any reply headers is given the failure log line.
    if (!gotReply) app.log("ERROR", target.failureLog + ": " + resp.error().text());
    return std::unexpected(resp.error());
  }
  // A status of 400 or more becomes an error carrying the status and the reply body, with no log
  // line here.
  if (resp->status >= 400) return fail(target.statusError + " " + std::to_string(resp->status) + ": " + replyBody);
  return replyBody;
}

Result<json::Raw> uploaded(App& app, const Result<std::string>& body, const std::string& fileName,
                           const std::string& driveID) {
  if (!body) return std::unexpected(body.error());
  app.log("API", "File '" + fileName + "' uploaded to drive " + driveID);
  return chat::rawResult(*body);
}

}  // namespace

Result<json::Raw> CreateDrive(App& app, std::string accessToken, std::string workspaceID, std::string name,
                              std::string description) {
  // Writer::string writes each value as a JSON string, so a quote inside a name arrives escaped
  // inside the object.
  json::Writer w;
  w.raw("{\"name\":");
  w.string(name);
  w.raw(",\"description\":");
  w.string(description);
  w.raw("}");
  return loggedRaw(app, "POST", drives(workspaceID), std::move(w.out), accessToken,
                   "Creating drive '" + name + "' in workspace " + workspaceID, "Failed to create drive",
                   "Drive '" + name + "' created successfully");
}

Result<json::Raw> GetDrives(App& app, std::string accessToken, std::string workspaceID) {
  // GetDrives and GetDrive pass no success line, so only the request and any failure are logged.
  return loggedRaw(app, "GET", drives(workspaceID), std::nullopt, accessToken,
                   "Fetching drives for workspace " + workspaceID, "Failed to fetch drives");
}

Result<json::Raw> GetDrive(App& app, std::string accessToken, std::string workspaceID, std::string driveID) {
  return loggedRaw(app, "GET", drive(workspaceID, driveID), std::nullopt, accessToken,
                   "Fetching drive " + driveID + " in workspace " + workspaceID, "Failed to fetch drive");
}

Result<void> DeleteDrive(App& app, std::string accessToken, std::string workspaceID, std::string driveID) {
  auto data = logged(app, "DELETE", drive(workspaceID, driveID), std::nullopt, accessToken,
                     "Deleting drive " + driveID + " in workspace " + workspaceID, "Failed to delete drive",
                     "Drive " + driveID + " deleted successfully");
  // The reply data of a delete is dropped once the request has succeeded.
  if (!data) return std::unexpected(data.error());
  return {};
}

Result<json::Raw> GetDriveFiles(App& app, std::string accessToken, std::string workspaceID, std::string driveID) {
  return loggedRaw(app, "GET", drive(workspaceID, driveID) + "files/", std::nullopt, accessToken,
                   "Fetching files for drive " + driveID + " in workspace " + workspaceID,
                   "Failed to fetch drive files");
}

Result<json::Raw> UploadDriveFile(App& app, std::string accessToken, std::string workspaceID, std::string driveID,
                                  std::string fileName, std::string fileData) {
  upload::FilePart part;
  part.field = "file";
  part.fileName = fileName;
  part.contentType = files::uploadContentType(fileName);
  auto body =
      upload::fromContent(app, accessToken, "Uploading file '" + fileName + "' to drive " + driveID, fileData,
                          "failed to decode base64 file data", {}, std::move(part), uploadTarget(workspaceID, driveID));
  return uploaded(app, body, fileName, driveID);
}

Result<json::Raw> UploadDriveFileFromDisk(App& app, std::string accessToken, std::string workspaceID,
                                          std::string driveID, std::string filePath) {
  // Only the last path element is sent and logged: /home/u/notes.txt gives notes.txt.
  std::string name = std::filesystem::path(filePath).filename().string();
  app.log("API", "Uploading file from disk '" + name + "' to drive " + driveID);
  // The upload is refused unless userpaths::granted approves the path, and this check comes before
  // the file is opened. The first log line is written either way.
  if (!userpaths::granted(filePath))
    return std::unexpected(
        fromDisk(filePath + ": not a file dropped on the window or picked in a file dialog").error());
  OpenFile file;
  // If opening fails, the OpenFile destructor still closes any descriptor that was opened.
  if (auto opened = openRegular(filePath, file); !opened) return std::unexpected(opened.error());

  app.log("API", "Uploading file '" + name + "' to drive " + driveID);
  upload::FilePart part;
  part.field = "file";
  part.fileName = name;
  part.contentType = files::uploadContentType(name);
  // The file is streamed from the open descriptor rather than read into memory first. file is a
  // local here, so it outlives the send.
  auto body = sendStreamed(app, accessToken, uploadTarget(workspaceID, driveID), part, filePath, file);
  return uploaded(app, body, name, driveID);
}

Result<void> DeleteDriveFile(App& app, std::string accessToken, std::string workspaceID, std::string driveID,
                             std::string fileID) {
  // Like the other drive paths, a file's path ends in a slash: /workspaces/w1/drives/d1/files/f1/.
  auto data = logged(app, "DELETE", drive(workspaceID, driveID) + "files/" + text::pathSegment(fileID) + "/",
                     std::nullopt, accessToken, "Deleting file " + fileID + " from drive " + driveID,
                     "Failed to delete drive file", "File " + fileID + " deleted from drive " + driveID);
  if (!data) return std::unexpected(data.error());
  return {};
}

Result<json::Raw> GrantDriveAccess(App& app, std::string accessToken, std::string workspaceID, std::string driveID,
                                   std::string botAppID, std::string permission) {
  json::Writer w;
  w.raw("{\"bot_app_id\":");
  w.string(botAppID);
  w.raw(",\"permission\":");
  w.string(permission);
  w.raw("}");
  return loggedRaw(app, "POST", drive(workspaceID, driveID) + "agents/", std::move(w.out), accessToken,
                   "Granting " + permission + " access to drive " + driveID + " for bot " + botAppID,
                   "Failed to grant drive access", "Drive access granted for bot " + botAppID);
}

Result<void> RevokeDriveAccess(App& app, std::string accessToken, std::string workspaceID, std::string driveID,
                               std::string botAppID) {
  // The bot's ID is escaped as one path segment, while the log lines show it as given.
  auto data = logged(app, "DELETE", drive(workspaceID, driveID) + "agents/" + text::pathSegment(botAppID) + "/",
                     std::nullopt, accessToken, "Revoking drive " + driveID + " access for bot " + botAppID,
                     "Failed to revoke drive access", "Drive access revoked for bot " + botAppID);
  if (!data) return std::unexpected(data.error());
  return {};
}

void registerDriveBindings(Bindings& b) {
  b.add("CreateDrive", &CreateDrive);
  b.add("GetDrives", &GetDrives);
  b.add("GetDrive", &GetDrive);
  b.add("DeleteDrive", &DeleteDrive);
  b.add("GetDriveFiles", &GetDriveFiles);
  b.add("UploadDriveFile", &UploadDriveFile);
  b.add("UploadDriveFileFromDisk", &UploadDriveFileFromDisk);
  b.add("DeleteDriveFile", &DeleteDriveFile);
  b.add("GrantDriveAccess", &GrantDriveAccess);
  b.add("RevokeDriveAccess", &RevokeDriveAccess);
}

}  // namespace zv
