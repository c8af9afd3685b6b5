/*
 * Tests the JSON layer: record decoding and encoding through recordFields tables, error texts for
 * wrong and malformed input, string escapes, member spans, generic values, number text, the UTF-8
 * repair policy and reencode. Each record type gets a free recordFields overload on
 * std::type_identity<T> that returns a tuple of field bindings, and the encoder writes members in
 * that tuple's order. Most tests are case tables, so each input sits next to its expected output
 * or error text.
 */
#include "core/json.h"
#include "core/json_reencode.h"

#include <gtest/gtest.h>

using namespace zv;
using namespace zv::json;

namespace {
// Small nested record, used as the elements of Rec::items, as Rec::parent and, in the UTF-8 test,
// as a plain record with one string member.
struct Inner {
  std::string name;
  int64_t count = 0;
};
// A member missing from the input stays at its zero: the parent {"name":"p"} comes back with
// "count":0.
constexpr auto recordFields(std::type_identity<Inner>) {
  return std::make_tuple(field("name", &Inner::name), field("count", &Inner::count));
}

// Holds one member of each supported kind: scalars, optionals, a vector, a nested record, a
// generic Value, a Raw span, a map, and two members marked omitEmpty.
struct Rec {
  std::string id;
  int64_t n = 0;
  double score = 0;
  bool flag = false;
  std::optional<std::string> note;
  std::optional<std::vector<Inner>> items;
  std::vector<std::string> tags;
  std::optional<Inner> parent;
  Value meta;
  Raw raw;
  std::string skipped;
  std::map<std::string, int64_t> counts;
};
// Members are encoded in this tuple's order. skipped and counts carry omitEmpty, so they vanish
// when empty, as the null test's output shows.
constexpr auto recordFields(std::type_identity<Rec>) {
  return std::make_tuple(field("id", &Rec::id), field("n", &Rec::n), field("score", &Rec::score),
                         field("flag", &Rec::flag), field("note", &Rec::note), field("items", &Rec::items),
                         field("tags", &Rec::tags), field("parent", &Rec::parent), field("meta", &Rec::meta),
                         field("raw", &Rec::raw), field("skipped", &Rec::skipped, omitEmpty),
                         field("counts", &Rec::counts, omitEmpty));
}
}  // namespace

// Unknown members ("extra" at the top, "zzz" inside items) are dropped. Output follows the table
// order, not the input order. meta, a generic Value, comes out with sorted keys; raw keeps its
// exact bytes and spaces; the map counts is written x before y.
TEST(Json, DecodeEncodeRoundTripInTableOrder) {
  auto r = decodeText<Rec>(R"({"extra":{"x":[1,2]},"tags":["a"],"n":-7,"id":"m1","score":1.5,"flag":true,
    "note":"hi","items":[{"name":"a","count":2,"zzz":1}],"parent":{"name":"p"},"meta":{"b":1,"a":[true]},
    "raw":{ "keep" : [1, 2] },"counts":{"y":2,"x":1}})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(
      encodeText(*r),
      R"({"id":"m1","n":-7,"score":1.5,"flag":true,"note":"hi","items":[{"name":"a","count":2}],"tags":["a"],)"
      R"("parent":{"name":"p","count":0},"meta":{"a":[true],"b":1},"raw":{ "keep" : [1, 2] },"counts":{"x":1,"y":2}})");
}

// Null and a missing member both give the zero of a plain member ("id":"" and "tags":[]).
// Optional, Value and Raw members encode as null instead.
TEST(Json, MissingAndNullMembersAreZero) {
  auto r = decodeText<Rec>(R"({"id":null,"items":null,"tags":null,"note":null})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(
      encodeText(*r),
      R"({"id":"","n":0,"score":0,"flag":false,"note":null,"items":null,"tags":[],"parent":null,"meta":null,"raw":null})");
  // A present but empty array still sets the optional, so it encodes as [] rather than null.
  auto empty = decodeText<Rec>(R"({"items":[]})");
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->items.has_value());
  EXPECT_NE(encodeText(*empty).find(R"("items":[])"), std::string::npos);
}

// Errors nest the field path, so a bad count inside items reads "field \"items\": field \"count\":
// ...". Integer members refuse a literal with a fraction or exponent even when its value is whole
// (3.0, 3e0), and they echo the literal in the message.
TEST(Json, WrongTypesFail) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"n":"3"})", "field \"n\": cannot decode string into integer"},
      {R"({"n":3.0})", "field \"n\": cannot decode number 3.0 into an integer"},
      {R"({"n":3e0})", "field \"n\": cannot decode number 3e0 into an integer"},
      {R"({"n":99999999999999999999})", "field \"n\": number 99999999999999999999 out of range"},
      {R"({"id":5})", "field \"id\": cannot decode number into string"},
      {R"({"flag":"true"})", "field \"flag\": cannot decode string into boolean"},
      {R"({"tags":"a"})", "field \"tags\": cannot decode string into array"},
      {R"({"items":[{"count":"x"}]})", "field \"items\": field \"count\": cannot decode string into integer"},
      {R"([1])", "cannot decode array into object"},
  };
  for (const auto& c : cases) {
    auto r = decodeText<Rec>(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().text(), c.want) << c.in;
  }
}

// Each text must fail both record decoding and isValid: empty input, an unclosed object or string,
// a missing colon, a bare minus, a leading zero, a partial literal, trailing text, a trailing
// comma, an unknown escape and a raw control byte.
TEST(Json, MalformedInputFailsWithoutCrash) {
  for (const char* bad : {"", "{", R"({"id":"x)", R"({"id" "x"})", "{\"n\":-}", "{\"n\":01}", "nul", "{} x", "[1,]",
                          "{\"a\":\"\\q\"}", "{\"a\":\"\x01\"}"}) {
    EXPECT_FALSE(decodeText<Rec>(bad)) << bad;
    EXPECT_FALSE(isValid(bad)) << bad;
  }
  // 5000 nested arrays must be refused by the depth limit, not by recursing that deep.
  std::string deep(5000, '[');
  EXPECT_FALSE(isValid(deep + std::string(5000, ']')));  // refused, not a stack overflow
}

TEST(Json, StringEscapesDecodeAndEncode) {
  auto r = decodeText<Inner>(R"({"name":"a\"b\\c\n\u00e9\ud83d\ude00\/"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "a\"b\\c\né😀/");
  EXPECT_EQ(quoteString(std::string("\x01\"\\\t é", 7)), R"("\u0001\"\\\t é")");
}

// memberSpan returns two layers. The outer one fails on non-object or malformed text; the inner
// one is empty when the key is absent. A found span keeps its inner spacing but not the spaces
// around it.
TEST(Json, MemberSpanKeepsExactBytes) {
  std::string body = R"({"success":true, "data" :  [ 1 , {"a" : "x"} ] ,"error":null})";
  auto span = memberSpan(body, "data");
  ASSERT_TRUE(span && *span);
  EXPECT_EQ(**span, R"([ 1 , {"a" : "x"} ])");
  auto missing = memberSpan(body, "nope");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(memberSpan("[1,2]", "data"));
  EXPECT_FALSE(memberSpan(R"({"data":[1,2})", "data"));
}

// Parsing and then dumping drops whitespace and sorts keys at every level ("a" before "z", "b"
// before "y").
TEST(Json, GenericValuesAreCompactWithSortedKeys) {
  auto v = parse(R"({ "z": 1, "a": {"y": [1, 2.5, "s"], "b": null} })");
  ASSERT_TRUE(v);
  EXPECT_EQ(dump(*v), R"({"a":{"b":null,"y":[1,2.5,"s"]},"z":1})");
  EXPECT_FALSE(parse("{bad"));
}

// Whole doubles are written without a fraction (1e6 gives 1000000). Very large and very small
// magnitudes use an exponent with a sign and at least two digits (1e+21, 1e-07).
TEST(Json, NumbersEncodeLikeTheWire) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {{0, "0"}, {1.5, "1.5"}, {1e6, "1000000"}, {1e21, "1e+21"}, {1e-7, "1e-07"}, {-0.25, "-0.25"}};
  for (const auto& c : cases) {
    Writer w;
    w.number(c.in);
    EXPECT_EQ(w.out, c.want);
  }
}

// Non-empty omitEmpty members are written like any others.
TEST(Json, OmitEmptyMembers) {
  Rec r;
  r.skipped = "x";
  r.counts["a"] = 1;
  auto out = encodeText(r);
  EXPECT_NE(out.find(R"("skipped":"x")"), std::string::npos);
  EXPECT_NE(out.find(R"("counts":{"a":1})"), std::string::npos);
}

// Ill-formed UTF-8 becomes U+FFFD, one per maximal ill-formed subpart, wherever the writer puts a
// string: plain strings, record members, generic values and their keys.
TEST(Json, InvalidUtf8IsReplacedOnePolicyEverywhere) {
  // R is the replacement sequence written once for each ill-formed subpart.
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    const char* what;
    std::string in;
    std::string want;
  } cases[] = {
      {"valid mix", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z"},
      {"highest scalar", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"truncated 2-byte at end", "a\xC3", "a" + R},
      {"truncated 3-byte at end", "a\xE2\x82", "a" + R},
      {"truncated 4-byte before ASCII", "\xF0\x9F\x98z", R + "z"},
      {"truncated then valid", "\xE2\x82\xC3\xA9", R + "\xC3\xA9"},
      {"overlong 2-byte slash", "\xC0\xAF", R + R},
      {"overlong 3-byte", "\xE0\x80\xAF", R + R + R},
      {"overlong 4-byte", "\xF0\x80\x80\xAF", R + R + R + R},
      {"high surrogate", "\xED\xA0\x80", R + R + R},
      {"low surrogate", "x\xED\xBF\xBFy", "x" + R + R + R + "y"},
      {"stray continuation",
       "a\x80"
       "b",
       "a" + R + "b"},
      {"run of continuations", "\x80\xBF\x80", R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"F5 lead", "\xF5\x80\x80\x80", R + R + R + R},
      {"FF byte", "\xFF", R},
      {"lead without continuation",
       "\xC3"
       "A",
       R + "A"},
  };
  // Every case is checked on four paths: validUtf8, quoteString, a record member, and a generic
  // value as both key and element. A truncated sequence such as "a\xE2\x82" gives one R for its
  // whole valid prefix. An overlong form such as "\xE0\x80\xAF" gives three, because E0 cannot
  // start a valid sequence when 80 follows it.
  for (const auto& c : cases) {
    EXPECT_EQ(validUtf8(c.in), c.want) << c.what;
    EXPECT_EQ(quoteString(c.in), "\"" + c.want + "\"") << c.what;
    EXPECT_EQ(encodeText(Inner{c.in, 1}), "{\"name\":\"" + c.want + "\",\"count\":1}") << c.what;
    Value v = Value::object();
    v[c.in] = std::vector<std::string>{c.in};
    EXPECT_EQ(dump(v), "{\"" + c.want + "\":[\"" + c.want + "\"]}") << c.what;
    // Whatever went in, the output is one valid JSON text.
    EXPECT_TRUE(isValid(quoteString(c.in))) << c.what;
  }
  // Control bytes and quotes inside a string are escaped, while ordinary text passes unchanged.
  EXPECT_EQ(quoteString("tab\tq\"\x01"), R"("tab\tq\"\u0001")");
}

// Keys that differ only in ill-formed UTF-8 are written as one repaired name; the object still carries
// that name once (a reader would keep an arbitrary duplicate), a well-formed key wins, and the written
// text is the one its own decoding writes again.
TEST(Json, KeysRepairedToOneNameAreWrittenOnce) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    const char* what;
    std::map<std::string, int64_t> in;
    std::string want;
  } cases[] = {
      {"two bad bytes", {{"a\xC3", 1}, {"a\xC4", 2}}, "{\"a" + R + "\":1}"},
      {"well-formed key wins", {{"a\xC3", 1}, {"a" + R, 2}}, "{\"a" + R + "\":2}"},
      {"not adjacent in byte order",
       {{"a\xC3z", 1}, {"a\xC3\x7f", 3}, {"a\xC4z", 2}},
       "{\"a" + R + "z\":1,\"a" + R + "\x7f\":3}"},
      {"ascending by written name",
       {{"a\xFF", 1}, {"a\xF0\x9F\x98\x80", 2}},
       "{\"a" + R + "\":1,\"a\xF0\x9F\x98\x80\":2}"},
      {"clean keys untouched", {{"b", 1}, {"a", 2}}, R"({"a":2,"b":1})"},
  };
  // In "two bad bytes" both keys repair to a+R, and the first in byte order (\xC3) keeps its 1. In
  // "well-formed key wins", a+R keeps its 2 even though a\xC3 sorts first. In "ascending by
  // written name", a\xFF sorts after the 4-byte key in the input, but its repaired name a+R starts
  // EF and so comes before F0.
  for (const auto& c : cases) {
    std::string once = encodeText(c.in);
    EXPECT_EQ(once, c.want) << c.what;
    EXPECT_TRUE(isValid(once)) << c.what;
    // Decoding the output and encoding it again must give the same text.
    auto back = decodeText<std::map<std::string, int64_t>>(once);
    ASSERT_TRUE(back.has_value()) << c.what;
    EXPECT_EQ(encodeText(*back), once) << c.what;
    Value v = Value::object();
    // The same keys in a generic Value must give the same text as the map.
    for (const auto& [k, n] : c.in) v[k] = n;
    EXPECT_EQ(dump(v), c.want) << c.what << " (generic value)";
  }
}

// One value read and written again: keys ascending at every level, the last of a repeated key kept,
// numbers by the caller's policy, the reader's errors passed on.
TEST(Json, ReencodeSortsKeysAndWritesNumbersByPolicy) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    const char* what;
    std::string in;
    std::string viaDouble;     // "ERROR: ..." for a failure (prefix match)
    std::string keepIntegers;  // same
  } cases[] = {
      {"nested keys, repeated key", R"({"b":{"z":1,"a":[3,{"y":true,"x":null}]},"a":2,"a":3})",
       R"({"a":3,"b":{"a":[3,{"x":null,"y":true}],"z":1}})", R"({"a":3,"b":{"a":[3,{"x":null,"y":true}],"z":1}})"},
      {"white space dropped", " { \"k\" : [ 1 , \"s\" ] } ", R"({"k":[1,"s"]})", R"({"k":[1,"s"]})"},
      {"scalars", R"(["caf\u00e9 \"q\"",false,null])", R"(["café \"q\"",false,null])", R"(["café \"q\"",false,null])"},
      {"decimals", "[1.50,1e2,-0.0,0.000001,1e21]", "[1.5,100,-0,0.000001,1e+21]", "[1.5,100.0,-0.0,1e-06,1e+21]"},
      {"beyond 2^53", "[9007199254740993]", "[9007199254740992]", "[9007199254740993]"},
      {"64-bit ends", "[18446744073709551615,-9223372036854775808]", "[18446744073709551616,-9223372036854775808]",
       "[18446744073709551615,-9223372036854775808]"},
      {"beyond 64 bits", "[123456789012345678901234567890,-18446744073709551617]",
       "[1.2345678901234568e+29,-18446744073709551616]", "[123456789012345678901234567890,-18446744073709551617]"},
      {"out of double range", "[1e999]", "ERROR: number 1e999 out of range", "[1e999]"},
      {"keys repaired to one name", "{\"a\xC3\":1,\"a\xC4\":2}", "{\"a" + R + "\":1}", "{\"a" + R + "\":1}"},
      {"truncated", R"({"a":[1,)", "ERROR: invalid JSON at offset 8: unexpected end of JSON input",
       "ERROR: invalid JSON at offset 8: unexpected end of JSON input"},
      {"not JSON", R"({"a":x})", "ERROR: invalid JSON at offset 5", "ERROR: invalid JSON at offset 5"},
      {"at the depth limit", "[[[[1]]]]", "[[[[1]]]]", "[[[[1]]]]"},
      {"beyond the depth limit", "[[[[[1]]]]]", "ERROR: invalid JSON at offset 5: nesting too deep",
       "ERROR: invalid JSON at offset 5: nesting too deep"},
  };
  // Each case runs under both number policies with maxDepth 4. Four nested arrays pass and a fifth
  // opening bracket fails. Under KeepIntegers a decimal literal keeps a fraction or exponent form
  // (1e2 gives 100.0), while ViaDouble writes 100.
  for (const auto& c : cases) {
    for (auto [numbers, want] : {std::pair{Numbers::ViaDouble, c.viaDouble}, {Numbers::KeepIntegers, c.keepIntegers}}) {
      Reader r(c.in);
      Writer w;
      auto res = reencode(r, w, numbers, 4);
      // reencode reads only one value, so r.end() is what rejects any text after it.
      if (res) res = r.end();
      std::string got = res ? w.out : "ERROR: " + res.error().text();
      // Errors are matched by prefix, so the reader may add detail after the expected text.
      if (want.starts_with("ERROR: ")) EXPECT_TRUE(got.starts_with(want)) << c.what << ": " << got;
      else EXPECT_EQ(got, want) << c.what;
    }
  }
}
