#include "host/bindings.h"

#include <gtest/gtest.h>

using namespace zv;

namespace {
struct Pair {
  std::string name;
  int64_t n = 0;
};
constexpr auto recordFields(std::type_identity<Pair>) {
  return std::make_tuple(json::field("name", &Pair::name), json::field("n", &Pair::n));
}

Result<Pair> Echo(App&, std::string s, int64_t n, bool b, double d, json::Value v, std::vector<std::string> list,
                  std::optional<std::string> opt, json::Raw raw) {
  return Pair{s + "|" + (b ? "t" : "f") + "|" + std::to_string(d) + "|" + json::dump(v) + "|" +
                  std::to_string(list.size()) + "|" + opt.value_or("<null>") + "|" + raw.bytes,
              n};
}
Result<json::Raw> Raw(App&, std::string body) { return json::Raw{body}; }
Result<void> Nothing(App&) { return {}; }
Result<std::string> Fails(App&) { return fail("boom: 404 not found"); }
}  // namespace

TEST(Bindings, DecodesArgumentsByPositionAndEncodesResults) {
  auto app = NewApp(nullptr, nullptr);
  Bindings b;
  b.add("Echo", &Echo);
  b.add("Raw", &Raw);
  b.add("Nothing", &Nothing);
  b.add("Fails", &Fails);

  struct Case {
    const char* name;
    const char* args;
    std::string want;  // result JSON, or "!" + error text
  } cases[] = {
      {"main.App.Echo", R"(["s",7,true,1.5,{"b":1,"a":2},["x","y"],null,{ "k" : 1 }])",
       R"({"name":"s|t|1.500000|{\"a\":2,\"b\":1}|2|<null>|{ \"k\" : 1 }","n":7})"},
      {"Echo", R"(["s",7,false,2,null,[],"o",[1]])", R"({"name":"s|f|2.000000|null|0|o|[1]","n":7})"},
      {"Raw", R"(["[1, 2]"])", "[1, 2]"},
      {"Raw", R"([""])", "null"},
      {"Nothing", "[]", "null"},
      {"Nothing", "", "null"},
      {"Nothing", "null", "null"},
      {"Fails", "[]", "!boom: 404 not found"},
      {"Missing", "[]", "!unknown binding: Missing"},
      {"main.App.Nope", "[]", "!unknown binding: main.App.Nope"},
      {"Nothing", "[1]", "!Nothing: expected 0 arguments, got 1"},
      {"Raw", "[]", "!Raw: expected 1 argument, got 0"},
      {"Raw", "[5]", "!Raw: argument 1: expected string (cannot decode number into string)"},
      {"Echo", R"(["s","7",true,1,null,[],null,1])",
       "!Echo: argument 2: expected integer (cannot decode string into integer)"},
      {"Echo", R"(["s",7.0,true,1,null,[],null,1])",
       "!Echo: argument 2: expected integer (cannot decode number 7.0 into an integer)"},
      {"Echo", R"(["s",7,true,1,null,[1],null,1])",
       "!Echo: argument 6: expected array of strings (cannot decode number into string)"},
      {"Raw", R"({"a":1})", "!Raw: arguments must be a JSON array"},
      {"Raw", R"(["x",)", "!Raw: malformed arguments: invalid JSON at offset 5: unexpected end of input"},
  };
  for (const auto& c : cases) {
    auto r = b.call(*app, c.name, c.args);
    std::string got = r ? *r : "!" + r.error().text();
    EXPECT_EQ(got, c.want) << c.name << " " << c.args;
  }
}

TEST(Bindings, DescribesItself) {
  Bindings b;
  b.add("Echo", &Echo);
  b.add("Nothing", &Nothing);
  b.add("Fails", &Fails);
  EXPECT_EQ(b.describe(),
            R"({"bindings":[{"name":"Echo","params":["text","int","bool","double","json","text[]","text?","raw"],"result":"json"},)"
            R"({"name":"Fails","params":[],"result":"text"},{"name":"Nothing","params":[],"result":"void"}]})");
}

TEST(Bindings, AllRegisteredBindingsHaveUniqueUpperCamelNames) {
  Bindings b;
  registerAllBindings(b);
  ASSERT_FALSE(b.entries().empty());
  for (const auto& [name, e] : b.entries()) {
    EXPECT_TRUE(name[0] >= 'A' && name[0] <= 'Z') << name;
    EXPECT_EQ(name.find_first_of(" ."), std::string::npos) << name;
  }
  EXPECT_TRUE(b.has("main.App.GetLogs"));
}
