// Record codec, raw-span extraction and string writing, each beside a DOM parse + dump baseline.
#include <benchmark/benchmark.h>

#include "core/json.h"

namespace {
struct Reaction {
  std::string emoji;
  int64_t count = 0;
  std::vector<std::string> users;
};
constexpr auto recordFields(std::type_identity<Reaction>) {
  using zv::json::field;
  return std::make_tuple(field("emoji", &Reaction::emoji), field("count", &Reaction::count),
                         field("users", &Reaction::users));
}
struct Msg {
  std::string id, channel_id, user_id, content, created_at;
  std::optional<std::string> parent_id;
  int64_t reply_count = 0;
  bool is_edited = false;
  std::vector<Reaction> reactions;
  zv::json::Value metadata;
};
constexpr auto recordFields(std::type_identity<Msg>) {
  using zv::json::field;
  return std::make_tuple(field("id", &Msg::id), field("channel_id", &Msg::channel_id), field("user_id", &Msg::user_id),
                         field("content", &Msg::content), field("created_at", &Msg::created_at),
                         field("parent_id", &Msg::parent_id), field("reply_count", &Msg::reply_count),
                         field("is_edited", &Msg::is_edited), field("reactions", &Msg::reactions),
                         field("metadata", &Msg::metadata));
}
struct Page {
  std::vector<Msg> messages;
  int64_t total = 0;
  bool has_more = false;
};
constexpr auto recordFields(std::type_identity<Page>) {
  using zv::json::field;
  return std::make_tuple(field("messages", &Page::messages), field("total", &Page::total),
                         field("has_more", &Page::has_more));
}

std::string pageJson(int n) {
  std::string s = "{\"messages\":[";
  for (int i = 0; i < n; ++i) {
    if (i) s += ",";
    s +=
        R"({"id":"m)" + std::to_string(i) + R"(","channel_id":"c1","user_id":"u)" + std::to_string(i % 7) +
        R"(","content":"Hello there, this is message number )" + std::to_string(i) +
        R"( with some **markdown** and a link https://example.com/x","created_at":"2026-12-15T10:00:00Z","parent_id":null,"reply_count":2,"is_edited":false,"reactions":[{"emoji":"👍","count":2,"users":["u1","u2"]}],"metadata":{"k":"v"},"undeclared":{"a":[1,2,3]}})";
  }
  return s + "],\"total\":1000,\"has_more\":true}";
}

void RecordDecodeEncode(benchmark::State& st) {
  std::string in = pageJson(50);
  for (auto _ : st) {
    auto p = zv::json::decodeText<Page>(in);
    auto out = zv::json::encodeText(*p);
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(int64_t(st.iterations() * in.size()));
}
void Baseline_DomParseDump_Page(benchmark::State& st) {
  std::string in = pageJson(50);
  for (auto _ : st) {
    auto v = nlohmann::json::parse(in);
    auto out = v.dump();
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(int64_t(st.iterations() * in.size()));
}

std::string envelope() {
  std::string data = pageJson(330);  // about 200 KB
  return R"({"success":true,"data":)" + data + R"(,"error":null})";
}
void RawSpanData(benchmark::State& st) {
  std::string in = envelope();
  for (auto _ : st) {
    auto span = zv::json::memberSpan(in, "data");
    benchmark::DoNotOptimize(span);
  }
  st.SetBytesProcessed(int64_t(st.iterations() * in.size()));
  st.counters["bytes"] = double(in.size());
}
// What an API reply costs the host: the "data" span, then its records. The span is the smaller
// part (15–30% in our runs); a SIMD parser with the same validation cut that step by about two
// thirds, under a quarter of this total, which did not pay for a second parser.
void RawSpanThenRecordDecode(benchmark::State& st) {
  std::string in = envelope();
  for (auto _ : st) {
    auto span = zv::json::memberSpan(in, "data");
    auto page = zv::json::decodeText<Page>(**span);
    benchmark::DoNotOptimize(page);
  }
  st.SetBytesProcessed(int64_t(st.iterations() * in.size()));
}
void Baseline_DomParseDump_Envelope(benchmark::State& st) {
  std::string in = envelope();
  for (auto _ : st) {
    auto v = nlohmann::json::parse(in);
    auto out = v["data"].dump();
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(int64_t(st.iterations() * in.size()));
}
// The writer's UTF-8 check on text that is mostly non-ASCII (the check runs on every byte above 0x7F).
void WriteStringNonAscii(benchmark::State& st) {
  std::string in;
  while (in.size() < 64 * 1024) in += "Grüße, 世界! Привет 👋 — ";
  for (auto _ : st) {
    auto out = zv::json::quoteString(in);
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(int64_t(st.iterations() * in.size()));
}
}  // namespace

BENCHMARK(RecordDecodeEncode);
BENCHMARK(WriteStringNonAscii);
BENCHMARK(Baseline_DomParseDump_Page);
BENCHMARK(RawSpanData);
BENCHMARK(RawSpanThenRecordDecode);
BENCHMARK(Baseline_DomParseDump_Envelope);
