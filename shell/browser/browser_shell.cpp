#include "shell/browser/browser_shell.h"

#include <strings.h>

#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <thread>

#include "core/text.h"
#include "host/bindings.h"
#include "shell/browser/admission.h"
#include "shell/browser/call_route.h"
#include "shell/browser/event_hub.h"
#include "shell/http/server.h"

namespace zv {

using namespace browser;

namespace {

// Request bodies the local web front streams onwards (/api/ forwarding): far above any upload, and
// never held whole.
constexpr uint64_t kMaxForwardBody = uint64_t(4) << 30;
// Handler threads beyond the event streams, which hold one each while open.
constexpr size_t kCallWorkers = 32;
// Answers of the front that need no I/O are sent from the I/O thread itself: no handoff to a worker and
// back for the bulk of a page load. Embedded files at any size (never copied), other bodies up to this.
constexpr size_t kInlineReply = 64 * 1024;

// Routes of the front that reach the network or the disk: always on a worker.
bool frontMayBlock(std::string_view path) {
  return path == "/web-proxy" || path.starts_with("/api/") || path.starts_with("/models/");
}

Result<int> parseListen(std::string_view spec) {
  auto colon = spec.rfind(':');
  if (colon == std::string_view::npos)
    return fail("browser shell: listen address must be HOST:PORT, got " + text::quote(spec));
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

httpd::HeadDecision answer(int status, std::string body, http::Headers extra = {}) {
  httpd::HeadDecision d;
  d.status = status;
  d.headers = std::move(extra);
  d.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  d.body = std::move(body);
  return d;
}

WebResponse textResponse(int status, std::string body, std::string type = "text/plain; charset=utf-8") {
  WebResponse r;
  r.status = status;
  r.headers = {{"Content-Type", std::move(type)}, {"Cache-Control", "no-store"}};
  r.body = std::move(body);
  return r;
}

}  // namespace

struct BrowserShell::Impl {
  App& app;
  const Bindings& bindings;
  WebHandler front;
  BrowserShellOptions opts;
  BrowserShellTuning tuning;
  int port = 0;
  std::string base;  // http://127.0.0.1:PORT
  std::unique_ptr<Admission> admission;
  EventHub hub;
  std::unique_ptr<httpd::Server> server;

  // Run state: handlers wait until run() starts serving; quit() ends run().
  std::mutex runMu;
  std::condition_variable runCv;
  bool serving = false, closing = false, quitting = false, ran = false, stopped = false;
  std::atomic<bool> servingNow{false};  // `serving`, readable from the I/O thread without runMu
  int activeCalls = 0;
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
  WindowShell* self = nullptr;

  Impl(App& a, const Bindings& b, WebHandler f, BrowserShellOptions o, BrowserShellTuning t)
      : app(a),
        bindings(b),
        front(std::move(f)),
        opts(std::move(o)),
        tuning(t),
        hub(EventHubLimits{t.maxQueuedEvents, t.maxQueuedBytes, t.maxEventStreams}) {
    link->impl = this;
  }

  std::string url() const { return base + "/?key=" + admission->key(); }
  std::string openerURL(std::string_view path = "/") {
    return base + std::string(path) + (path.find('?') == std::string_view::npos ? "?" : "&") +
           "code=" + admission->issueCode();
  }

  Result<void> listen(int wantPort) {
    httpd::Options o;
    o.host = "127.0.0.1";
    o.port = uint16_t(wantPort);
    o.ioThreads = 2;
    o.maxWorkers = tuning.maxEventStreams + kCallWorkers;
    o.onHead = [this](const WebRequest& head) { return onHead(head); };
    o.handler = [this](WebRequest& req) { return handle(req); };
    auto s = httpd::Server::start(std::move(o));
    if (!s) {
      std::string why = s.error().text();
      return fail("browser shell: cannot listen on 127.0.0.1:" + std::to_string(wantPort) + ": " + why);
    }
    server = std::move(*s);
    port = server->port();
    base = "http://127.0.0.1:" + std::to_string(port);
    return {};
  }

  void stopServing() {
    {
      std::lock_guard l(runMu);
      if (stopped) return;
      stopped = closing = true;
    }
    servingNow = false;
    runCv.notify_all();
    hub.close();
    if (server) server->stop();
  }

  // ------------------------------------------------------------ admission and routes, on the I/O thread

  httpd::HeadDecision onHead(const WebRequest& head) {
    Verdict v = admission->check(head);
    if (v.kind == Verdict::Kind::Refuse) return answer(v.status, std::move(v.text));
    if (v.kind == Verdict::Kind::Redirect) {
      httpd::HeadDecision d;
      d.status = v.status;
      d.headers = {{"Location", v.location}, {"Set-Cookie", v.setCookie}, {"Cache-Control", "no-store"}};
      return d;
    }
    std::string_view path = head.path;
    const std::string& m = head.method;
    httpd::HeadDecision d;
    if (path == kCallPath) {
      if (m != "POST") return answer(405, "method not allowed", {{"Allow", "POST"}});
      d.maxBody = kMaxCallBody;
    } else if (path == kEventsPath) {
      if (m != "GET" && m != "HEAD") return answer(405, "method not allowed", {{"Allow", "GET"}});
    } else if (path.starts_with(kShellPrefix) || !front) {
      return answer(404, "not found");
    } else if (m != "GET" && m != "HEAD") {
      d.maxBody = kMaxForwardBody;  // streamed through to the platform
    } else if (tuning.inlineFront && m == "GET" && !frontMayBlock(path) && servingNow) {
      return inlineFront(head);
    }
    return d;
  }

  // An embedded file or a small answer goes out at once; anything else (a stream, a large body) goes to a worker.
  httpd::HeadDecision inlineFront(const WebRequest& head) {
    WebRequest req;
    req.method = head.method;
    req.path = head.path;
    req.rawQuery = head.rawQuery;
    req.headers = withoutSecrets(head.headers);
    WebResponse out = front(req);
    std::string_view body = out.staticBody.empty() ? std::string_view(out.body) : out.staticBody;
    httpd::HeadDecision d;
    if (out.stream || (out.staticBody.empty() && body.size() > kInlineReply)) return d;
    dropHopByHop(out.headers);
    d.status = out.status;
    d.headers = std::move(out.headers);
    // Bytes of the executable are sent as they are, however large: the write never blocks the loop.
    if (out.staticBody.empty()) d.body = std::move(out.body);
    else d.staticBody = out.staticBody;
    return d;
  }

  static void dropHopByHop(http::Headers& h) {
    // Hop-by-hop headers of the front are not ours to send; the server frames the body itself.
    std::erase_if(h, [](const auto& kv) {
      return ::strcasecmp(kv.first.c_str(), "Connection") == 0 || ::strcasecmp(kv.first.c_str(), "Keep-Alive") == 0;
    });
  }

  // ------------------------------------------------------------ handlers, on workers

  WebResponse handle(WebRequest& req) {
    {
      // Nothing is served before run(): the host is still being wired up.
      std::unique_lock l(runMu);
      runCv.wait(l, [&] { return serving || closing; });
      if (closing) return textResponse(503, "shutting down");
    }
    if (req.path == kCallPath) return serveCall(req);
    if (req.path == kEventsPath) return serveEvents();
    return serveFront(req);
  }

  WebResponse serveCall(WebRequest& req) {
    {
      std::lock_guard l(runMu);
      ++activeCalls;
    }
    CallReply reply;
    if (auto body = readWholeBody(req); !body) {
      reply = {400, "{\"error\":" + json::quoteString(body.error().text()) + "}"};
    } else {
      WindowOpContext ctx{*self, mainWindowLocked()};
      reply = answerCall(*body, [&](const std::string& name, std::string_view args) {
        return dispatchCall(app, bindings, ctx, name, args);
      });
    }
    WebResponse r = textResponse(reply.status, std::move(reply.body), "application/json");
    {
      std::lock_guard l(runMu);
      --activeCalls;
      // After Quit the server stops; this connection must not hold it up in keep-alive.
      if (quitting) r.headers.emplace_back("Connection", "close");
    }
    runCv.notify_all();
    return r;
  }

  WebResponse serveEvents() {
    auto stream = hub.subscribe();
    if (!stream) return textResponse(503, "too many event streams");
    // The subscription ends with the response, also when it is never streamed (HEAD).
    struct Subscription {
      EventHub& hub;
      std::shared_ptr<EventHub::Stream> stream;
      ~Subscription() { hub.unsubscribe(stream); }
    };
    auto sub = std::make_shared<Subscription>(hub, stream);
    WebResponse r;
    r.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-store"}};
    r.stream = [sub, heartbeat = tuning.heartbeat](BodySink& sink) { EventHub::pump(*sub->stream, sink, heartbeat); };
    return r;
  }

  WebResponse serveFront(WebRequest& req) {
    req.headers = withoutSecrets(req.headers);
    WebResponse out = front(req);
    dropHopByHop(out.headers);
    return out;
  }

  // ------------------------------------------------------------ windows and run state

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
};

BrowserShell::BrowserShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->self = this; }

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
    std::string url = impl->openerURL(path);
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
  impl_->hub.publish(std::make_shared<const std::string>(eventMessage(name, std::move(payloadJson))));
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

Result<void> BrowserShell::queueDialogAnswer(std::optional<std::string> path) {
  std::lock_guard l(impl_->mu);
  impl_->dialogAnswers.push_back(std::move(path));
  return {};
}

Result<std::optional<std::string>> BrowserShell::openFileDialog(const DialogOptions&) {
  std::lock_guard l(impl_->mu);
  if (impl_->dialogAnswers.empty()) return fail("no file dialog available");
  auto a = std::move(impl_->dialogAnswers.front());
  impl_->dialogAnswers.pop_front();
  return a;
}

Result<std::optional<std::string>> BrowserShell::saveFileDialog(const DialogOptions& opts) {
  return openFileDialog(opts);
}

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
    s.servingNow = true;
  }
  s.runCv.notify_all();
  std::string line = s.url() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  if (s.opts.open) {
    // A single-use code, not the key: a command line is readable by every user of the machine.
    if (auto r = openURL(s.openerURL()); !r) {
      // The address is on standard output; the user can open it by hand.
      s.app.log("WARN", "Browser shell: " + r.error().text());
      std::fprintf(stderr, "zavik: %s; open the address above in a browser\n", r.error().text().c_str());
    }
  }
  std::function<void()> hook;
  {
    std::unique_lock l(s.runMu);
    s.runCv.wait(l, [&] { return s.quitting; });
    // Calls in flight (Quit itself among them) get their answer out before the connections close.
    s.runCv.wait_for(l, std::chrono::seconds(2), [&] { return s.activeCalls == 0; });
    hook = s.shutdownHook;
  }
  if (hook) hook();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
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
  auto key = keyFromEnvironment();
  if (!key) return std::unexpected(key.error());
  auto secret = randomHex64();
  if (!secret) return std::unexpected(secret.error());
  auto impl = std::make_unique<BrowserShell::Impl>(app, bindings, std::move(front), std::move(opts), tuning);
  impl->admission = std::make_unique<Admission>(std::move(*key), std::move(*secret), 0);
  if (auto r = impl->listen(*port); !r) return std::unexpected(r.error());
  impl->admission->setPort(impl->port);
  return std::unique_ptr<BrowserShell>(new BrowserShell(std::move(impl)));
}

Result<std::unique_ptr<WindowShell>> makeBrowserShell(App& app, const Bindings& bindings, WebHandler front,
                                                      BrowserShellOptions opts) {
  auto s = makeBrowserShellWith(app, bindings, std::move(front), std::move(opts));
  if (!s) return std::unexpected(s.error());
  return std::unique_ptr<WindowShell>(std::move(*s));
}

}  // namespace zv
