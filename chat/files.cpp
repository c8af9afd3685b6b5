// Channel files and links. The lists and the download build their own requests on the shared client,
// so an expired token is not renewed there: a 401 is one more reply.
#include "chat/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "api/request.h"
#include "chat/results.h"
#include "chat/upload.h"
#include "core/http.h"
#include "core/text.h"
#include "host/bindings.h"

namespace zv {

namespace files {

// Returns a view into name starting at the last dot, dot included: "archive.tar.gz" gives ".gz"
// and "trailing." gives ".". A name with no dot at all gives an empty result.
std::string_view extensionOf(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view ext = name.substr(dot);
  // A separator after the dot means the dot belonged to a folder name, as in "dir.d/readme", so
  // the file itself has no extension.
  if (ext.find_first_of("/\\") != std::string_view::npos) return {};
  return ext;
}

// Chooses the type by extension from a fixed table. It falls back to application/octet-stream when
// there is no extension or an unknown one.
std::string uploadContentType(std::string_view fileName) {
  // Voice recordings the UI makes are audio, whatever the table says about .webm.
  if (fileName.starts_with("recording-") && fileName.ends_with(".webm")) return "audio/webm";
  struct Row {
    std::string_view ext, type;
  };
  // Keys keep their leading dot and are lower case, to match what extensionOf returns. The search
  // is linear and the first matching row wins.
  static constexpr Row table[] = {
      {".avif", "image/avif"},
      {".bmp", "image/bmp"},
      {".gif", "image/gif"},
      {".heic", "image/heic"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".webp", "image/webp"},
      {".avi", "video/x-msvideo"},
      {".m4v", "video/x-m4v"},
      {".mkv", "video/x-matroska"},
      {".mov", "video/quicktime"},
      {".mp4", "video/mp4"},
      {".mpeg", "video/mpeg"},
      {".webm", "video/webm"},
      {".aac", "audio/aac"},
      {".flac", "audio/flac"},
      {".m4a", "audio/mp4"},
      {".mp3", "audio/mpeg"},
      {".oga", "audio/ogg"},
      {".ogg", "audio/ogg"},
      {".opus", "audio/ogg"},
      {".wav", "audio/wav"},
      {".csv", "text/csv; charset=utf-8"},
      {".doc", "application/msword"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".md", "text/markdown; charset=utf-8"},
      {".odt", "application/vnd.oasis.opendocument.text"},
      {".pdf", "application/pdf"},
      {".ppt", "application/vnd.ms-powerpoint"},
      {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {".rtf", "application/rtf"},
      {".txt", "text/plain; charset=utf-8"},
      {".xls", "application/vnd.ms-excel"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".css", "text/css; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".xml", "text/xml; charset=utf-8"},
      {".7z", "application/x-7z-compressed"},
      {".gz", "application/gzip"},
      {".tar", "application/x-tar"},
      {".zip", "application/zip"},
  };
  std::string_view ext = extensionOf(fileName);
  if (ext.empty()) return "application/octet-stream";
  // Matching also tries a lower-cased copy, so "photo.JPG" finds ".jpg" and is sent as image/jpeg.
  std::string lower = text::toLower(ext);
  for (const auto& r : table)
    if (r.ext == ext || r.ext == lower) return std::string(r.type);
  return "application/octet-stream";
}

// Returns two filters every time: one for the extension, then All Files. "report.pdf" gives "PDF
// Files" with "*.pdf", and a name without an extension gives All Files twice.
std::vector<FileFilter> saveFilters(std::string_view fileName) {
  std::vector<FileFilter> out;
  std::string_view ext = extensionOf(fileName);
  if (ext.empty()) {
    out.push_back({"All Files", "*.*"});
  } else {
    // Drops the dot and upper-cases ASCII letters only; other bytes stay as they are in the filter
    // name.
    std::string upper(ext.substr(1));
    for (char& c : upper)
      if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    out.push_back({upper + " Files", "*" + std::string(ext)});
  }
  out.push_back({"All Files", "*.*"});
  return out;
}

std::string suggestedName(std::string_view fileName) {
  // Keeps only what follows the last slash or backslash, so "../../.bashrc" becomes ".bashrc" and
  // "/etc/passwd" becomes "passwd".
  auto slash = fileName.find_last_of("/\\");
  if (slash != std::string_view::npos) fileName = fileName.substr(slash + 1);
  std::string out;
  // Bytes below 0x20 and DEL become underscores. Because c is unsigned, bytes from 0x80 up pass
  // unchanged.
  for (unsigned char c : fileName) out += (c < 0x20 || c == 0x7f) ? '_' : char(c);
  // "dir/" leaves nothing after the slash and falls back to "download", as do "." and "..".
  if (out.empty() || out == "." || out == "..") return "download";
  return out;
}

}  // namespace files

namespace {

// The whole reply body as one JSON object; text after the first value is ignored.
Result<json::Value> firstObject(std::string_view body) {
  json::Reader r(body);
  // Checks the kind before reading, so an array body fails with a type error naming "object". A
  // body that isn't JSON fails here too.
  if (auto k = r.peek(); k != json::Kind::Object) return json::detail::typeError("object", k);
  // Cuts out only the first complete value. Everything after it is never read, which is how
  // trailing text gets ignored.
  auto span = r.rawValue();
  if (!span) return std::unexpected(span.error());
  return json::parse(*span);
}

// GET on the shared client with the bearer token and nothing else of the request layer.
Result<json::Value> getObject(App& app, std::string_view token, std::string path) {
  http::Request req;
  req.url = app.apiBase() + path;
  // Only checks that the address parses; the parsed form is discarded and the request keeps the
  // string.
  if (auto url = http::parseUrl(req.url); !url) return std::unexpected(url.error());
  // The bearer header is the only one sent: no content type, no body, and no renewal of the token
  // on a 401.
  req.headers = {{"Authorization", "Bearer " + std::string(token)}};
  auto resp = app.client.send(req);
  // Only a transport failure stops here. Any status, 401 and 500 included, falls through, and its
  // body becomes the result if it is a JSON object.
  if (!resp) return std::unexpected(resp.error());
  return firstObject(resp->body);
}

// Formats the system error as "op path: reason", e.g. "open " plus the path, ": " and strerror's
// text.
std::string sysError(std::string_view op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

// The download's file: written under a temporary name beside the chosen path and renamed over it
// only when complete, so a failed download leaves no partial file and keeps an existing one.
class PendingFile {
 public:
  explicit PendingFile(std::string target) : target_(std::move(target)) {}
  // Any exit before a successful commit closes the descriptor and removes the temporary file.
  // Commit clears temp_ so the destructor leaves the renamed file alone.
  ~PendingFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!temp_.empty()) ::unlink(temp_.c_str());
  }
  // Copying would make two destructors close and unlink the same file.
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  Result<void> create() {
    struct stat st {};
    // An existing folder at the target is refused up front with EISDIR, so no temporary file is
    // made beside it.
    if (::stat(target_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return fail(sysError("open", target_, EISDIR));
    std::filesystem::path p(target_);
    // A bare name gets "." so the temporary file sits in the target's folder, which keeps the
    // later rename within one filesystem.
    std::string dir = p.parent_path().empty() ? "." : p.parent_path().string();
    // Tries up to 16 names, each with a new piece of upload::newBoundary(). Only a name clash
    // moves on to the next try.
    for (int attempt = 0; attempt < 16; ++attempt) {
      std::string temp = dir + "/." + p.filename().string() + "." + upload::newBoundary().substr(0, 12) + ".part";
      // 0666 before the umask, as a newly created file gets it.
      int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        fd_ = fd;
        temp_ = std::move(temp);
        return {};
      }
      // Any other failure, such as a missing folder, ends at once. It is reported against the
      // target path, not the temporary one.
      if (errno != EEXIST) return fail(sysError("open", target_, errno));
    }
    return fail(sysError("open", target_, EEXIST));
  }
  bool open() const { return fd_ >= 0; }

  // Loops because write may take only part of the chunk, and an interrupted call is simply
  // repeated. written_ counts the bytes that reached the file.
  Result<void> write(std::string_view chunk) {
    while (!chunk.empty()) {
      ssize_t n = ::write(fd_, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(sysError("write", target_, errno));
      }
      chunk.remove_prefix(size_t(n));
      written_ += int64_t(n);
    }
    return {};
  }

  // Requires a successful create(). Syncs, closes, then renames the finished file over the target,
  // replacing any file already there.
  Result<void> commit() {
    int fd = fd_;
    // The descriptor is given up first, so the destructor never closes it a second time whichever
    // step fails. temp_ stays set until the rename succeeds, so a failure still unlinks the
    // temporary file.
    fd_ = -1;
    // Syncs the content before the rename, so the target name never points at a file whose data is
    // not yet written out.
    if (::fsync(fd) != 0) {
      // Saves errno before close can overwrite it.
      int e = errno;
      ::close(fd);
      return fail(sysError("sync", target_, e));
    }
    if (::close(fd) != 0) return fail(sysError("close", target_, errno));
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return fail(sysError("rename", target_, errno));
    temp_.clear();
    return {};
  }
  int64_t written() const { return written_; }

 private:
  std::string target_;
  std::string temp_;
  int fd_ = -1;
  int64_t written_ = 0;
};

// An error reply's body only goes into a log line; more than this is dropped.
constexpr size_t kErrorBodyLimit = 64 * 1024;

}  // namespace

// Escapes the channel id as a single path segment and the type as a query value; limit and offset
// go out as decimal. For example, type "image" with offset 40 ends in "&offset=40&type=image".
Result<json::Value> GetChannelFiles(App& app, std::string accessToken, std::string channelID, std::string fileType,
                                    int64_t limit, int64_t offset) {
  std::string path = "/channels/" + text::pathSegment(channelID) + "/files?limit=" + std::to_string(limit) +
                     "&offset=" + std::to_string(offset);
  // An empty type sends no type parameter at all.
  if (!fileType.empty()) path += "&type=" + text::queryEscape(fileType);
  return getObject(app, accessToken, std::move(path));
}

Result<json::Value> GetChannelLinks(App& app, std::string accessToken, std::string channelID, int64_t limit,
                                    int64_t offset) {
  return getObject(app, accessToken,
                   "/channels/" + text::pathSegment(channelID) + "/links?limit=" + std::to_string(limit) +
                       "&offset=" + std::to_string(offset));
}

Result<json::Value> UploadFile(App& app, std::string accessToken, std::string workspaceID, std::string channelID,
                               std::string messageID, std::string fileName, std::string fileData) {
  // The three ids go out as form fields in this order, even when empty.
  std::vector<upload::FormField> fields = {
      {"workspace_id", workspaceID}, {"channel_id", channelID}, {"message_id", messageID}};
  upload::FilePart file{"file", fileName, files::uploadContentType(fileName), {}};
  // fromContent logs the start line, decodes the base64 data (prefixing failures with the given
  // message) and sends the form to POST /files/upload.
  auto body = upload::fromContent(app, accessToken, "Starting file upload: " + fileName, fileData,
                                  "failed to decode base64 file data", fields, std::move(file),
                                  upload::Target::standard("POST", "/files/upload", "File upload failed"));
  if (!body) return std::unexpected(body.error());
  // The whole reply body is the result, envelope included; it is not unwrapped.
  auto obj = firstObject(*body);
  if (!obj) return failWrap("failed to parse response", obj.error());
  return obj;
}

Result<json::Raw> GetFilePresignedURL(App& app, std::string accessToken, std::string fileID) {
  // Unlike the lists, this goes through api::get. The result is only the data member as raw JSON,
  // so a string address comes back quoted.
  auto data = api::get(app, "/files/" + text::pathSegment(fileID) + "/presigned-url", accessToken);
  if (!data) return std::unexpected(data.error());
  return chat::rawResult(*data);
}

Result<void> DownloadFileToDesktop(App& app, std::string accessToken, std::string fileID, std::string fileName) {
  app.log("API", "Starting download for file " + fileID + " (" + fileName + ")");
  DialogOptions opts;
  opts.filters = files::saveFilters(fileName);
  opts.defaultFilename = files::suggestedName(fileName);
  // Without a window shell, the dialog step fails just as a failing dialog would.
  auto chosen =
      app.shellApp ? app.shellApp->saveFileDialog(opts) : Result<std::optional<std::string>>(fail("no window shell"));
  if (!chosen) {
    app.log("ERROR", "Save file dialog error: " + chosen.error().text());
    return failWrap("file dialog error", chosen.error());
  }
  // No answer or an empty path counts as a cancellation: it is logged and returns success without
  // sending a request.
  if (!*chosen || (*chosen)->empty()) {
    app.log("API", "File download cancelled by user");
    return {};
  }
  const std::string path = **chosen;
  app.log("API", "User chose save path: " + path);

  http::Request req;
  req.url = app.apiBase() + "/files/" + text::pathSegment(fileID) + "/download";
  if (auto url = http::parseUrl(req.url); !url) {
    app.log("ERROR", "Failed to create download request: " + url.error().text());
    return failWrap("failed to create download request", url.error());
  }
  req.headers = {{"Authorization", "Bearer " + accessToken}};

  // Constructing it creates nothing. The temporary file is made only once 200 headers arrive, so
  // an error reply never leaves a file behind.
  PendingFile out(path);
  // Stays 0 until headers arrive, which tells a connection failure apart from a failure after the
  // status was known.
  int status = 0;
  std::string errorBody;
  std::optional<Error> createError, writeError;
  // Only status 200 counts; any other status, 204 included, skips the file and fails later.
  req.onHeaders = [&](int st, const http::Headers& h) {
    status = st;
    if (st != 200) return;
    app.log("API", "Download response: " + std::to_string(st) +
                       ", Content-Length: " + http::findHeader(h, "Content-Length").value_or(""));
    // A callback cannot return the error, so it is kept and acted on after send().
    if (auto made = out.create(); !made) createError = made.error();
  };
  req.onData = [&](std::string_view chunk) {
    if (status != 200) {
      // Caps the collected error body at kErrorBodyLimit. With 65,000 bytes collected, 65,536 −
      // 65,000 = 536 more fit; once full, substr(0, 0) adds nothing. The min keeps the subtraction
      // from wrapping.
      errorBody.append(chunk.substr(0, kErrorBodyLimit - std::min(kErrorBodyLimit, errorBody.size())));
      return true;
    }
    // Returns false to refuse the body once the file could not be created.
    if (createError) return false;
    if (auto w = out.write(chunk); !w) {
      writeError = w.error();
      return false;
    }
    return true;
  };

  auto resp = app.client.send(req);
  // With no status, the request never got headers, so this is the transport error. With a status,
  // the error came later and is judged below.
  if (!resp && status == 0) {
    app.log("ERROR", "Failed to download file: " + resp.error().text());
    return failWrap("failed to download file", resp.error());
  }
  if (status != 200) {
    // A failure while reading an error reply is of no interest: the status says it all.
    app.log("ERROR", "Download failed with status " + std::to_string(status) + " for " + fileName + ": " + errorBody);
    return fail("download failed with status " + std::to_string(status));
  }
  if (createError) {
    app.log("ERROR", "Failed to create output file " + path + ": " + createError->text());
    return failWrap("failed to create file", *createError);
  }
  // Checks in this order: a failed write, then a body cut short by the transport, then the commit
  // itself. Any of them leaves an existing target untouched, and the destructor removes the
  // temporary file.
  std::optional<Error> failure = writeError;
  if (!failure && !resp) failure = resp.error();
  if (!failure)
    if (auto done = out.commit(); !done) failure = done.error();
  if (failure) {
    app.log("ERROR", "Failed to write file " + path + ": " + failure->text());
    return failWrap("failed to write file", *failure);
  }
  app.log("API", "File saved to " + path + " (" + std::to_string(out.written()) + " bytes written)");
  return {};
}

// The tests call each function by this name, with its arguments as a JSON array in parameter
// order.
void registerFileBindings(Bindings& b) {
  b.add("GetChannelFiles", &GetChannelFiles);
  b.add("GetChannelLinks", &GetChannelLinks);
  b.add("UploadFile", &UploadFile);
  b.add("GetFilePresignedURL", &GetFilePresignedURL);
  b.add("DownloadFileToDesktop", &DownloadFileToDesktop);
}

}  // namespace zv
