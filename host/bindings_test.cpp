/*
 * Checks the registry through its public calls: every supported parameter type and each way a call
 * can fail, compared as reply or error text. It then checks the shape of describe(), that every
 * returned type resolves to a scalar or a described record, and that registered names are well
 * formed.
 */
#include "host/bindings.h"

#include <gtest/gtest.h>

#include <set>

#include "shell/window_ops.h"

using namespace zv;

namespace {
struct Pair {
  std::string name;
  int64_t n = 0;
};
constexpr auto recordFields(std::type_identity<Pair>) {
  return std::make_tuple(json::field("name", &Pair::name), json::field("n", &Pair::n));
}

// Echo folds one argument of each supported type into a string, so a case shows its decoding: the
// double with six decimals, json::Value re-dumped, the list by size, the raw argument byte for
// byte.
Result<Pair> Echo(App&, std::string s, int64_t n, bool b, double d, json::Value v, std::vector<std::string> list,
                  std::optional<std::string> opt, json::Raw raw) {
  return Pair{s + "|" + (b ? "t" : "f") + "|" + std::to_string(d) + "|" + json::dump(v) + "|" +
                  std::to_string(list.size()) + "|" + opt.value_or("<null>") + "|" + raw.bytes,
              n};
}
// Returning json::Raw puts the bytes into the reply unchanged; an empty body comes back as null.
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

  // The cases show json::Value re-dumped with sorted keys while json::Raw keeps its spacing, an
  // integer accepted as a double but 7.0 refused as an integer, empty or null argument text
  // meaning no arguments, and argument numbers in errors counting from one.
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
  // A failure becomes "!" plus its text, so one comparison covers results and errors.
  for (const auto& c : cases) {
    auto r = b.call(*app, c.name, c.args);
    std::string got = r ? *r : "!" + r.error().text();
    EXPECT_EQ(got, c.want) << c.name << " " << c.args;
  }
}

// Entries come out in name order whatever the order of add; a record result is a reference into
// records, and windowOps must equal describeWindowOps() on its own.
TEST(Bindings, DescribesItselfTheWindowOperationsAndTheRecords) {
  Bindings b;
  b.add("Echo", &Echo);
  b.add("Nothing", &Nothing);
  b.add("Fails", &Fails);
  auto d = json::parse(b.describe());
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ((*d)["bindings"].dump(),
            R"([{"name":"Echo","params":["text","int","bool","double","json","text[]","text?","raw"],"result":"json",)"
            R"("returns":{"record":"Pair"}},{"name":"Fails","params":[],"result":"text","returns":"string"},)"
            R"({"name":"Nothing","params":[],"result":"void","returns":"void"}])");
  EXPECT_EQ((*d)["records"].dump(), R"({"Pair":[{"key":"name","nullable":false,"optional":false,"type":"string"},)"
                                    R"({"key":"n","nullable":false,"optional":false,"type":"integer"}]})");
  auto ops = json::parse(describeWindowOps());
  ASSERT_TRUE(ops);
  EXPECT_EQ((*d)["windowOps"], *ops);
}

// Every record a real binding returns is described, and no two records share a name.
TEST(Bindings, TheFullDescriptionHasEveryRecordOnce) {
  Bindings b;
  registerAllBindings(b);
  json::Writer w;
  json::RecordCatalogue records;
  // Describing only the entries exposes the catalogue, whose conflicts must be empty.
  b.describeEntries(w, records);
  EXPECT_TRUE(records.conflicts.empty()) << records.conflicts.front();
  auto d = json::parse(b.describe());
  ASSERT_TRUE(d) << d.error().text();
  // A type is a scalar name, an object {"record": name} that records must contain, or a one-key
  // object whose value is itself a type, checked recursively.
  std::function<void(const json::Value&)> check = [&](const json::Value& t) {
    if (t.is_string()) {
      static const std::set<std::string> scalars = {"string", "integer", "number", "boolean", "raw", "generic", "void"};
      EXPECT_TRUE(scalars.contains(t.get<std::string>())) << t.dump();
    } else if (t.contains("record")) {
      EXPECT_TRUE((*d)["records"].contains(t["record"].get<std::string>())) << t.dump();
    } else {
      ASSERT_EQ(t.size(), 1u) << t.dump();
      check(t.begin().value());
    }
  };
  for (const auto& e : (*d)["bindings"]) check(e["returns"]);
  for (const auto& [name, members] : (*d)["records"].items())
    for (const auto& m : members) check(m["type"]);
}

TEST(Bindings, AllRegisteredBindingsHaveUniqueUpperCamelNames) {
  Bindings b;
  registerAllBindings(b);
  ASSERT_FALSE(b.entries().empty());
  for (const auto& [name, e] : b.entries()) {
    EXPECT_TRUE(name[0] >= 'A' && name[0] <= 'Z') << name;
    EXPECT_EQ(name.find_first_of(" ."), std::string::npos) << name;
  }
  // has() is checked with the main.App. prefix that the UI calls by.
  EXPECT_TRUE(b.has("main.App.GetLogs"));
}
