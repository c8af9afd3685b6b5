// One binding call through the browser shell (HTTP POST on loopback, admission, registry, JSON
// reply) beside two bare servers that echo the same body, with the same client and connection
// settings: cpp-httplib, and the shell's own transport without the shell. Budget: the shell's round
// trip at most 1.5 x the bare echo.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <thread>

#include "host/app.h"
#include "host/bindings.h"
#include "shell/browser/browser_shell.h"
#include "shell/http/server.h"

namespace {

const std::string kKey = "5a1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
const std::string kCall = R"({"name":"main.App.TestAPIBase","args":[]})";

zv::Result<std::string> TestAPIBase(zv::App& app) { return app.apiBase(); }

// Both servers run for the whole program; the shell prints its address line once.
struct Servers {
  std::unique_ptr<zv::App> app = zv::NewApp(nullptr, nullptr);
  zv::Bindings bindings;
  std::unique_ptr<zv::BrowserShell> shell;
  std::thread shellThread;

  httplib::Server echo;
  std::thread echoThread;
  int echoPort = 0;
  std::unique_ptr<zv::httpd::Server> bare;

  Servers() {
    bindings.add("TestAPIBase", &TestAPIBase);
    setenv("ZAVIK_BROWSER_KEY", kKey.c_str(), 1);
    auto s = zv::makeBrowserShellWith(*app, bindings, {}, {"127.0.0.1:0", false});
    if (!s) std::abort();
    shell = std::move(*s);
    app->shellApp = shell.get();
    shellThread = std::thread([this] { (void)shell->run(); });

    // The same socket settings as the shell: no delayed small writes, long keep-alive.
    echo.set_socket_options([](int fd) {
      int yes = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    });
    echo.set_keep_alive_max_count(100000);
    echo.set_keep_alive_timeout(2);
    echo.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.body, "application/json");
    });
    echoPort = echo.bind_to_any_port("127.0.0.1");
    echoThread = std::thread([this] { echo.listen_after_bind(); });

    zv::httpd::Options o;
    o.onHead = [](const zv::WebRequest&) {
      zv::httpd::HeadDecision d;
      d.maxBody = 1 << 20;
      return d;
    };
    o.handler = [](zv::WebRequest& req) {
      zv::WebResponse res;
      char buf[4096];
      for (size_t n; req.body && (n = req.body(buf, sizeof buf)) > 0;) res.body.append(buf, n);
      res.headers = {{"Content-Type", "application/json"}};
      return res;
    };
    auto b = zv::httpd::Server::start(std::move(o));
    if (!b) std::abort();
    bare = std::move(*b);
  }
  ~Servers() {
    shell->quit();
    shellThread.join();
    app->shellApp = nullptr;
    echo.stop();
    echoThread.join();
    bare->stop();
  }
};
Servers& servers() {
  static Servers s;
  return s;
}

httplib::Client client(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);
  return c;
}

void Baseline_BareHttplibEcho(benchmark::State& st) {
  auto c = client(servers().echoPort);
  for (auto _ : st) {
    auto r = c.Post("/echo", kCall, "application/json");
    if (!r || r->status != 200) {
      st.SkipWithError("echo failed");
      return;
    }
    benchmark::DoNotOptimize(r->body);
  }
  st.SetItemsProcessed(int64_t(st.iterations()));
}

void Baseline_BareHttpdEcho(benchmark::State& st) {
  auto c = client(servers().bare->port());
  for (auto _ : st) {
    auto r = c.Post("/echo", kCall, "application/json");
    if (!r || r->status != 200) {
      st.SkipWithError("echo failed");
      return;
    }
    benchmark::DoNotOptimize(r->body);
  }
  st.SetItemsProcessed(int64_t(st.iterations()));
}

void BrowserShell_CallRoundTrip(benchmark::State& st) {
  auto c = client(servers().shell->port());
  c.set_default_headers({{"X-Zavik-Key", kKey}});
  for (auto _ : st) {
    auto r = c.Post("/__zavik/call", kCall, "application/json");
    if (!r || r->status != 200 || !r->body.starts_with(R"({"result":)")) {
      st.SkipWithError("call failed");
      return;
    }
    benchmark::DoNotOptimize(r->body);
  }
  st.SetItemsProcessed(int64_t(st.iterations()));
}

}  // namespace

// Wall time: the work happens on the servers' threads.
BENCHMARK(Baseline_BareHttplibEcho)->UseRealTime();
BENCHMARK(Baseline_BareHttpdEcho)->UseRealTime();
BENCHMARK(BrowserShell_CallRoundTrip)->UseRealTime();
BENCHMARK(Baseline_BareHttplibEcho)->UseRealTime()->Name("Baseline_BareHttplibEcho/again");
BENCHMARK(Baseline_BareHttpdEcho)->UseRealTime()->Name("Baseline_BareHttpdEcho/again");
BENCHMARK(BrowserShell_CallRoundTrip)->UseRealTime()->Name("BrowserShell_CallRoundTrip/again");
