// Log append: one entry into the 500-entry ring. Budget: O(1), at most 1 µs without subscribers.
// Beside it: the time stamp alone (the floor of any append), and the naive list that copies the
// whole buffer to drop its oldest entry (what the ring avoids).
#include <benchmark/benchmark.h>

#include <deque>

#include "core/text.h"
#include "host/app.h"
#include "host/bindings.h"
#include "shell/browser/browser_shell.h"

namespace {

const std::string kMessage = "GET https://api.zavik.app/api/v1/channels/c1/messages/?limit=50&offset=0";

// range(0): entries already in the buffer (0 = empty, 500 = full, so every append evicts).
void LogAppend_NoSubscribers(benchmark::State& st) {
  auto app = zv::NewApp(nullptr, nullptr);
  for (int64_t i = 0; i < st.range(0); ++i) app->log("INFO", kMessage);
  int64_t n = 0;
  for (auto _ : st) {
    app->log("HTTP", kMessage);
    // Keep a non-full buffer below its capacity so that the figure is for the state named.
    if (st.range(0) < int64_t(zv::App::maxLogs) && ++n == int64_t(zv::App::maxLogs) - st.range(0)) {
      st.PauseTiming();
      app->clearLogs();
      for (int64_t i = 0; i < st.range(0); ++i) app->log("INFO", kMessage);
      n = 0;
      st.ResumeTiming();
    }
  }
  st.SetItemsProcessed(int64_t(st.iterations()));
}

void Baseline_TimestampOnly(benchmark::State& st) {
  for (auto _ : st) {
    auto s = zv::text::clockStamp(std::chrono::system_clock::now());
    benchmark::DoNotOptimize(s);
  }
  st.SetItemsProcessed(int64_t(st.iterations()));
}

// A vector that erases its front once full: O(n) per append.
void Baseline_NaiveVectorEraseFront(benchmark::State& st) {
  std::vector<zv::LogEntry> logs(zv::App::maxLogs, zv::LogEntry{"00:00:00.000", "INFO", kMessage});
  std::mutex mu;
  for (auto _ : st) {
    std::lock_guard l(mu);
    logs.push_back({zv::text::clockStamp(std::chrono::system_clock::now()), "HTTP", kMessage});
    logs.erase(logs.begin());
  }
  st.SetItemsProcessed(int64_t(st.iterations()));
}

// With the browser shell attached but no page subscribed: the event is formatted and offered to
// nobody, which is the host's usual state before the page opens.
void LogAppend_BrowserShellNoPages(benchmark::State& st) {
  setenv("ZAVIK_BROWSER_KEY", "bench", 1);
  auto app = zv::NewApp(nullptr, nullptr);
  zv::Bindings b;
  auto shell = zv::makeBrowserShellWith(*app, b, {}, {"127.0.0.1:0", false});
  if (!shell) {
    st.SkipWithError(shell.error().text().c_str());
    return;
  }
  app->shellApp = shell->get();
  for (size_t i = 0; i < zv::App::maxLogs; ++i) app->log("INFO", kMessage);
  for (auto _ : st) app->log("HTTP", kMessage);
  app->shellApp = nullptr;
  st.SetItemsProcessed(int64_t(st.iterations()));
}

}  // namespace

BENCHMARK(Baseline_TimestampOnly);
BENCHMARK(LogAppend_NoSubscribers)->Arg(0)->Arg(250)->Arg(500);
BENCHMARK(Baseline_NaiveVectorEraseFront);
BENCHMARK(LogAppend_BrowserShellNoPages);
