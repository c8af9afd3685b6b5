/*
 * Tests Registry over a Counter context. It checks calls by bare and prefixed names, null handling
 * in lenient and strict registries, argument errors, and the description of entries together with
 * the records their results use. Add, Note and List are registered on both registries. One Counter
 * is shared by all cases, so Add's totals build up in case order.
 */
#include "core/registry.h"

#include <gtest/gtest.h>

using namespace zv;

namespace {

struct Counter {
  int64_t total = 0;
};

// Record whose note is optional and omitEmpty, so its description marks it both optional and
// nullable.
struct Item {
  std::string id;
  std::optional<std::string> note;
  std::vector<int64_t> sizes;
};
constexpr auto recordFields(std::type_identity<Item>) {
  return std::make_tuple(json::field("id", &Item::id), json::field("note", &Item::note, json::omitEmpty),
                         json::field("sizes", &Item::sizes));
}
struct Page {
  std::vector<Item> items;
  std::map<std::string, Item> byId;
  json::Raw extra;
  bool more = false;
};
// extra is Raw with omitEmpty, so it is described as optional but not nullable. An empty extra is
// left out of the encoded page.
constexpr auto recordFields(std::type_identity<Page>) {
  return std::make_tuple(json::field("items", &Page::items), json::field("byId", &Page::byId),
                         json::field("extra", &Page::extra, json::omitEmpty), json::field("more", &Page::more));
}

// Returns the running total, so each expected result depends on the cases before it.
Result<int64_t> Add(Counter& c, int64_t n) { return c.total += n; }
Result<void> Note(Counter&, std::optional<std::string>) { return {}; }
// byId stays empty and encodes as {}, while the empty extra is omitted.
Result<Page> List(Counter&) { return Page{{Item{"a", "n", {1, 2}}}, {}, {}, true}; }

}  // namespace

// Traced in order: 2, then 5, then lenient null as zero leaves 5. Strict null into an integer
// fails before Add runs, so the total stays 5, and 1.5 fails too, so [1] gives 6. Strict has no
// prefix, so "ns.Add" is unknown there. Note still takes null in strict mode because its parameter
// is optional.
TEST(Registry, PrefixNullsAndContext) {
  Registry<Counter> lenient(Registry<Counter>::Options{"ns.", true});
  Registry<Counter> strict(Registry<Counter>::Options{"", false});
  for (auto* r : {&lenient, &strict}) {
    r->add("Add", &Add);
    r->add("Note", &Note);
    r->add("List", &List);
  }
  Counter c;
  struct Case {
    Registry<Counter>* reg;
    const char* name;
    const char* args;
    std::string want;  // result JSON, or "!" + error text
  } cases[] = {
      {&lenient, "ns.Add", "[2]", "2"},
      {&lenient, "Add", "[3]", "5"},
      {&lenient, "Add", "[null]", "5"},
      {&lenient, "other.Add", "[1]", "!unknown binding: other.Add"},
      {&strict, "Add", "[null]", "!Add: argument 1: expected integer (cannot decode null into integer)"},
      {&strict, "ns.Add", "[1]", "!unknown binding: ns.Add"},
      {&strict, "Note", "[null]", "null"},
      {&strict, "Add", "[1.5]", "!Add: argument 1: expected integer (cannot decode number 1.5 into an integer)"},
      {&strict, "Add", "[1]", "6"},
      {&strict, "List", "[]", R"({"items":[{"id":"a","note":"n","sizes":[1,2]}],"byId":{},"more":true})"},
  };
  for (const auto& cs : cases) {
    auto r = cs.reg->call(c, cs.name, cs.args);
    EXPECT_EQ(r ? *r : "!" + r.error().text(), cs.want) << cs.name << " " << cs.args;
  }
  EXPECT_TRUE(lenient.has("ns.List"));
  EXPECT_FALSE(strict.has("ns.List"));
}

// Entries come out in name order because they live in a std::map. Both Item and Page land in the
// catalogue, each once.
TEST(Registry, DescribesResultTypesAndTheirRecords) {
  Registry<Counter> r;
  r.add("Add", &Add);
  r.add("List", &List);
  r.add("Note", &Note);
  json::Writer w;
  json::RecordCatalogue records;
  r.describeEntries(w, records);
  EXPECT_EQ(w.out, R"([{"name":"Add","params":["int"],"result":"int","returns":"integer"},)"
                   R"({"name":"List","params":[],"result":"json","returns":{"record":"Page"}},)"
                   R"({"name":"Note","params":["text?"],"result":"void","returns":"void"}])");
  EXPECT_TRUE(records.conflicts.empty());
  ASSERT_EQ(records.records.size(), 2u);
  EXPECT_EQ(records.records["Item"],
            R"([{"key":"id","type":"string","optional":false,"nullable":false},)"
            R"({"key":"note","type":"string","optional":true,"nullable":true},)"
            R"({"key":"sizes","type":{"array":"integer"},"optional":false,"nullable":false}])");
  EXPECT_EQ(records.records["Page"],
            R"([{"key":"items","type":{"array":{"record":"Item"}},"optional":false,"nullable":false},)"
            R"({"key":"byId","type":{"map":{"record":"Item"}},"optional":false,"nullable":false},)"
            R"({"key":"extra","type":"raw","optional":true,"nullable":false},)"
            R"({"key":"more","type":"boolean","optional":false,"nullable":false}])");
}

namespace other {
// Has the same record name as the outer Item but different fields.
struct Item {
  int64_t n = 0;
};
constexpr auto recordFields(std::type_identity<Item>) { return std::make_tuple(json::field("n", &Item::n)); }
}  // namespace other

// The catalogue ends up listing "Item" as a conflict exactly once, even though the outer Item is
// described twice around other::Item.
TEST(Registry, TwoRecordsOfOneNameAreAConflict) {
  json::Writer w;
  json::RecordCatalogue c;
  json::describeType<std::vector<Item>>(w, c);
  json::describeType<other::Item>(w, c);
  json::describeType<Item>(w, c);
  EXPECT_EQ(c.conflicts, std::vector<std::string>{"Item"});
}
