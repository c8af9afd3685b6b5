#include "shell/browser/browser_shell.h"

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>

#include <httplib.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <thread>

#include "core/json.h"
#include "core/text.h"
#include "host/bindings.h"

namespace zv {

namespace {

constexpr std::string_view kCallPath = "/__zavik/call";
constexpr std::string_view kEventsPath = "/__zavik/events";
constexpr std::string_view kShellPrefix = "/__zavik/";
constexpr std::string_view kCookieName = "zavik_key";
constexpr std::string_view kKeyHeader = "X-Zavik-Key";

// Idle keep-alive connections hold a worker until this passes, and stopping waits for them.
constexpr time_t kKeepAliveSeconds = 2;
// Every open event stream holds one worker, so the pool is well above the stream limit.
constexpr size_t kWorkerThreads = 64;
// Request bodies up to this size are read in one go; larger ones stream through a bounded window.
constexpr size_t kSmallBody = size_t(256) << 10;
constexpr size_t kPumpWindow = size_t(256) << 10;
// What the front left unread is drained up to this much; beyond it the connection is closed.
constexpr size_t kDrainLimit = size_t(1) << 20;

// ---------------------------------------------------------------- key and address

Result<std::string> makeKey() {
  if (const char* env = std::getenv("ZAVIK_BROWSER_KEY"); env && *env) {
    std::string k = env;
    // The key travels in a URL and a cookie: unreserved characters only, so it needs no escaping.
    for (char c : k)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_' && c != '~')
        return fail("browser shell: ZAVIK_BROWSER_KEY may hold only letters, digits, '-', '.', '_' and '~'");
    return k;
  }
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return fail("browser shell: no randomness for the key");
  static constexpr char hex[] = "0123456789abcdef";
  std::string k;
  for (unsigned char b : raw) {
    k += hex[b >> 4];
    k += hex[b & 15];
  }
  OPENSSL_cleanse(raw, sizeof raw);
  return k;
}

Result<int> parseListen(std::string_view spec) {
  auto colon = spec.rfind(':');
  if (colon == std::string_view::npos) return fail("browser shell: listen address must be HOST:PORT, got " + text::quote(spec));
  std::string host(spec.substr(0, colon));
  std::string_view port = spec.substr(colon + 1);
  if (!host.empty() && host != "127.0.0.1" && text::toLower(host) != "localhost")
    return fail("browser shell: refusing to listen on " + text::quote(host) +
                ": the browser shell listens on loopback only (127.0.0.1 or localhost)");
  int p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p < 0 || p > 65535)
    return fail("browser shell: bad port " + text::quote(port) + " in listen address");
  return p;
}

bool sameKey(std::string_view given, const std::string& key) {
  return given.size() == key.size() && CRYPTO_memcmp(given.data(), key.data(), key.size()) == 0;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decodeQueryComponent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') out += ' ';
    else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += char(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else out += s[i];
  }
  return out;
}

std::string_view rawQueryOf(std::string_view target) {
  auto q = target.find('?');
  return q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
}

std::vector<std::string_view> splitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    auto p = s.find(sep);
    out.push_back(s.substr(0, p));
    if (p == std::string_view::npos) break;
    s.remove_prefix(p + 1);
  }
  return out;
}

std::string_view componentName(std::string_view component) { return component.substr(0, component.find('=')); }
std::string_view componentValue(std::string_view component) {
  auto eq = component.find('=');
  return eq == std::string_view::npos ? std::string_view{} : component.substr(eq + 1);
}

std::string errorJson(std::string_view text) { return "{\"error\":" + json::quoteString(text) + "}"; }

// Asks the client to close the connection after this response, so that an unread request body is
// not taken for the next request. The server writes "Connection: close" when the request carries it;
// it then keeps the connection until the client closes it or the keep-alive time passes.
void closeAfterResponse(const httplib::Request& req) {
  auto& r = const_cast<httplib::Request&>(req);  // the server owns a non-const request
  r.headers.erase("Connection");
  r.headers.emplace("Connection", "close");
}

bool mayHaveBody(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  return req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0";
}

// ---------------------------------------------------------------- event streams

struct EventStream {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<const std::string>> queue;
  size_t bytes = 0;
  bool dropped = false;  // fell too far behind, or the shell is stopping
};

// Every event goes to every stream in one global order; publishing never waits for a page.
class EventHub {
 public:
  explicit EventHub(const BrowserShellTuning& t) : t_(t) {}

  std::shared_ptr<EventStream> subscribe() {
    std::lock_guard l(mu_);
    if (closed_ || streams_.size() >= t_.maxEventStreams) return nullptr;
    streams_.push_back(std::make_shared<EventStream>());
    return streams_.back();
  }

  void unsubscribe(const std::shared_ptr<EventStream>& s) {
    std::lock_guard l(mu_);
    std::erase(streams_, s);
  }

  void publish(const std::shared_ptr<const std::string>& msg) {
    std::lock_guard l(mu_);
    for (auto it = streams_.begin(); it != streams_.end();) {
      EventStream& s = **it;
      bool drop = false;
      {
        std::lock_guard sl(s.mu);
        if (s.queue.size() >= t_.maxQueuedEvents || s.bytes + msg->size() > t_.maxQueuedBytes) {
          drop = s.dropped = true;
          s.queue.clear();
          s.bytes = 0;
        } else {
          s.queue.push_back(msg);
          s.bytes += msg->size();
        }
      }
      s.cv.notify_one();
      it = drop ? streams_.erase(it) : it + 1;
    }
  }

  void close() {
    std::lock_guard l(mu_);
    closed_ = true;
    for (auto& s : streams_) {
      {
        std::lock_guard sl(s->mu);
        s->dropped = true;
      }
      s->cv.notify_one();
    }
    streams_.clear();
  }

  size_t size() const {
    std::lock_guard l(mu_);
    return streams_.size();
  }

 private:
  BrowserShellTuning t_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<EventStream>> streams_;
  bool closed_ = false;
};

// ---------------------------------------------------------------- request bodies

// Turns the server's push-style body reader into the pull function of WebRequest. Small bodies with a
// known length are read at once; others are pumped by a helper thread through a bounded window, so a
// large upload is never held whole.
class BodyBridge {
 public:
  BodyBridge(httplib::ContentReader::Reader reader, std::optional<size_t> length,
             std::shared_ptr<std::atomic<bool>> cancelled)
      : reader_(std::move(reader)), length_(length), cancelled_(std::move(cancelled)) {}
  // A body the server has already read.
  BodyBridge(const std::string* whole, std::shared_ptr<std::atomic<bool>> cancelled)
      : whole_(whole), cancelled_(std::move(cancelled)) {}

  ~BodyBridge() {
    {
      std::lock_guard l(mu_);
      discard_ = true;
    }
    cv_.notify_all();
    if (pump_.joinable()) pump_.join();
  }

  size_t pull(char* out, size_t cap) {
    std::unique_lock l(mu_);
    if (whole_) {
      size_t n = std::min(cap, whole_->size() - off_);
      std::memcpy(out, whole_->data() + off_, n);
      off_ += n;
      return n;
    }
    if (finished_) {
      // Reading after the front returned: what was left got discarded, so the body is not whole.
      if (truncated_) cancelled_->store(true);
      return 0;
    }
    if (mode_ == Mode::Idle) {
      if (length_ && *length_ <= kSmallBody) {
        mode_ = Mode::Buffered;
        l.unlock();
        std::string all;
        bool ok = reader_([&all](const char* d, size_t n) {
          all.append(d, n);
          return true;
        });
        l.lock();
        buf_ = std::move(all);
        readOk_ = ok;
        eof_ = true;
        cv_.notify_all();
      } else {
        mode_ = Mode::Pumping;
        pump_ = std::thread([this] { pump(); });
      }
    }
    cv_.wait(l, [&] { return off_ < buf_.size() || eof_; });
    if (off_ < buf_.size()) {
      size_t n = std::min(cap, buf_.size() - off_);
      std::memcpy(out, buf_.data() + off_, n);
      off_ += n;
      if (off_ == buf_.size()) {
        buf_.clear();
        off_ = 0;
      }
      cv_.notify_all();
      return n;
    }
    if (!readOk_) cancelled_->store(true);  // the client went away or sent a broken body
    return 0;
  }

  // Discards what is left (up to kDrainLimit). False when the body could not be read to its end and
  // the connection must therefore close.
  bool finish() {
    std::unique_lock l(mu_);
    if (finished_) return finishedOk_;
    finished_ = true;
    if (whole_) return finishedOk_ = true;
    if (mode_ == Mode::Idle) {
      mode_ = Mode::Buffered;
      l.unlock();
      size_t seen = 0;
      bool ok = reader_([&seen](const char*, size_t n) {
        seen += n;
        return seen <= kDrainLimit;
      });
      l.lock();
      eof_ = true;
      readOk_ = ok;
      truncated_ = seen > 0 || !ok;
      return finishedOk_ = ok;
    }
    bool unread = off_ < buf_.size();
    if (mode_ == Mode::Pumping) {
      discard_ = true;
      cv_.notify_all();
      l.unlock();
      pump_.join();
      l.lock();
    }
    truncated_ = unread || discarded_ > 0 || !readOk_;
    return finishedOk_ = readOk_ && eof_;
  }

 private:
  enum class Mode { Idle, Buffered, Pumping };

  void pump() {
    bool ok = reader_([&](const char* d, size_t n) {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return buf_.size() - off_ < kPumpWindow || discard_; });
      if (discard_) {
        discarded_ += n;
        return discarded_ <= kDrainLimit;
      }
      buf_.append(d, n);
      cv_.notify_all();
      return true;
    });
    std::lock_guard l(mu_);
    readOk_ = ok;
    eof_ = true;
    cv_.notify_all();
  }

  httplib::ContentReader::Reader reader_;
  std::optional<size_t> length_;
  const std::string* whole_ = nullptr;
  std::shared_ptr<std::atomic<bool>> cancelled_;

  std::mutex mu_;
  std::condition_variable cv_;
  Mode mode_ = Mode::Idle;
  std::thread pump_;
  std::string buf_;
  size_t off_ = 0;
  bool eof_ = false, readOk_ = true, discard_ = false;
  bool finished_ = false, finishedOk_ = false, truncated_ = false;
  size_t discarded_ = 0;
};

// ---------------------------------------------------------------- client departure

// The server hands handlers no socket, so a watcher finds the connection of a long-running front
// request by its port pair and raises the request's cancelled flag once the peer hangs up.
class ConnectionWatch {
 public:
  explicit ConnectionWatch(int serverPort) : serverPort_(serverPort) {}
  ~ConnectionWatch() { stop(); }

  uint64_t add(int remotePort, std::shared_ptr<std::atomic<bool>> flag) {
    std::lock_guard l(mu_);
    if (stopping_) return 0;
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    uint64_t id = ++next_;
    entries_[id] = Entry{remotePort, std::move(flag), -1, std::chrono::steady_clock::now()};
    cv_.notify_all();
    return id;
  }

  void remove(uint64_t id) {
    std::lock_guard l(mu_);
    entries_.erase(id);
  }

  void stop() {
    {
      std::lock_guard l(mu_);
      stopping_ = true;
      entries_.clear();
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Entry {
    int remotePort;
    std::shared_ptr<std::atomic<bool>> flag;
    int fd;
    std::chrono::steady_clock::time_point since;
  };
  static constexpr auto kPeriod = std::chrono::milliseconds(200);

  static int portOf(const sockaddr_storage& a) {
    return a.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port) : -1;
  }

  int findSocket(int remotePort) const {
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    int found = -1;
    while (dirent* e = readdir(d)) {
      int fd = std::atoi(e->d_name);
      if (fd <= 2 || fd == dirfd(d)) continue;
      sockaddr_storage local{}, peer{};
      socklen_t ll = sizeof local, pl = sizeof peer;
      if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 || portOf(local) != serverPort_) continue;
      if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 || portOf(peer) != remotePort) continue;
      found = fd;
      break;
    }
    closedir(d);
    return found;
  }

  void loop() {
    std::unique_lock l(mu_);
    while (!stopping_) {
      cv_.wait_for(l, kPeriod, [&] { return stopping_; });
      auto now = std::chrono::steady_clock::now();
      for (auto it = entries_.begin(); it != entries_.end();) {
        Entry& e = it->second;
        if (now - e.since < kPeriod) {
          ++it;
          continue;
        }
        // The handler removes its entry (under this lock) before its connection can close, so the
        // descriptor found here stays this connection's while we look at it.
        if (e.fd < 0) e.fd = findSocket(e.remotePort);
        bool gone = false;
        if (e.fd >= 0) {
          pollfd p{e.fd, POLLRDHUP, 0};
          gone = ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
        }
        if (gone) {
          e.flag->store(true);
          it = entries_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  int serverPort_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, Entry> entries_;
  uint64_t next_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

// Streams a front response body; a failed write means the page went away.
class ChunkSink : public BodySink {
 public:
  ChunkSink(httplib::DataSink& sink, std::shared_ptr<std::atomic<bool>> cancelled)
      : sink_(sink), cancelled_(std::move(cancelled)) {}
  bool write(std::string_view chunk) override {
    if (gone_) return false;
    if (chunk.empty()) return true;  // an empty chunk would end the response early
    if (!sink_.write(chunk.data(), chunk.size())) {
      gone_ = true;
      cancelled_->store(true);
    }
    return !gone_;
  }
  bool gone() const { return gone_; }

 private:
  httplib::DataSink& sink_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
  bool gone_ = false;
};

}  // namespace

// ---------------------------------------------------------------- windows

BrowserWindow::BrowserWindow(WindowOptions opts, std::function<void(BrowserWindow&)> onShow,
                             std::function<void(BrowserWindow&)> onClose)
    : onShow_(std::move(onShow)), onClose_(std::move(onClose)) {
  s_.options = opts;
  s_.title = opts.title;
  s_.width = opts.width, s_.height = opts.height;
  s_.minWidth = opts.minWidth, s_.minHeight = opts.minHeight;
  s_.r = opts.bgR, s_.g = opts.bgG, s_.b = opts.bgB, s_.a = opts.bgA;
  s_.alwaysOnTop = opts.alwaysOnTop;
  if (opts.buttonsHidden) s_.buttons[0] = s_.buttons[1] = s_.buttons[2] = ButtonState::Hidden;
  if (opts.centred) s_.centred = 1;
}

std::string BrowserWindow::name() const {
  std::lock_guard l(mu_);
  return s_.options.name;
}
void BrowserWindow::show() {
  bool first = false;
  {
    std::lock_guard l(mu_);
    if (s_.closed) return;
    s_.visible = true;
    s_.minimised = false;
    first = !everShown_;
    everShown_ = true;
  }
  if (first && onShow_) onShow_(*this);
}
void BrowserWindow::hide() {
  std::lock_guard l(mu_);
  s_.visible = false;
}
void BrowserWindow::focus() {
  std::lock_guard l(mu_);
  ++s_.focused;
}
void BrowserWindow::close() {
  std::function<void()> hook;
  {
    std::lock_guard l(mu_);
    if (s_.closed) return;
    s_.closed = true;
    s_.visible = false;
    hook = closedHook_;
  }
  if (hook) hook();
  if (onClose_) onClose_(*this);
}
void BrowserWindow::setAlwaysOnTop(bool on) {
  std::lock_guard l(mu_);
  s_.alwaysOnTop = on;
}
void BrowserWindow::setButtonStates(ButtonState a, ButtonState b, ButtonState c) {
  std::lock_guard l(mu_);
  s_.buttons[0] = a, s_.buttons[1] = b, s_.buttons[2] = c;
}
void BrowserWindow::setSize(int w, int h) {
  std::lock_guard l(mu_);
  s_.width = w, s_.height = h;
}
void BrowserWindow::setMinSize(int w, int h) {
  std::lock_guard l(mu_);
  s_.minWidth = w, s_.minHeight = h;
}
void BrowserWindow::center() {
  std::lock_guard l(mu_);
  ++s_.centred;
}
void BrowserWindow::setBackgroundColour(int r, int g, int b, int a) {
  std::lock_guard l(mu_);
  s_.r = r, s_.g = g, s_.b = b, s_.a = a;
}
void BrowserWindow::minimise() {
  std::lock_guard l(mu_);
  s_.minimised = true;
}
void BrowserWindow::toggleMaximise() {
  std::lock_guard l(mu_);
  s_.maximised = !s_.maximised;
}
void BrowserWindow::maximise() {
  std::lock_guard l(mu_);
  s_.maximised = true;
}
void BrowserWindow::restore() {
  std::lock_guard l(mu_);
  s_.maximised = false;
  s_.minimised = false;
}
bool BrowserWindow::isMaximised() const {
  std::lock_guard l(mu_);
  return s_.maximised;
}
void BrowserWindow::setTitle(std::string title) {
  std::lock_guard l(mu_);
  s_.title = std::move(title);
}
void BrowserWindow::onClosed(std::function<void()> hook) {
  std::lock_guard l(mu_);
  closedHook_ = std::move(hook);
}
void BrowserWindow::onFilesDropped(std::function<void(std::vector<std::string>)>) {}
BrowserWindow::State BrowserWindow::state() const {
  std::lock_guard l(mu_);
  return s_;
}

// ---------------------------------------------------------------- the shell

struct BrowserShell::Impl {
  App& app;
  const Bindings& bindings;
  WebHandler front;
  BrowserShellOptions opts;
  BrowserShellTuning tuning;
  std::string key;
  int port = 0;
  std::string base;  // http://127.0.0.1:PORT

  httplib::Server server;
  std::thread acceptor;
  std::atomic<bool> acceptorDone{false};
  EventHub hub;
  std::unique_ptr<ConnectionWatch> watch;

  // Run state: requests wait until run() starts serving; quit() ends run().
  std::mutex runMu;
  std::condition_variable runCv;
  bool serving = false, closing = false, quitting = false, ran = false, stopped = false;
  std::function<void()> shutdownHook;

  // What windows hold of the shell; cleared when the shell goes.
  struct Link {
    std::mutex mu;
    Impl* impl = nullptr;
  };
  std::shared_ptr<Link> link = std::make_shared<Link>();

  mutable std::mutex mu;  // windows, clipboard, dialogs, menu
  std::vector<std::shared_ptr<BrowserWindow>> windows;
  std::string clipboard;
  std::deque<std::optional<std::string>> dialogAnswers;
  Menu menu;

  Impl(App& a, const Bindings& b, WebHandler f, BrowserShellOptions o, BrowserShellTuning t)
      : app(a), bindings(b), front(std::move(f)), opts(std::move(o)), tuning(t), hub(t) {
    link->impl = this;
  }

  std::string url() const { return base + "/?key=" + key; }

  Result<void> bind(int wantPort) {
    // Not the library's default options: those include SO_REUSEPORT, which would let a second
    // process share our port.
    server.set_socket_options([](socket_t s) {
      int yes = 1;
      ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);  // accepted sockets inherit it
    });
    server.set_tcp_nodelay(true);
    server.set_keep_alive_timeout(kKeepAliveSeconds);
    server.set_keep_alive_max_count(100000);
    server.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
    errno = 0;
    if (wantPort == 0) {
      port = server.bind_to_any_port("127.0.0.1");
      if (port <= 0) return fail(std::string("browser shell: cannot listen on 127.0.0.1: ") + std::strerror(errno));
    } else {
      if (!server.bind_to_port("127.0.0.1", wantPort))
        return fail("browser shell: cannot listen on 127.0.0.1:" + std::to_string(wantPort) + ": " +
                    std::strerror(errno ? errno : EADDRINUSE));
      port = wantPort;
    }
    base = "http://127.0.0.1:" + std::to_string(port);
    watch = std::make_unique<ConnectionWatch>(port);

    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      return admit(req, res) ? httplib::Server::HandlerResponse::Unhandled : httplib::Server::HandlerResponse::Handled;
    });
    auto plain = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res, nullptr); };
    auto withBody = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& r) {
      dispatch(req, res, &r);
    };
    server.Get(".*", plain);
    server.Options(".*", plain);
    server.Delete(".*", plain);
    server.Post(".*", withBody);
    server.Put(".*", withBody);
    server.Patch(".*", withBody);
    server.Delete(".*", withBody);
    acceptor = std::thread([this] {
      server.listen_after_bind();
      acceptorDone = true;
    });
    return {};
  }

  void stopServing() {
    {
      std::lock_guard l(runMu);
      if (stopped) return;
      stopped = closing = true;
    }
    runCv.notify_all();
    hub.close();
    // stop() only acts once the accept loop runs; it may not have started yet.
    while (!server.is_running() && !acceptorDone) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server.stop();
    if (acceptor.joinable()) acceptor.join();
    if (watch) watch->stop();
  }

  // ------------------------------------------------------------ admission

  bool hostAllowed(const httplib::Request& req) const {
    if (req.get_header_value_count("Host") != 1) return false;
    std::string host = text::toLower(req.get_header_value("Host"));
    std::string p = std::to_string(port);
    if (host == "127.0.0.1:" + p || host == "localhost:" + p) return true;
    return port == 80 && (host == "127.0.0.1" || host == "localhost");
  }

  bool cookieKey(const httplib::Request& req) const {
    size_t n = req.get_header_value_count("Cookie");
    bool ok = false;
    for (size_t i = 0; i < n; ++i) {
      std::string cookies = req.get_header_value("Cookie", i);
      for (auto part : splitOn(cookies, ';')) {
        std::string_view p = text::trim(part);
        if (componentName(p) == kCookieName) ok |= sameKey(componentValue(p), key);
      }
    }
    return ok;
  }

  static void refuse(const httplib::Request& req, httplib::Response& res, int status, std::string_view text) {
    res.status = status;
    res.set_content(std::string(text), "text/plain; charset=utf-8");
    if (mayHaveBody(req)) closeAfterResponse(req);
  }

  // Key and Host check, before any body is read. True lets the request through.
  bool admit(const httplib::Request& req, httplib::Response& res) {
    if (!hostAllowed(req)) {
      refuse(req, res, 403, "forbidden");
      return false;
    }
    std::string_view target = req.target;
    std::string_view query = rawQueryOf(target);
    bool keyParam = false, keyParamOk = true;
    std::string kept;
    if (!query.empty()) {
      for (auto c : splitOn(query, '&')) {
        if (decodeQueryComponent(componentName(c)) == "key") {
          keyParam = true;
          keyParamOk = keyParamOk && sameKey(decodeQueryComponent(componentValue(c)), key);
        } else {
          if (!kept.empty()) kept += '&';
          kept += c;
        }
      }
    }
    if (keyParam) {
      if (!keyParamOk) {
        refuse(req, res, 403, "forbidden");
        return false;
      }
      // Same path without the key. Leading slashes collapse so that the target cannot become
      // another host ("//example.com").
      std::string_view path = target.substr(0, target.find('?'));
      while (path.size() > 1 && (path[1] == '/' || path[1] == '\\')) path.remove_prefix(1);
      std::string location = std::string(path.empty() ? "/" : path) + (kept.empty() ? "" : "?" + kept);
      bool safe = req.method == "GET" || req.method == "HEAD";
      res.status = safe ? 302 : 307;  // 307 keeps the method and body of anything else
      res.set_header("Location", location);
      res.set_header("Set-Cookie", std::string(kCookieName) + "=" + key + "; HttpOnly; SameSite=Strict; Path=/");
      res.set_header("Cache-Control", "no-store");
      if (mayHaveBody(req)) closeAfterResponse(req);
      return false;
    }
    bool ok = cookieKey(req);
    if (!ok && req.has_header(std::string(kKeyHeader))) ok = sameKey(req.get_header_value(std::string(kKeyHeader)), key);
    if (!ok) {
      refuse(req, res, 403, "forbidden");
      return false;
    }
    // Nothing is served before run(): the host is still being wired up.
    std::unique_lock l(runMu);
    runCv.wait(l, [&] { return serving || closing; });
    if (closing) {
      refuse(req, res, 503, "shutting down");
      return false;
    }
    return true;
  }

  // ------------------------------------------------------------ routing

  void dispatch(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
    // The server would otherwise compress on its own, which holds back event streams and could
    // double-encode what the front already encoded. The front still sees the header.
    auto& mreq = const_cast<httplib::Request&>(req);
    std::string acceptEncoding = req.get_header_value("Accept-Encoding");
    mreq.headers.erase("Accept-Encoding");

    std::string_view path = req.path;
    if (path == kCallPath) {
      if (req.method != "POST") return methodNotAllowed(req, res, reader, "POST");
      return serveCall(req, res, reader);
    }
    if (path == kEventsPath) {
      if (req.method != "GET" && req.method != "HEAD") return methodNotAllowed(req, res, reader, "GET");
      return serveEvents(res);
    }
    if (path.starts_with(kShellPrefix) || !front) {
      settleBody(req, reader);
      res.status = 404;
      res.set_content("not found", "text/plain; charset=utf-8");
      return;
    }
    serveFront(req, res, reader, std::move(acceptEncoding));
  }

  // Discards an unread body so that the connection can carry the next request.
  static void settleBody(const httplib::Request& req, const httplib::ContentReader* reader) {
    if (!reader) return;
    BodyBridge b(reader->reader_, std::nullopt, std::make_shared<std::atomic<bool>>(false));
    if (!b.finish()) closeAfterResponse(req);
  }

  static void methodNotAllowed(const httplib::Request& req, httplib::Response& res,
                               const httplib::ContentReader* reader, const char* allow) {
    settleBody(req, reader);
    res.status = 405;
    res.set_header("Allow", allow);
    res.set_content("method not allowed", "text/plain; charset=utf-8");
  }

  // ------------------------------------------------------------ calls

  void serveCall(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
    std::string body;
    if (reader) {
      if (!(*reader)([&body](const char* d, size_t n) {
            body.append(d, n);
            return true;
          })) {
        closeAfterResponse(req);
        res.status = 400;
        res.set_content(errorJson("malformed call: the body could not be read"), "application/json");
        return;
      }
    }
    auto [status, out] = call(body);
    {
      // After Quit the server stops; this connection must not hold it up in keep-alive.
      std::lock_guard l(runMu);
      if (quitting) closeAfterResponse(req);
    }
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.body = std::move(out);
    res.set_header("Content-Type", "application/json");
  }

  // {"name": "...", "args": [...]}: 400 when the body is no such object, else 200 with the result or
  // the error of the call.
  std::pair<int, std::string> call(std::string_view body) {
    json::Reader r(body);
    if (r.peek() != json::Kind::Object) {
      bool isJson = json::isValid(body);
      return {400, errorJson(isJson ? "malformed call: the body must be a JSON object"
                                    : "malformed call: the body is not JSON")};
    }
    std::optional<std::string_view> nameSpan, argsSpan;
    auto parsed = r.object([&](const std::string& k) -> Result<void> {
      auto span = r.rawValue();
      if (!span) return std::unexpected(span.error());
      if (k == "name") nameSpan = *span;
      else if (k == "args") argsSpan = *span;
      return {};
    });
    if (parsed) parsed = r.end();
    if (!parsed) return {400, errorJson("malformed call: the body is not JSON (" + parsed.error().text() + ")")};
    if (!nameSpan || !nameSpan->starts_with('"')) return {400, errorJson("malformed call: \"name\" must be a string")};
    auto name = json::decodeText<std::string>(*nameSpan);
    if (!name) return {400, errorJson("malformed call: \"name\" must be a string")};
    std::string_view args = argsSpan ? *argsSpan : std::string_view{};
    Result<std::string> out = callNamed(*name, args);
    if (!out) return {200, errorJson(out.error().text())};
    std::string reply;
    reply.reserve(out->size() + 11);
    reply += "{\"result\":";
    reply += *out;
    reply += '}';
    return {200, std::move(reply)};
  }

  Result<std::string> callNamed(const std::string& name, std::string_view argsJson) {
    std::string_view n = name;
    if (n.starts_with(kBindingPrefix)) return bindings.call(app, n, argsJson);
    if (!n.starts_with("window.") && !n.starts_with("clipboard.") && !n.starts_with("dialog."))
      return fail("unknown binding: " + name);
    auto args = binding_detail::splitArgs(argsJson);
    if (!args) return fail(name + ": " + args.error().text());
    return callShell(name, *args);
  }

  template <class... T>
  static Result<std::tuple<T...>> decodeArgs(const std::string& name, const std::vector<std::string_view>& args) {
    constexpr size_t n = sizeof...(T);
    if (args.size() != n)
      return fail(name + ": expected " + std::to_string(n) + " argument" + (n == 1 ? "" : "s") + ", got " +
                  std::to_string(args.size()));
    return decodeEach<T...>(name, args, std::index_sequence_for<T...>{});
  }
  template <class... T, size_t... I>
  static Result<std::tuple<T...>> decodeEach([[maybe_unused]] const std::string& name,
                                             [[maybe_unused]] const std::vector<std::string_view>& args,
                                             std::index_sequence<I...>) {
    [[maybe_unused]] std::tuple<Result<T>...> d{binding_detail::decodeArg<T>(name, I, args[I])...};
    std::optional<Error> err;
    ((err || std::get<I>(d) ? void() : void(err = std::get<I>(d).error())), ...);
    if (err) return std::unexpected(*err);
    return std::tuple<T...>{std::move(*std::get<I>(d))...};
  }

  static Result<int> inRange(const std::string& name, int64_t v, int64_t lo, int64_t hi) {
    if (v < lo || v > hi)
      return fail(name + ": " + std::to_string(v) + " is outside " + std::to_string(lo) + ".." + std::to_string(hi));
    return int(v);
  }

  Result<std::string> callShell(const std::string& name, const std::vector<std::string_view>& args) {
    static const std::string null = "null";
    if (name == "clipboard.SetText") {
      auto a = decodeArgs<std::string>(name, args);
      if (!a) return std::unexpected(a.error());
      std::lock_guard l(mu);
      clipboard = std::move(std::get<0>(*a));
      return null;
    }
    if (name == "clipboard.GetText") {
      if (auto a = decodeArgs<>(name, args); !a) return std::unexpected(a.error());
      std::lock_guard l(mu);
      return json::quoteString(clipboard);
    }
    if (name == "dialog.Queue") {
      auto a = decodeArgs<std::optional<std::string>>(name, args);
      if (!a) return std::unexpected(a.error());
      std::lock_guard l(mu);
      dialogAnswers.push_back(std::move(std::get<0>(*a)));
      return null;
    }
    if (!name.starts_with("window.")) return fail("unknown binding: " + name);
    std::string_view op = std::string_view(name).substr(7);
    if (op == "Quit") {
      if (auto a = decodeArgs<>(name, args); !a) return std::unexpected(a.error());
      quitShell();
      return null;
    }
    auto w = mainWindowLocked();
    using Op = std::function<Result<void>(BrowserWindow&)>;
    Op apply;
    auto noArgs = [&](void (BrowserWindow::*fn)()) -> Result<Op> {
      if (auto a = decodeArgs<>(name, args); !a) return std::unexpected(a.error());
      return Op([fn](BrowserWindow& win) -> Result<void> {
        (win.*fn)();
        return {};
      });
    };
    auto size = [&](void (BrowserWindow::*fn)(int, int)) -> Result<Op> {
      auto a = decodeArgs<int64_t, int64_t>(name, args);
      if (!a) return std::unexpected(a.error());
      auto wd = inRange(name, std::get<0>(*a), 0, 100000);
      auto ht = inRange(name, std::get<1>(*a), 0, 100000);
      if (!wd) return std::unexpected(wd.error());
      if (!ht) return std::unexpected(ht.error());
      return Op([fn, x = *wd, y = *ht](BrowserWindow& win) -> Result<void> {
        (win.*fn)(x, y);
        return {};
      });
    };
    Result<Op> op2 = fail("unknown binding: " + name);
    if (op == "Show") op2 = noArgs(&BrowserWindow::show);
    else if (op == "Hide") op2 = noArgs(&BrowserWindow::hide);
    else if (op == "Center") op2 = noArgs(&BrowserWindow::center);
    else if (op == "Minimise") op2 = noArgs(&BrowserWindow::minimise);
    else if (op == "ToggleMaximise") op2 = noArgs(&BrowserWindow::toggleMaximise);
    else if (op == "SetSize") op2 = size(&BrowserWindow::setSize);
    else if (op == "SetMinSize") op2 = size(&BrowserWindow::setMinSize);
    else if (op == "SetBackgroundColour") {
      auto a = decodeArgs<int64_t, int64_t, int64_t, int64_t>(name, args);
      if (!a) return std::unexpected(a.error());
      int c[4];
      int64_t v[4] = {std::get<0>(*a), std::get<1>(*a), std::get<2>(*a), std::get<3>(*a)};
      for (int i = 0; i < 4; ++i) {
        auto x = inRange(name, v[i], 0, 255);
        if (!x) return std::unexpected(x.error());
        c[i] = *x;
      }
      op2 = Op([c](BrowserWindow& win) -> Result<void> {
        win.setBackgroundColour(c[0], c[1], c[2], c[3]);
        return {};
      });
    }
    if (!op2) return std::unexpected(op2.error());
    if (!w) return fail(name + ": no window");
    if (auto r = (*op2)(*w); !r) return std::unexpected(r.error());
    return null;
  }

  std::shared_ptr<BrowserWindow> mainWindowLocked() const {
    std::lock_guard l(mu);
    for (const auto& w : windows)
      if (w->name() == "main") return w;
    return windows.empty() ? nullptr : windows.front();
  }

  void quitShell() {
    {
      std::lock_guard l(runMu);
      quitting = true;
    }
    runCv.notify_all();
  }

  // ------------------------------------------------------------ events

  void serveEvents(httplib::Response& res) {
    auto stream = hub.subscribe();
    if (!stream) {
      res.status = 503;
      res.set_content("too many event streams", "text/plain; charset=utf-8");
      return;
    }
    res.set_header("Cache-Control", "no-store");
    auto heartbeat = tuning.heartbeat;
    res.set_chunked_content_provider(
        "text/event-stream",
        [stream, heartbeat](size_t, httplib::DataSink& sink) {
          std::string batch;
          {
            std::unique_lock l(stream->mu);
            bool any = stream->cv.wait_for(l, heartbeat, [&] { return !stream->queue.empty() || stream->dropped; });
            if (stream->dropped) return false;
            if (!any) {
              batch = ": ping\n\n";
            } else {
              for (const auto& m : stream->queue) batch += *m;
              stream->queue.clear();
              stream->bytes = 0;
            }
          }
          return sink.write(batch.data(), batch.size());
        },
        [this, stream](bool) { hub.unsubscribe(stream); });
  }

  // ------------------------------------------------------------ local web front

  void serveFront(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader,
                  std::string acceptEncoding) {
    auto wreq = std::make_shared<WebRequest>();
    wreq->method = req.method;
    wreq->path = req.path;
    wreq->rawQuery = std::string(rawQueryOf(req.target));
    for (const auto& [k, v] : req.headers) {
      // The server's own pseudo-headers and the shell's key never reach the front (which may
      // forward headers elsewhere).
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      if (text::toLower(k) == "x-zavik-key") continue;
      if (text::toLower(k) == "cookie") {
        std::string kept;
        for (auto part : splitOn(v, ';')) {
          std::string_view p = text::trim(part);
          if (p.empty() || componentName(p) == kCookieName) continue;
          if (!kept.empty()) kept += "; ";
          kept += p;
        }
        if (!kept.empty()) wreq->headers.emplace_back(k, std::move(kept));
        continue;
      }
      wreq->headers.emplace_back(k, v);
    }
    if (!acceptEncoding.empty()) wreq->headers.emplace_back("Accept-Encoding", std::move(acceptEncoding));

    std::shared_ptr<BodyBridge> bridge;
    if (reader) {
      std::optional<size_t> length;
      if (req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
        std::string cl = req.get_header_value("Content-Length");
        size_t v = 0;
        auto [e, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
        if (ec == std::errc() && e == cl.data() + cl.size()) length = v;
      }
      bridge = std::make_shared<BodyBridge>(reader->reader_, length, wreq->cancelled);
      if (!length || *length > 0) wreq->body = [bridge](char* buf, size_t cap) { return bridge->pull(buf, cap); };
    } else if (!req.body.empty()) {
      bridge = std::make_shared<BodyBridge>(&req.body, wreq->cancelled);
      wreq->body = [bridge](char* buf, size_t cap) { return bridge->pull(buf, cap); };
    }

    uint64_t watchId = watch->add(req.remote_port, wreq->cancelled);
    WebResponse out;
    try {
      out = front(*wreq);
    } catch (const std::exception& e) {
      out = WebResponse{};
      out.status = 500;
      out.body = "internal error";
      http::setHeader(out.headers, "Content-Type", "text/plain; charset=utf-8");
    }
    if (bridge && !bridge->finish()) closeAfterResponse(req);

    res.status = out.status;
    std::string contentType;
    for (auto& [k, v] : out.headers) {
      std::string lk = text::toLower(k);
      if (lk == "content-length" || lk == "transfer-encoding" || lk == "connection" || lk == "keep-alive") continue;
      if (lk == "content-type") {
        contentType = v;
        continue;
      }
      res.set_header(k, v);
    }

    if (!out.staticBody.empty()) {
      watch->remove(watchId);
      std::string_view view = out.staticBody;
      res.set_content_provider(view.size(), contentType.empty() ? "application/octet-stream" : contentType,
                               [view](size_t offset, size_t length, httplib::DataSink& sink) {
                                 return sink.write(view.data() + offset, length);
                               });
    } else if (out.stream) {
      res.set_chunked_content_provider(
          contentType.empty() ? "application/octet-stream" : contentType,
          [wreq, stream = std::move(out.stream)](size_t, httplib::DataSink& sink) {
            ChunkSink s(sink, wreq->cancelled);
            try {
              stream(s);
            } catch (const std::exception&) {
              return false;  // a body cut short must not look complete
            }
            if (s.gone()) return false;
            sink.done();
            return true;
          },
          [this, watchId](bool) { watch->remove(watchId); });
    } else {
      watch->remove(watchId);
      res.body = std::move(out.body);
      if (!contentType.empty()) res.set_header("Content-Type", contentType);
    }
  }
};

BrowserShell::BrowserShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

BrowserShell::~BrowserShell() {
  {
    std::lock_guard l(impl_->link->mu);
    impl_->link->impl = nullptr;
  }
  impl_->stopServing();
}

std::shared_ptr<Window> BrowserShell::createWindow(const WindowOptions& opts) {
  // Windows may outlive the shell (the App keeps them); their hooks reach it only while it lives.
  std::weak_ptr<Impl::Link> link = impl_->link;
  auto onShow = [link](BrowserWindow& w) {
    auto l = link.lock();
    if (!l) return;
    std::lock_guard guard(l->mu);
    Impl* impl = l->impl;
    // Windows other than the page's own open as a further browser tab, when opening is wanted.
    if (!impl || !impl->opts.open || impl->mainWindowLocked().get() == &w) return;
    std::string path = w.state().options.startPath;
    if (path.empty() || path[0] != '/') path = "/" + path;
    std::string url = impl->base + path + (path.find('?') == std::string::npos ? "?" : "&") + "key=" + impl->key;
    std::thread([url] { (void)openURLWithSystem(url); }).detach();
  };
  auto onClose = [link](BrowserWindow&) {
    auto l = link.lock();
    if (!l) return;
    std::lock_guard guard(l->mu);
    Impl* impl = l->impl;
    if (!impl) return;
    // The application ends when its last window closes.
    bool anyOpen = false;
    {
      std::lock_guard w(impl->mu);
      for (const auto& win : impl->windows) anyOpen |= !win->state().closed;
    }
    if (!anyOpen) impl->quitShell();
  };
  auto w = std::make_shared<BrowserWindow>(opts, onShow, onClose);
  {
    std::lock_guard l(impl_->mu);
    impl_->windows.push_back(w);
  }
  if (!opts.hidden) w->show();
  return w;
}

void BrowserShell::emit(std::string_view name, std::string payloadJson) {
  std::string msg;
  msg.reserve(payloadJson.size() + name.size() + 32);
  msg += "data: {\"name\":";
  msg += json::quoteString(name);
  msg += ",\"data\":";
  if (payloadJson.empty()) {
    msg += "null";
  } else {
    // A line break inside valid JSON is whitespace; in the stream it would end the data line.
    for (char& c : payloadJson)
      if (c == '\n' || c == '\r') c = ' ';
    msg += payloadJson;
  }
  msg += "}\n\n";
  impl_->hub.publish(std::make_shared<const std::string>(std::move(msg)));
}

Result<void> BrowserShell::setClipboardText(std::string text) {
  std::lock_guard l(impl_->mu);
  impl_->clipboard = std::move(text);
  return {};
}

Result<std::string> BrowserShell::clipboardText() {
  std::lock_guard l(impl_->mu);
  return impl_->clipboard;
}

Result<std::optional<std::string>> BrowserShell::openFileDialog(const DialogOptions&) {
  std::lock_guard l(impl_->mu);
  if (impl_->dialogAnswers.empty()) return fail("no file dialog available");
  auto a = std::move(impl_->dialogAnswers.front());
  impl_->dialogAnswers.pop_front();
  return a;
}

Result<std::optional<std::string>> BrowserShell::saveFileDialog(const DialogOptions& opts) { return openFileDialog(opts); }

Result<void> BrowserShell::openURL(const std::string& url) { return openURLWithSystem(url); }

void BrowserShell::setMenu(Menu menu) {
  std::lock_guard l(impl_->mu);
  impl_->menu = std::move(menu);
}

Result<void> BrowserShell::run() {
  Impl& s = *impl_;
  {
    std::lock_guard l(s.runMu);
    if (s.ran) return fail("browser shell: already run");
    if (s.stopped) return fail("browser shell: stopped");
    s.ran = s.serving = true;
  }
  s.runCv.notify_all();
  std::string line = s.url() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  if (s.opts.open) {
    if (auto r = openURL(s.url()); !r) {
      // The address is on standard output; the user can open it by hand.
      s.app.log("WARN", "Browser shell: " + r.error().text());
      std::fprintf(stderr, "zavik: %s; open the address above in a browser\n", r.error().text().c_str());
    }
  }
  std::function<void()> hook;
  {
    std::unique_lock l(s.runMu);
    s.runCv.wait(l, [&] { return s.quitting; });
    hook = s.shutdownHook;
  }
  if (hook) hook();
  s.stopServing();
  return {};
}

void BrowserShell::quit() { impl_->quitShell(); }

void BrowserShell::setShutdownHook(std::function<void()> hook) {
  std::lock_guard l(impl_->runMu);
  impl_->shutdownHook = std::move(hook);
}

int BrowserShell::port() const { return impl_->port; }
std::string BrowserShell::url() const { return impl_->url(); }
std::shared_ptr<BrowserWindow> BrowserShell::mainWindow() const { return impl_->mainWindowLocked(); }
std::shared_ptr<BrowserWindow> BrowserShell::windowNamed(std::string_view name) const {
  std::lock_guard l(impl_->mu);
  for (auto it = impl_->windows.rbegin(); it != impl_->windows.rend(); ++it)
    if ((*it)->name() == name) return *it;
  return nullptr;
}
size_t BrowserShell::eventStreams() const { return impl_->hub.size(); }

Result<std::unique_ptr<BrowserShell>> makeBrowserShellWith(App& app, const Bindings& bindings, WebHandler front,
                                                           BrowserShellOptions opts, BrowserShellTuning tuning) {
  auto port = parseListen(opts.listen);
  if (!port) return std::unexpected(port.error());
  auto key = makeKey();
  if (!key) return std::unexpected(key.error());
  auto impl = std::make_unique<BrowserShell::Impl>(app, bindings, std::move(front), std::move(opts), tuning);
  impl->key = std::move(*key);
  if (auto r = impl->bind(*port); !r) return std::unexpected(r.error());
  return std::unique_ptr<BrowserShell>(new BrowserShell(std::move(impl)));
}

Result<std::unique_ptr<WindowShell>> makeBrowserShell(App& app, const Bindings& bindings, WebHandler front,
                                                      BrowserShellOptions opts) {
  auto s = makeBrowserShellWith(app, bindings, std::move(front), std::move(opts));
  if (!s) return std::unexpected(s.error());
  return std::unique_ptr<WindowShell>(std::move(*s));
}

}  // namespace zv
