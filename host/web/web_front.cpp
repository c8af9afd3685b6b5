/*
 * Serves the web front. The returned handler sends "/web-proxy" and "/api/" requests to their
 * proxies, "/models/" requests to a models directory found on disk, and everything else to the UI
 * assets built into the program. Disk paths are cleaned lexically, resolved with canonical and
 * checked to stay under the root before any file is opened. A directory gets a redirect, its
 * index.html or a generated listing. Single byte ranges are honoured for disk files and embedded
 * assets alike, and disk files are streamed later with pread through a descriptor the stream
 * callback keeps open.
 */
#include "host/web/web_front.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <memory>

#include "core/fs.h"
#include "core/text.h"
#include "host/app.h"
#include "host/web/assets.h"
#include "host/web/content_types.h"

namespace zv {
namespace web {

namespace stdfs = std::filesystem;

// Replaces any body, asset or stream already set with a plain-text message plus newline; other
// headers stay as they were.
void respondText(WebResponse& out, int status, std::string_view message) {
  out.status = status;
  // Headers of a reply that never comes (length, encoding) must not describe this text.
  std::erase_if(out.headers, [](const auto& kv) {
    auto k = text::toLower(kv.first);
    return k == "content-length" || k == "content-encoding";
  });
  http::setHeader(out.headers, "Content-Type", "text/plain; charset=utf-8");
  http::setHeader(out.headers, "X-Content-Type-Options", "nosniff");
  out.body = std::string(message) + "\n";
  out.staticBody = {};
  out.stream = nullptr;
}

// Percent-encodes, in upper-case hex, every byte outside letters, digits and the listed
// punctuation: a space becomes "%20" and the UTF-8 bytes of "é" become "%C3%A9". Because '/' is
// kept, whole relative paths can be passed.
std::string escapePath(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+,/:;=@").find(char(c)) != std::string_view::npos;
    if (keep) {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Maps page routes to the UI entry. A path whose last element has no dot, such as "/settings/" or
// "/a/b", becomes "/". Paths like "/app.js" and "/" itself are kept.
std::string pageFallback(std::string_view path) {
  if (path == "/" || path == "/index.html") return std::string(path);
  std::string_view p = path;
  while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
  auto sep = p.find_last_of("/\\");
  std::string_view last = sep == std::string_view::npos ? p : p.substr(sep + 1);
  return last.find('.') == std::string_view::npos ? "/" : std::string(path);
}

namespace {

// A rooted, lexically clean path: no empty, "." or ".." elements, never above "/".
std::string cleanRooted(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  // Running up to size() inclusive also takes the last element: "/a/./b/../c//" yields "/a/c", and
  // "../x" yields "/x" because ".." at the top is dropped.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

enum class RangeKind { Whole, Partial, Unsatisfiable };
struct ByteRange {
  uint64_t start = 0, length = 0;
};

// One "bytes=" range; several ranges or a malformed header serve the whole file.
RangeKind parseRange(const http::Headers& headers, uint64_t size, ByteRange& r) {
  auto h = http::findHeader(headers, "Range");
  if (!h) return RangeKind::Whole;
  std::string_view v = text::trim(*h);
  if (!v.starts_with("bytes=")) return RangeKind::Whole;
  v.remove_prefix(6);
  // Any comma means several ranges, which are not served piecewise.
  if (v.find(',') != std::string_view::npos) return RangeKind::Whole;
  auto dash = v.find('-');
  if (dash == std::string_view::npos) return RangeKind::Whole;
  auto num = [](std::string_view s, uint64_t& n) {
    s = text::trim(s);
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    return !s.empty() && ec == std::errc() && p == s.data() + s.size();
  };
  std::string_view a = text::trim(v.substr(0, dash)), b = text::trim(v.substr(dash + 1));
  uint64_t first = 0, last = 0;
  if (a.empty()) {  // suffix: the last N bytes
    if (!num(b, last)) return RangeKind::Whole;
    if (last == 0) return RangeKind::Unsatisfiable;
    // With size 100, "bytes=-30" gives start 70 and length 30, while "-500" is clipped to the
    // whole file.
    r.length = std::min(last, size);
    r.start = size - r.length;
    return RangeKind::Partial;
  }
  if (!num(a, first)) return RangeKind::Whole;
  // A start at or past the end is refused, e.g. "bytes=100-" on a 100-byte file.
  if (first >= size) return RangeKind::Unsatisfiable;
  if (b.empty()) {
    last = size - 1;
  } else {
    // An end before the start, as in "20-10", is ignored rather than refused.
    if (!num(b, last) || last < first) return RangeKind::Whole;
    // An end past the file is clipped: "50-200" on 100 bytes serves 50..99, length 50.
    last = std::min(last, size - 1);
  }
  r.start = first;
  r.length = last - first + 1;
  return RangeKind::Partial;
}

// Sets the status and range headers; returns the part of the file to send, or none for 416.
std::optional<ByteRange> applyRange(WebResponse& out, const WebRequest& req, uint64_t size) {
  out.headers.emplace_back("Accept-Ranges", "bytes");
  ByteRange r{0, size};
  switch (parseRange(req.headers, size, r)) {
    case RangeKind::Whole: return ByteRange{0, size};
    case RangeKind::Unsatisfiable:
      out.status = 416;
      // The 416 reply names the full size.
      out.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      return std::nullopt;
    case RangeKind::Partial:
      out.status = 206;
      // Content-Range's end is inclusive, hence start + length - 1.
      out.headers.emplace_back("Content-Range", "bytes " + std::to_string(r.start) + "-" +
                                                    std::to_string(r.start + r.length - 1) + "/" +
                                                    std::to_string(size));
      return r;
  }
  return ByteRange{0, size};
}

// Owns a descriptor and closes it when destroyed; copying is disabled, so it is shared only
// through a pointer.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

void notFound(WebResponse& out) { respondText(out, 404, "404 page not found"); }

void listDirectory(WebResponse& out, const stdfs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // Errors opening the directory land in ec rather than throwing; an entry whose type can't be
  // read is listed without a slash.
  for (const auto& e : stdfs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    std::error_code ec2;
    if (e.is_directory(ec2)) name += '/';
    names.push_back(std::move(name));
  }
  if (ec) {
    respondText(out, 500, "Error reading directory");
    return;
  }
  std::sort(names.begin(), names.end());
  std::string html = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& n : names) {
    std::string href = escapePath(n);
    if (n.find(':') != std::string::npos) href = "./" + href;  // not to be read as a scheme
    // The link is percent-encoded and then HTML-escaped, and the visible name is HTML-escaped.
    html += "<a href=\"" + text::htmlEscape(href) + "\">" + text::htmlEscape(n) + "</a>\n";
  }
  html += "</pre>\n";
  out.status = 200;
  out.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  out.body = std::move(html);
}

void serveFile(WebResponse& out, const WebRequest& req, const stdfs::path& file) {
  // O_NONBLOCK: a FIFO planted in the directory must not hang the request.
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  // O_NOFOLLOW also makes a final symbolic link fail here, giving 404.
  if (fd < 0) return notFound(out);
  // The shared holder closes fd on each early return below; once captured by the stream, it keeps
  // fd open until streaming ends.
  auto holder = std::make_shared<Fd>(fd);
  struct stat st {};
  // Anything but a regular file, such as a FIFO, device or directory, gets 404.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return notFound(out);
  uint64_t size = uint64_t(st.st_size);
  out.status = 200;
  out.headers.emplace_back("Content-Type", std::string(contentTypeFor(file.filename().string())));
  auto range = applyRange(out, req, size);
  // A 416 gets no body and no stream, only the range headers.
  if (!range) {
    out.body.clear();
    return;
  }
  out.headers.emplace_back("Content-Length", std::to_string(range->length));
  out.stream = [holder, r = *range](BodySink& sink) {
    std::vector<char> buf(256 * 1024);
    uint64_t off = r.start, left = r.length;
    while (left > 0) {
      // Reads at an explicit offset in chunks of at most 256 KiB, so no file position is shared.
      ssize_t n = ::pread(holder->fd, buf.data(), size_t(std::min<uint64_t>(left, buf.size())), off_t(off));
      if (n <= 0) return;  // the file shrank or failed: the short body tells the page
      if (!sink.write(std::string_view(buf.data(), size_t(n)))) return;
      off += uint64_t(n);
      left -= uint64_t(n);
    }
  };
}

std::string homeForModels() {
  // A non-empty HOME wins; otherwise the password entry of the real user is used; empty when
  // neither is known.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (auto* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return {};
}

}  // namespace

void serveEmbedded(WebResponse& out, const WebRequest& req, std::string_view path) {
  std::string clean = cleanRooted(path);
  // The root maps to index.html; other paths drop their leading slash to match asset names.
  std::string_view rel = clean == "/" ? std::string_view("index.html") : std::string_view(clean).substr(1);
  const assets::File* f = assets::ui().find(rel);
  if (!f) {
    // A missing asset gets a bare 404 with an empty body, unlike disk files.
    out.status = 404;
    out.body.clear();
    return;
  }
  out.status = 200;
  out.headers.emplace_back("Content-Type", std::string(f->contentType));
  auto range = applyRange(out, req, f->bytes.size());
  // On 416 no staticBody is set. Otherwise a slice is taken: a 10-byte asset with "bytes=-4" gives
  // substr(6, 4).
  if (range) out.staticBody = f->bytes.substr(size_t(range->start), size_t(range->length));
}

// Tries candidates in a fixed order: two under home, two relative to the executable, then one
// under the working directory. Returns the first existing directory as an absolute, normalised
// path, or empty when none exists.
std::string findModelsDir(const ModelDirRoots& roots) {
  std::vector<stdfs::path> candidates;
  if (!roots.home.empty()) {
    candidates.push_back(roots.home / ".zv" / "models");
    candidates.push_back(roots.home / ".dalvo" / "models");
  }
  if (!roots.exeDir.empty()) {
    candidates.push_back(roots.exeDir / "models");
    candidates.push_back(roots.exeDir / ".." / ".." / "frontend" / "public" / "models");
  }
  candidates.push_back(roots.workDir / "frontend" / "public" / "models");
  for (const auto& c : candidates) {
    std::error_code ec;
    if (!stdfs::is_directory(c, ec)) continue;
    auto abs = stdfs::absolute(c, ec);
    if (ec) continue;
    return abs.lexically_normal().string();
  }
  return {};
}

std::string findModelsDir() {
  ModelDirRoots roots;
  roots.home = homeForModels();
  if (auto exe = fs::executablePath(); !exe.empty()) roots.exeDir = exe.parent_path();
  std::error_code ec;
  roots.workDir = stdfs::current_path(ec);
  // An unknown working directory falls back to ".".
  if (ec) roots.workDir = ".";
  return findModelsDir(roots);
}

void serveDirectory(WebResponse& out, const WebRequest& req, const stdfs::path& root, std::string_view rel) {
  if (rel.find('\0') != std::string_view::npos) return notFound(out);
  // Cleaning before joining keeps ".." from climbing above the root; canonical below resolves
  // links.
  std::string clean = cleanRooted(std::string("/") + std::string(rel));
  std::error_code ec;
  stdfs::path rootReal = stdfs::canonical(root, ec);
  if (ec) return notFound(out);
  stdfs::path target = rootReal / stdfs::path(clean).relative_path();
  // Symbolic links are followed only while they stay below the root.
  stdfs::path real = stdfs::canonical(target, ec);
  if (ec) return notFound(out);
  // Compares whole path elements, so "/srv/m2" does not count as inside "/srv/m".
  auto [rootEnd, realIt] = std::mismatch(rootReal.begin(), rootReal.end(), real.begin(), real.end());
  if (rootEnd != rootReal.end()) return notFound(out);

  if (stdfs::is_directory(real, ec)) {
    // A directory asked for without a trailing slash is redirected so relative links in its
    // listing resolve inside it: rel "a/docs" yields Location "docs/". An empty rel is the root
    // itself and is served.
    if (!rel.empty() && !rel.ends_with('/')) {
      std::string base = stdfs::path(clean).filename().string();
      out.status = 301;
      out.headers.emplace_back("Location", escapePath(base) + "/");
      return;
    }
    if (stdfs::is_regular_file(real / "index.html", ec)) {
      auto index = stdfs::canonical(real / "index.html", ec);
      // An index.html that resolves outside the root is skipped, and the listing is shown instead.
      if (!ec && std::mismatch(rootReal.begin(), rootReal.end(), index.begin(), index.end()).first == rootReal.end())
        return serveFile(out, req, index);
    }
    return listDirectory(out, real);
  }
  serveFile(out, req, real);
}

}  // namespace web

// The handler keeps app by reference, so app must outlive it.
WebHandler makeWebFront(App& app) {
  return [&app](WebRequest& req) {
    WebResponse out;
    if (req.path == "/web-proxy") {
      web::handleWebProxy(out, req);
      return out;
    }
    // Every other path except this embed page gets cross-origin isolation headers.
    if (req.path != "/video-embed.html") {
      out.headers.emplace_back("Cross-Origin-Opener-Policy", "same-origin");
      out.headers.emplace_back("Cross-Origin-Embedder-Policy", "credentialless");
    }
    if (req.path.starts_with("/api/")) {
      web::handleAPIProxy(out, req, app);
      return out;
    }
    if (req.path.starts_with("/models/")) {
      // Searched on every request: the model may be downloaded while the app runs.
      if (auto dir = web::findModelsDir(); !dir.empty()) {
        // Files from disk, not from the build: never run as a document of ours, never sniffed.
        out.headers.emplace_back("Content-Security-Policy", web::kForwardedReplyPolicy);
        out.headers.emplace_back("X-Content-Type-Options", "nosniff");
        // substr(8) drops "/models/", leaving the path relative to the directory.
        web::serveDirectory(out, req, dir, std::string_view(req.path).substr(8));
        return out;
      }
    }
    // Everything else, including "/models/" when no directory exists, comes from the embedded UI.
    web::serveEmbedded(out, req, web::pageFallback(req.path));
    return out;
  };
}

}  // namespace zv
