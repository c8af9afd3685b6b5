/*
 * Builds multipart/form-data bodies and sends each as one request on the app's shared HTTP client.
 * A file enters in one of two ways. In fromDialog, pickFile shows the shell's open-file dialog and
 * readLimited reads the chosen file under the source's size limit. In fromContent, base64 content
 * is decoded into a FilePart the caller built. Both end in send, which draws a fresh boundary,
 * lays out the parts with formBody and quoteParam, writes the Target's log lines, and answers the
 * reply body for a status below 400; callers may then unwrap it with takeOffEnvelope.
 */
#include "chat/upload.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/http.h"
#include "core/json.h"
#include "core/text.h"

namespace zv::upload {

// The log lines are built from method and path before those are moved into the fields; moving
// first would leave the lines built from moved-from strings. For ("PUT", "/users/me/avatar")
// requestLog is "→ PUT /users/me/avatar", and send later appends " (3 bytes)" for a 3-byte file.
Target Target::standard(std::string method, std::string path, std::string failureLog) {
  Target t;
  t.requestLog = "→ " + method + " " + path;
  t.replyLog = "← " + method + " " + path;
  t.failureLog = std::move(failureLog);
  t.method = std::move(method);
  t.path = std::move(path);
  return t;
}

FileFilter imagesFilter() { return FileFilter{"Images", "*.jpg;*.jpeg;*.png;*.gif;*.webp"}; }

// getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop asks for
// the remainder until all 30 bytes are filled; EINTR retries, any other error aborts.
std::string newBoundary() {
  unsigned char bytes[30];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // getrandom cannot fail for so few bytes once the pool is ready; never fall back to a guessable boundary.
      std::abort();
    }
    got += size_t(n);
  }
  return text::hexLower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// Each character is copied or escaped on its own: a"b.txt becomes "a\"b.txt", and the CR LF in
// a\r\nb.wav becomes a%0D%0Ab.wav inside the quotes.
std::string quoteParam(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

std::string formBody(std::string_view boundary, const std::vector<FormField>& fields, const FilePart& file,
                     FilePlace place) {
  std::string body;
  // Only an estimate of the final size (file data, each field, fixed room for headers, one
  // boundary per part plus the closing one); appending past it still works.
  size_t size = file.data.size() + 256;
  for (const auto& f : fields) size += f.name.size() + f.value.size() + 128;
  body.reserve(size + boundary.size() * (fields.size() + 2));
  // Only the first delimiter starts without CRLF. Every later one begins with CRLF, which also
  // ends the previous part's content, so content is appended with no line break of its own. With
  // boundary BND and field workspace_id=w1 first, the body starts "--BND\r\n...\r\n\r\nw1" and the
  // next part opens with "\r\n--BND\r\n".
  auto startPart = [&] {
    body += body.empty() ? "--" : "\r\n--";
    body += boundary;
    body += "\r\n";
  };
  auto filePart = [&] {
    startPart();
    body += "Content-Disposition: form-data; name=" + quoteParam(file.field) +
            "; filename=" + quoteParam(file.fileName) + "\r\n";
    body += "Content-Type: " + file.contentType + "\r\n\r\n";
    body += file.data;
  };
  // With no plain fields both placements give the same body, since the file part is then the only
  // part.
  if (place == FilePlace::First) filePart();
  for (const auto& f : fields) {
    startPart();
    body += "Content-Disposition: form-data; name=" + quoteParam(f.name) + "\r\n\r\n";
    body += f.value;
  }
  if (place == FilePlace::AfterFields) filePart();
  body += "\r\n--";
  body += boundary;
  body += "--\r\n";
  return body;
}

namespace {

std::string sysError(std::string_view op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

// Reads the file unless it is larger than the limit; the size is checked before the content is read
// and again after, in case the file grew meanwhile.
Result<std::string> readLimited(const std::string& path, const DialogSource& source) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failWrap("failed to read file", Error(sysError("open", path, errno)));
  struct stat st {};
  // The early check runs only when fstat succeeds on a regular file. A size equal to the limit
  // passes, and one byte more is refused before anything is read. Otherwise the check inside the
  // loop is the only guard.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > source.sizeLimit) {
    ::close(fd);
    return fail(source.sizeMessage);
  }
  std::string out;
  if (S_ISREG(st.st_mode)) out.reserve(size_t(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
      int e = errno;
      ::close(fd);
      return failWrap("failed to read file", Error(sysError("read", path, e)));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
    // Checking after every chunk stops a file that grew past the limit after at most one further
    // 64 KiB read.
    if (int64_t(out.size()) > source.sizeLimit) {
      ::close(fd);
      return fail(source.sizeMessage);
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

// Three outcomes. It answers an error when there is no shell or the dialog fails, and nullopt when
// the dialog gives no path or an empty one. Otherwise it answers a part whose fileName is only the
// path's last component and whose contentType keeps the FilePart default.
Result<std::optional<FilePart>> pickFile(App& app, const DialogSource& source, std::string field) {
  if (!app.shellApp) return failWrap("file dialog error", Error("no window shell"));
  DialogOptions opts;
  opts.title = source.title;
  opts.filters = source.filters;
  auto chosen = app.shellApp->openFileDialog(opts);
  if (!chosen) return failWrap("file dialog error", chosen.error());
  if (!*chosen || (*chosen)->empty()) return std::optional<FilePart>{};
  const std::string& path = **chosen;
  auto data = readLimited(path, source);
  // readLimited's errors are already wrapped, so they pass on unchanged.
  if (!data) return std::unexpected(data.error());
  FilePart part;
  part.field = std::move(field);
  part.fileName = std::filesystem::path(path).filename().string();
  part.data = std::move(*data);
  return std::optional<FilePart>(std::move(part));
}

Result<std::string> decodeContent(std::string_view base64, std::string_view messagePrefix) {
  auto bytes = text::base64Decode(base64);
  if (!bytes) return failWrap(messagePrefix, bytes.error());
  return bytes;
}

Result<std::string> send(App& app, std::string_view token, const Target& target, const std::vector<FormField>& fields,
                         const FilePart& file, FilePlace place) {
  const std::string boundary = newBoundary();
  http::Request req;
  req.method = target.method;
  req.url = app.apiBase() + text::escapeRequestTarget(target.path);
  // The URL is checked before any log line, so an unusable base such as an empty one fails with
  // only the caller's start line logged.
  if (auto url = http::parseUrl(req.url); !url) return std::unexpected(url.error());
  req.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary},
                 {"Authorization", "Bearer " + std::string(token)}};
  req.body = formBody(boundary, fields, file, place);

  // The byte count is the file data's size, not the whole form's.
  if (!target.requestLog.empty())
    app.log("HTTP", target.requestLog + " (" + std::to_string(file.data.size()) + " bytes)");
  // The reply is collected here so that a failure while reading it (no log line) can be told apart
  // from a failure to reach the server (the binding's line). A followed redirect's own body is dropped.
  std::string replyBody;
  bool gotReply = false;
  // Each header block clears the collected body. gotReply becomes true only for a final reply: a
  // 3xx redirect status that carries a Location header leaves it false.
  req.onHeaders = [&](int status, const http::Headers& h) {
    replyBody.clear();
    bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    gotReply = !(redirect && http::findHeader(h, "Location"));
  };
  req.onData = [&](std::string_view chunk) {
    replyBody.append(chunk);
    return true;
  };

  auto started = std::chrono::steady_clock::now();
  auto resp = app.client.send(req);
  // The failure line is written only while no final headers have arrived; a reply that breaks off
  // after its headers fails with neither this line nor the reply line.
  if (!resp) {
    if (!gotReply && !target.failureLog.empty()) app.log("ERROR", target.failureLog + ": " + resp.error().text());
    return std::unexpected(resp.error());
  }
  auto elapsed = std::chrono::steady_clock::now() - started;
  if (!target.replyLog.empty())
    app.log("HTTP", target.replyLog + " [" + std::to_string(resp->status) + "] " + text::formatDuration(elapsed));
  // No refresh or retry: any status from 400 up becomes "<statusError> <status>: <body>", e.g.
  // "upload failed with status 413: too large".
  if (resp->status >= 400) return fail(target.statusError + " " + std::to_string(resp->status) + ": " + replyBody);
  return replyBody;
}

std::string takeOffEnvelope(std::string body) {
  auto success = json::memberSpan(body, "success");
  // Unwraps only when success is the bare literal true and data is present and not null, answering
  // data's raw text. A quoted "true", false, null data, a body without success and an empty body
  // all come back unchanged.
  if (!success || !*success || text::trim(**success) != "true") return body;
  auto data = json::memberSpan(body, "data");
  if (!data || !*data || text::trim(**data) == "null") return body;
  return std::string(**data);
}

Result<std::optional<std::string>> fromDialog(App& app, std::string_view token, std::string startLog,
                                              const DialogSource& source, std::string field, const Target& target) {
  app.log("API", std::move(startLog));
  auto file = pickFile(app, source, std::move(field));
  if (!file) return std::unexpected(file.error());
  // A cancelled dialog answers nullopt without sending anything.
  if (!*file) return std::optional<std::string>{};
  auto body = send(app, token, target, {}, **file);
  if (!body) return std::unexpected(body.error());
  return std::optional<std::string>(std::move(*body));
}

Result<std::string> fromContent(App& app, std::string_view token, std::string startLog, std::string_view base64,
                                std::string_view decodeMessage, const std::vector<FormField>& fields, FilePart file,
                                const Target& target) {
  app.log("API", std::move(startLog));
  auto data = decodeContent(base64, decodeMessage);
  if (!data) return std::unexpected(data.error());
  // file is taken by value so its data can be filled here; send then puts the plain fields before
  // the file part.
  file.data = std::move(*data);
  return send(app, token, target, fields, file);
}

}  // namespace zv::upload
