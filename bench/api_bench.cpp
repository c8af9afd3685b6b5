// Overhead of one API call through the request layer (URL, headers, log lines, envelope unwrap)
// beside the same GET sent with a bare, reused libcurl easy handle. Both talk to one in-process
// cpp-httplib server on loopback that keeps connections alive, so the difference is the layer's.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

#include "api/request.h"
#include "host/app.h"

namespace {

constexpr int kCalls = 1000;
const std::string kReply =
    R"({"success":true,"data":{"id":"c1","name":"general","is_private":false,"member_count":12}})";

struct LoopbackServer {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  LoopbackServer() {
    server.set_keep_alive_max_count(1 << 30);
    server.set_tcp_nodelay(true);
    server.Get("/api/v1/channels/c1",
               [](const httplib::Request&, httplib::Response& res) { res.set_content(kReply, "application/json"); });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackServer() {
    server.stop();
    thread.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port) + "/api/v1"; }
};

LoopbackServer& loopback() {
  static LoopbackServer s;
  return s;
}

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The baseline: one easy handle, set up once, performed again and again.
struct RawCurl {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  std::string body;
  RawCurl() {
    const std::string url = loopback().base() + "/channels/c1";
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Authorization: Bearer bench-token");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 30000L);
  }
  ~RawCurl() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
  }
  bool call() {
    body.clear();
    if (curl_easy_perform(h) != CURLE_OK) return false;
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return status == 200 && body == kReply;
  }
};

struct Api {
  std::unique_ptr<zv::App> app = zv::NewApp(nullptr, nullptr);
  Api() { app->setApiBase(loopback().base()); }
  bool call() {
    auto r = zv::api::get(*app, "/channels/c1", "bench-token");
    static const std::string data = kReply.substr(23, kReply.size() - 24);  // the "data" member, unwrapped
    return r && *r == data;
  }
};

void BM_RawLibcurl(benchmark::State& state) {
  RawCurl raw;
  for (auto _ : state)
    if (!raw.call()) state.SkipWithError("raw libcurl call failed");
}

void BM_ApiGet(benchmark::State& state) {
  Api api;
  for (auto _ : state)
    if (!api.call()) state.SkipWithError("API call failed");
}

// Both in alternating blocks of 100 calls, so that drift in machine load hits both alike.
// Reports the mean time per call of each and the layer's overhead in percent.
void BM_ApiOverheadPaired(benchmark::State& state) {
  RawCurl raw;
  Api api;
  using Clock = std::chrono::steady_clock;
  Clock::duration rawTime{}, apiTime{};
  for (auto _ : state) {
    for (int block = 0; block < kCalls / 100; ++block) {
      auto t0 = Clock::now();
      for (int i = 0; i < 100; ++i)
        if (!raw.call()) state.SkipWithError("raw libcurl call failed");
      auto t1 = Clock::now();
      for (int i = 0; i < 100; ++i)
        if (!api.call()) state.SkipWithError("API call failed");
      auto t2 = Clock::now();
      rawTime += t1 - t0;
      apiTime += t2 - t1;
    }
  }
  double calls = double(state.iterations()) * kCalls;
  double rawUs = std::chrono::duration<double, std::micro>(rawTime).count() / calls;
  double apiUs = std::chrono::duration<double, std::micro>(apiTime).count() / calls;
  state.counters["raw_us_per_call"] = rawUs;
  state.counters["api_us_per_call"] = apiUs;
  state.counters["overhead_pct"] = (apiUs / rawUs - 1.0) * 100.0;
}

}  // namespace

BENCHMARK(BM_RawLibcurl)->Iterations(kCalls)->Repetitions(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ApiGet)->Iterations(kCalls)->Repetitions(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ApiOverheadPaired)->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);
