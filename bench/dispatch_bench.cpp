// Binding dispatch in process: the registry's decode/call/encode path beside a direct call of the
// same function. Budget: at least 200,000 GetAPIBase calls per second on one core.
#include <benchmark/benchmark.h>

#include "host/app.h"
#include "host/bindings.h"

namespace {

// Same shape as GetAPIBase: no arguments, the API base as text.
zv::Result<std::string> TestAPIBase(zv::App& app) { return app.apiBase(); }
zv::Result<int64_t> TestAdd(zv::App&, int64_t a, int64_t b) { return a + b; }

struct Env {
  std::unique_ptr<zv::App> app = zv::NewApp(nullptr, nullptr);
  zv::Bindings test, all;
  Env() {
    test.add("TestAPIBase", &TestAPIBase);
    test.add("TestAdd", &TestAdd);
    zv::registerAllBindings(all);
  }
};
Env& env() {
  static Env e;
  return e;
}

void Baseline_DirectCall(benchmark::State& st) {
  auto& e = env();
  for (auto _ : st) {
    auto r = TestAPIBase(*e.app);
    benchmark::DoNotOptimize(r);
  }
  st.SetItemsProcessed(int64_t(st.iterations()));
}

// The direct call plus the JSON text the shell must send anyway.
void Baseline_DirectCallEncoded(benchmark::State& st) {
  auto& e = env();
  for (auto _ : st) {
    auto r = TestAPIBase(*e.app);
    auto out = zv::json::encodeText(*r);
    benchmark::DoNotOptimize(out);
  }
  st.SetItemsProcessed(int64_t(st.iterations()));
}

void Dispatch_APIBaseShape(benchmark::State& st) {
  auto& e = env();
  for (auto _ : st) {
    auto r = e.test.call(*e.app, "main.App.TestAPIBase", "[]");
    benchmark::DoNotOptimize(r);
  }
  st.SetItemsProcessed(int64_t(st.iterations()));
}

void Dispatch_TwoIntArgs(benchmark::State& st) {
  auto& e = env();
  for (auto _ : st) {
    auto r = e.test.call(*e.app, "main.App.TestAdd", "[40,2]");
    benchmark::DoNotOptimize(r);
  }
  st.SetItemsProcessed(int64_t(st.iterations()));
}

// The real GetAPIBase through the full registry, once its unit exists.
void Dispatch_GetAPIBase_FullRegistry(benchmark::State& st) {
  auto& e = env();
  if (!e.all.has("GetAPIBase")) {
    st.SkipWithError("GetAPIBase is not registered in this build");
    return;
  }
  for (auto _ : st) {
    auto r = e.all.call(*e.app, "main.App.GetAPIBase", "[]");
    benchmark::DoNotOptimize(r);
  }
  st.SetItemsProcessed(int64_t(st.iterations()));
}

}  // namespace

BENCHMARK(Baseline_DirectCall);
BENCHMARK(Baseline_DirectCallEncoded);
BENCHMARK(Dispatch_APIBaseShape);
BENCHMARK(Dispatch_TwoIntArgs);
BENCHMARK(Dispatch_GetAPIBase_FullRegistry);
