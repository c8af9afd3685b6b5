#include "core/text.h"

#include <gtest/gtest.h>

using namespace zv::text;
using namespace std::chrono;

TEST(Text, FormatDuration) {
  struct Case {
    nanoseconds in;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {400us, "0s"},
      {500us, "1ms"},
      {245ms, "245ms"},
      {245ms + 499us, "245ms"},
      {999ms + 600us, "1s"},
      {1302ms, "1.302s"},
      {1302ms + 700us, "1.303s"},
      {2s, "2s"},
      {1500ms, "1.5s"},
      {60500ms, "1m0.5s"},
      {61s, "1m1s"},
      {3600s, "1h0m0s"},
      {3723s + 40ms, "1h2m3.04s"},
      {-245ms, "-245ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.in), c.want) << c.in.count();
}

TEST(Text, QueryEscape) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a+b"},
      {"a+b&c=d/e?f#g%", "a%2Bb%26c%3Dd%2Fe%3Ff%23g%25"},
      {"héllo", "h%C3%A9llo"},
      {"\n", "%0A"},
  };
  for (const auto& c : cases) EXPECT_EQ(queryEscape(c.in), c.want) << c.in;
}

TEST(Text, EscapeRequestTarget) {
  EXPECT_EQ(escapeRequestTarget("/channels/a b/é?q=x&y=%2F"), "/channels/a%20b/%C3%A9?q=x&y=%2F");
  EXPECT_EQ(escapeRequestTarget(std::string("/x\x01\x7f", 4)), "/x%01%7F");
  EXPECT_EQ(percentDecode("a%20b%2fc%zz+%"), "a b/c%zz+%");
  EXPECT_EQ(percentDecode("a+b", true), "a b");
}

TEST(Text, PathSegment) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"c-42_x.y~Z", "c-42_x.y~Z"},
      {"a/../b?x#y", "a%2F..%2Fb%3Fx%23y"},
      {"100%", "100%25"},
      {"%2F", "%252F"},  // an escape in an identifier is the identifier's own text
      {"a b", "a%20b"},
      {std::string("t\x00\t\r\n\x7f", 6), "t%00%09%0D%0A%7F"},
      {"héllo", "h%C3%A9llo"},
      {"👍", "%F0%9F%91%8D"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {".x", ".x"},
      // Everything else a path segment may hold arrives as given.
      {"!$&'()*+,;=:@[]", "!$&'()*+,;=:@[]"},
      {"+1", "+1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pathSegment(c.in), c.want) << quote(c.in);
    EXPECT_EQ(percentDecode(pathSegment(c.in)), c.in) << quote(c.in);
  }
}

TEST(Text, WithoutUserInfo) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://user:secret@api.example.test/api/v1", "https://api.example.test/api/v1"},
      {"http://user@127.0.0.1:8080/x?y=z", "http://127.0.0.1:8080/x?y=z"},
      {"http://:pw@h", "http://h"},
      {"http://a:b@c@h/p", "http://h/p"},  // the last "@" of the authority ends the user-info
      {"//u:p@h/p", "//h/p"},
      {"HTTPS://U:P@H", "HTTPS://H"},
      // An "@" after the authority is part of the path, query or fragment.
      {"http://h/users/@me", "http://h/users/@me"},
      {"http://h?to=a@b", "http://h?to=a@b"},
      {"http://h#a@b", "http://h#a@b"},
      {"https://api.example.test/api/v1", "https://api.example.test/api/v1"},
      {"mailto:someone@example.test", "mailto:someone@example.test"},
      {"not a url", "not a url"},
      {"", ""},
      {"x/y//u@h", "x/y//u@h"},
  };
  for (const auto& c : cases) EXPECT_EQ(withoutUserInfo(c.in), c.want) << c.in;
}

TEST(Text, IEquals) {
  struct Case {
    std::string_view a, b;
    bool same;
  } cases[] = {{"Content-Type", "content-type", true},
               {"X-ZAVIK-KEY", "x-zavik-key", true},
               {"", "", true},
               {"Host", "Hosts", false},
               {"a@", "a`", false},
               {"\xc3\x84", "\xc3\xa4", false}};
  for (const auto& c : cases) EXPECT_EQ(iequals(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST(Text, HtmlEscape) {
  EXPECT_EQ(htmlEscape(R"(<a href="x">'&'</a>)"), "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;");
  EXPECT_EQ(htmlEscape("plain"), "plain");
}

TEST(Text, CodePrefix) {
  EXPECT_EQ(codePrefix("ABCDEFGHIJK"), "ABCDEFGH");
  EXPECT_EQ(codePrefix("short"), "short");
  EXPECT_EQ(codePrefix(""), "");
  EXPECT_EQ(codePrefix("ééééééééé"), "éééééééé");  // characters, not bytes
}

TEST(Text, Base64RoundTrip) {
  struct Case {
    std::string raw, enc;
  } cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.raw), c.enc);
    auto d = base64Decode(c.enc);
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(*d, c.raw);
  }
}

TEST(Text, Base64RejectsMalformed) {
  for (const char* bad : {"Zg=", "Z===", "Zm9v!A==", "Zg==Zg==", "data:Zg==", "Zm 9v", "=Zg="}) {
    auto d = base64Decode(bad);
    EXPECT_FALSE(d) << bad;
    if (!d) {
      EXPECT_NE(d.error().text().find("illegal base64 data at input byte"), std::string::npos);
    }
  }
}

TEST(Text, HexAndQuote) {
  EXPECT_EQ(hexLower(std::string("\x00\xab\x10", 3)), "00ab10");
  EXPECT_EQ(quote("a\"b\\c\nd"), R"("a\"b\\c\nd")");
}

TEST(Text, ClockStampCutsMilliseconds) {
  setenv("TZ", "UTC", 1);
  tzset();
  auto t = system_clock::time_point(seconds(9 * 3600 + 5 * 60 + 3)) + microseconds(999'900);
  EXPECT_EQ(clockStamp(t), "09:05:03.999");
  EXPECT_EQ(clockStamp(system_clock::time_point(seconds(23 * 3600 + 59 * 60 + 59))), "23:59:59.000");
}
