// Local web front: base insertion into a 10 MiB page (budget: 20 ms after the body is read), and
// serving an embedded file through the handler. Each beside its baseline in the same run:
// a plain copy of the page (the least any rewrite costs), a lower-case-then-search insertion (the
// obvious way), and a copy of the file's bytes (what a server that copies would pay).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>

#include "host/app.h"
#include "host/web/assets.h"
#include "host/web/web_front.h"

namespace {

constexpr size_t kPage = 10 * 1024 * 1024;
const std::string kTarget = "https://example.org/some/page?x=1&y='2'";

std::string makePage(int layout) {
  std::string head = layout == 0   ? "<!doctype html><html lang=en><head><meta charset=utf-8><title>t</title>"
                     : layout == 1 ? "<!doctype html><html lang=en><body>"
                                   : "<p>fragment</p>";
  std::string page = head;
  page.reserve(kPage);
  while (page.size() < kPage) page += "<div class=row><a href=\"/x\">some text</a><span>more</span></div>\n";
  page.resize(kPage);
  return page;
}

// layout 0: "<head" near the start; 1: no "<head", "<html" near the start (whole page scanned
// once); 2: neither (scanned twice, element put in front).
void BM_InsertBase(benchmark::State& state) {
  const std::string original = makePage(int(state.range(0)));
  std::string page;
  page.reserve(kPage + 4096);  // as the fetcher reads a page: with room for the element
  for (auto _ : state) {
    state.PauseTiming();
    page.assign(original);
    state.ResumeTiming();
    zv::web::insertBase(page, kTarget);
    benchmark::DoNotOptimize(page.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPage));
}
BENCHMARK(BM_InsertBase)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Baseline_CopyPage(benchmark::State& state) {
  const std::string original = makePage(2);
  for (auto _ : state) {
    std::string page = original;
    benchmark::DoNotOptimize(page.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPage));
}
BENCHMARK(BM_Baseline_CopyPage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Baseline_LowerThenFind(benchmark::State& state) {
  const std::string original = makePage(2);
  for (auto _ : state) {
    state.PauseTiming();
    std::string page = original;
    state.ResumeTiming();
    std::string lower = page;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    size_t at = lower.find("<head");
    if (at == std::string::npos) at = lower.find("<html");
    page.insert(at == std::string::npos ? 0 : page.find('>', at) + 1, "<base href=\"" + kTarget + "\">");
    benchmark::DoNotOptimize(page.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPage));
}
BENCHMARK(BM_Baseline_LowerThenFind)->Unit(benchmark::kMillisecond)->UseRealTime();

// The handler's whole path for an embedded file: routing, lookup, headers; the body stays in place.
void BM_ServeEmbedded(benchmark::State& state) {
  auto app = zv::NewApp(nullptr, nullptr);
  auto front = zv::makeWebFront(*app);
  const auto& files = zv::assets::ui().files();
  auto biggest = std::max_element(files.begin(), files.end(),
                                  [](const auto& a, const auto& b) { return a.bytes.size() < b.bytes.size(); });
  std::string path = state.range(0) == 0 ? "/" : "/" + std::string(biggest->path);
  size_t bytes = state.range(0) == 0 ? zv::assets::ui().find("index.html")->bytes.size() : biggest->bytes.size();
  for (auto _ : state) {
    zv::WebRequest req;
    req.method = "GET";
    req.path = path;
    auto r = front(req);
    benchmark::DoNotOptimize(r.staticBody.data());
  }
  state.SetLabel(path + " (" + std::to_string(bytes) + " bytes)");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_ServeEmbedded)->Arg(0)->Arg(1);

void BM_Baseline_CopyFileBytes(benchmark::State& state) {
  const auto& files = zv::assets::ui().files();
  auto biggest = std::max_element(files.begin(), files.end(),
                                  [](const auto& a, const auto& b) { return a.bytes.size() < b.bytes.size(); });
  std::string_view bytes = state.range(0) == 0 ? zv::assets::ui().find("index.html")->bytes : biggest->bytes;
  for (auto _ : state) {
    std::string copy(bytes);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_Baseline_CopyFileBytes)->Arg(0)->Arg(1);

// The address check of a literal target (no name resolution involved).
void BM_ValidateLiteralTarget(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zv::web::validateProxyTarget("http://[::ffff:10.1.2.3]:8080/x"));
}
BENCHMARK(BM_ValidateLiteralTarget);

}  // namespace
