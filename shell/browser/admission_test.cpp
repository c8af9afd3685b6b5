/*
 * Tests Admission, which decides for each request head whether to admit it, refuse it with a
 * status, or redirect it while setting the session cookie. The table test covers the key header,
 * the session cookie together with the Sec-Fetch-Site mark, Host and Origin matching against the
 * port, and the JSON type required on the call path. Further tests cover key and code query
 * parameters that become redirects, single-use codes and their lifetime, a port learned after
 * construction, keys read from the environment, and withoutSecrets stripping the key and session
 * from headers passed onwards.
 */
#include "shell/browser/admission.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

using namespace zv;
using namespace zv::browser;
using ::testing::HasSubstr;

namespace {

// At 40 characters the key clears the 32-character minimum that keyFromEnvironment enforces, and
// it differs from kSecret, so the "key as the cookie" case really tests the wrong value.
const std::string kKey(40, 'k');
const std::string kSecret(64, 's');
constexpr int kPort = 4711;

// Headers are a list, not a map, so a case can send the same header twice and check that
// duplicates are refused; no body is set, since check sees heads only.
WebRequest head(std::string method, std::string path, std::string query, http::Headers h) {
  WebRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.rawQuery = std::move(query);
  r.headers = std::move(h);
  return r;
}

TEST(Admission, VerdictsOfRequestHeads) {
  const std::string host = "127.0.0.1:4711";
  const std::string cookie = "zavik_session=" + kSecret;
  struct Case {
    const char* what;
    WebRequest req;
    // A nonzero status is the Refuse status expected: 403 when admission fails, 415 when an
    // admitted call to the call path is not JSON.
    int status;  // 0 admitted
  } cases[] = {
      {"key header", head("GET", "/", "", {{"Host", host}, {"X-Zavik-Key", kKey}}), 0},
      {"key header, any fetch mark",
       head("GET", "/", "", {{"Host", host}, {"x-zavik-key", kKey}, {"Sec-Fetch-Site", "cross-site"}}), 0},
      {"nothing", head("GET", "/", "", {{"Host", host}}), 403},
      {"wrong key header", head("GET", "/", "", {{"Host", host}, {"X-Zavik-Key", kKey + "x"}}), 403},
      {"wrong key header beside a good cookie",
       head("GET", "/", "",
            {{"Host", host}, {"X-Zavik-Key", "no"}, {"Cookie", cookie}, {"Sec-Fetch-Site", "same-origin"}}),
       403},
      {"two key headers", head("GET", "/", "", {{"Host", host}, {"X-Zavik-Key", kKey}, {"X-Zavik-Key", kKey}}), 403},
      {"cookie, same-origin",
       head("GET", "/", "", {{"Host", host}, {"Cookie", cookie}, {"Sec-Fetch-Site", "same-origin"}}), 0},
      {"cookie, typed address",
       head("GET", "/", "", {{"Host", host}, {"Cookie", "a=1; " + cookie + "; b=2"}, {"Sec-Fetch-Site", "none"}}), 0},
      {"cookie in a second Cookie line",
       head("GET", "/", "", {{"Host", host}, {"Cookie", "a=1"}, {"Cookie", cookie}, {"Sec-Fetch-Site", "none"}}), 0},
      {"cookie from another local port",
       head("GET", "/", "", {{"Host", host}, {"Cookie", cookie}, {"Sec-Fetch-Site", "same-site"}}), 403},
      {"cookie from another site",
       head("GET", "/", "", {{"Host", host}, {"Cookie", cookie}, {"Sec-Fetch-Site", "cross-site"}}), 403},
      {"cookie without the mark", head("GET", "/", "", {{"Host", host}, {"Cookie", cookie}}), 403},
      {"cookie, mark twice",
       head("GET", "/", "",
            {{"Host", host}, {"Cookie", cookie}, {"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Site", "same-site"}}),
       403},
      {"wrong cookie",
       head("GET", "/", "",
            {{"Host", host}, {"Cookie", "zavik_session=" + std::string(64, 't')}, {"Sec-Fetch-Site", "same-origin"}}),
       403},
      {"the key as the cookie",
       head("GET", "/", "", {{"Host", host}, {"Cookie", "zavik_session=" + kKey}, {"Sec-Fetch-Site", "same-origin"}}),
       403},
      {"old key cookie",
       head("GET", "/", "", {{"Host", host}, {"Cookie", "zavik_key=" + kKey}, {"Sec-Fetch-Site", "same-origin"}}), 403},
      {"own origin",
       head("GET", "/__zavik/events", "",
            {{"Host", host},
             {"Cookie", cookie},
             {"Sec-Fetch-Site", "same-origin"},
             {"Origin", "http://127.0.0.1:4711"}}),
       0},
      {"own origin by name",
       head("GET", "/", "", {{"Host", host}, {"X-Zavik-Key", kKey}, {"Origin", "http://LOCALHOST:4711"}}), 0},
      {"origin of another port",
       head("GET", "/__zavik/events", "", {{"Host", host}, {"X-Zavik-Key", kKey}, {"Origin", "http://127.0.0.1:9000"}}),
       403},
      {"opaque origin",
       head("POST", "/__zavik/call", "",
            {{"Host", host},
             {"Cookie", cookie},
             {"Sec-Fetch-Site", "same-origin"},
             {"Origin", "null"},
             {"Content-Type", "application/json"}}),
       403},
      {"https origin",
       head("GET", "/", "", {{"Host", host}, {"X-Zavik-Key", kKey}, {"Origin", "https://127.0.0.1:4711"}}), 403},
      {"foreign host", head("GET", "/", "", {{"Host", "evil.example:4711"}, {"X-Zavik-Key", kKey}}), 403},
      {"look-alike host", head("GET", "/", "", {{"Host", "localhost.evil.example:4711"}, {"X-Zavik-Key", kKey}}), 403},
      {"other port in host", head("GET", "/", "", {{"Host", "127.0.0.1:4712"}, {"X-Zavik-Key", kKey}}), 403},
      {"host by name", head("GET", "/", "", {{"Host", "LocalHost:4711"}, {"X-Zavik-Key", kKey}}), 0},
      {"no host", head("GET", "/", "", {{"X-Zavik-Key", kKey}}), 403},
      {"two hosts", head("GET", "/", "", {{"Host", host}, {"Host", host}, {"X-Zavik-Key", kKey}}), 403},
      {"call as JSON",
       head("POST", "/__zavik/call", "",
            {{"Host", host}, {"X-Zavik-Key", kKey}, {"Content-Type", "application/json; charset=utf-8"}}),
       0},
      {"call as text",
       head("POST", "/__zavik/call", "", {{"Host", host}, {"X-Zavik-Key", kKey}, {"Content-Type", "text/plain"}}), 415},
      {"call as a form",
       head("POST", "/__zavik/call", "",
            {{"Host", host},
             {"Cookie", cookie},
             {"Sec-Fetch-Site", "same-origin"},
             {"Content-Type", "application/x-www-form-urlencoded"}}),
       415},
      {"call without a type", head("POST", "/__zavik/call", "", {{"Host", host}, {"X-Zavik-Key", kKey}}), 415},
      {"call, look-alike type",
       head("POST", "/__zavik/call", "",
            {{"Host", host}, {"X-Zavik-Key", kKey}, {"Content-Type", "application/jsonx"}}),
       415},
      {"call without admission, as text",
       head("POST", "/__zavik/call", "", {{"Host", host}, {"Content-Type", "text/plain"}}), 403},
      {"other posts need no JSON",
       head("POST", "/api/v1/files", "",
            {{"Host", host}, {"X-Zavik-Key", kKey}, {"Content-Type", "multipart/form-data; boundary=x"}}),
       0},
      {"wrong key parameter", head("GET", "/", "key=nope", {{"Host", host}, {"X-Zavik-Key", kKey}}), 403},
      {"key of another name", head("GET", "/", "xkey=" + kKey, {{"Host", host}}), 403},
      {"unknown code", head("GET", "/", "code=" + std::string(64, 'c'), {{"Host", host}}), 403},
  };
  for (auto& c : cases) {
    // Each case gets a fresh Admission, so nothing issued or used by one case can affect another.
    Admission a(kKey, kSecret, kPort);
    Verdict v = a.check(c.req);
    if (c.status == 0) {
      // The verdict's status and text are printed so that a wrongly refused case shows why it was
      // refused.
      EXPECT_EQ(v.kind, Verdict::Kind::Admit) << c.what << ": " << v.status << " " << v.text;
    } else {
      EXPECT_EQ(v.kind, Verdict::Kind::Refuse) << c.what;
      EXPECT_EQ(v.status, c.status) << c.what;
    }
  }
}

// A key parameter is removed from the query, along with its escaped spelling, and the remaining
// parameters keep their order. A leading "//" or "/\" is collapsed so the Location stays a path on
// this host, and spaces, "?" and "#" in the path are escaped. GET and HEAD get 302 while POST gets
// 307, and the cookie carries only the secret.
TEST(Admission, KeyParameterRedirectsWithTheSessionCookieNeverTheKey) {
  const std::string host = "127.0.0.1:4711";
  struct Case {
    std::string method, path, query, location;
    int status;
  } cases[] = {
      {"GET", "/", "key=" + kKey, "/", 302},
      {"GET", "/some/page", "x=1&key=" + kKey + "&y=a%20b", "/some/page?x=1&y=a%20b", 302},
      {"GET", "/deep", "k%65y=" + kKey, "/deep", 302},  // the parameter name may be escaped
      {"GET", "//evil.example/x", "key=" + kKey, "/evil.example/x", 302},
      {"GET", "/\\evil.example", "key=" + kKey, "/evil.example", 302},
      {"GET", "/a b/c?d#e", "key=" + kKey, "/a%20b/c%3Fd%23e", 302},
      {"HEAD", "/", "key=" + kKey, "/", 302},
      {"POST", "/__zavik/call", "key=" + kKey, "/__zavik/call", 307},
  };
  for (const auto& c : cases) {
    Admission a(kKey, kSecret, kPort);
    Verdict v = a.check(head(c.method, c.path, c.query, {{"Host", host}}));
    // ASSERT stops the case here, so location and cookie are only compared on a real redirect.
    ASSERT_EQ(v.kind, Verdict::Kind::Redirect) << c.path << "?" << c.query;
    EXPECT_EQ(v.status, c.status) << c.query;
    EXPECT_EQ(v.location, c.location) << c.query;
    EXPECT_EQ(v.setCookie, "zavik_session=" + kSecret + "; HttpOnly; SameSite=Strict; Path=/");
    EXPECT_EQ(v.setCookie.find(kKey), std::string::npos);
  }
}

// Codes come from issueCode as 64 characters, each one different and not equal to the key. A code
// that is used is consumed, and an expired code is discarded when it is checked.
TEST(Admission, CodesAdmitOnceWithinTheirLifetime) {
  const std::string host = "127.0.0.1:4711";
  Admission a(kKey, kSecret, kPort);
  auto t0 = Admission::Clock::now();
  std::string first = a.issueCode(t0), second = a.issueCode(t0), late = a.issueCode(t0);
  ASSERT_EQ(first.size(), 64u);
  EXPECT_NE(first, second);
  EXPECT_NE(first, kKey);
  auto use = [&](const std::string& code, Admission::Clock::time_point at) {
    return a.check(head("GET", "/", "code=" + code, {{"Host", host}}), at);
  };
  Verdict v = use(first, t0 + std::chrono::seconds(1));
  ASSERT_EQ(v.kind, Verdict::Kind::Redirect);
  EXPECT_EQ(v.location, "/");
  EXPECT_EQ(v.setCookie, "zavik_session=" + kSecret + "; HttpOnly; SameSite=Strict; Path=/");
  // The same code a second time is refused, one second after it admitted.
  EXPECT_EQ(use(first, t0 + std::chrono::seconds(2)).status, 403) << "a code admits once";
  // Using the code exactly at t0 + kCodeLifetime is refused, so the lifetime is an exclusive
  // bound.
  EXPECT_EQ(use(late, t0 + Admission::kCodeLifetime).status, 403) << "expired";
  // Checking it at t0 still refuses, because the expired check above removed the code.
  EXPECT_EQ(use(late, t0).status, 403) << "an expired code is gone even if time were to turn back";
  // Admitted at 59 seconds, so kCodeLifetime is longer than that.
  EXPECT_EQ(use(second, t0 + std::chrono::seconds(59)).kind, Verdict::Kind::Redirect);
  EXPECT_EQ(use("", t0).status, 403);
}

// Port 0 means not yet known, and every Host is refused, even one ending in ":0". After
// setPort(80), a Host with no port, "localhost", is admitted.
TEST(Admission, NoHostIsAcceptedBeforeThePortIsKnown) {
  Admission a(kKey, kSecret, 0);
  EXPECT_EQ(a.check(head("GET", "/", "", {{"Host", "127.0.0.1:0"}, {"X-Zavik-Key", kKey}})).status, 403);
  a.setPort(80);
  EXPECT_EQ(a.check(head("GET", "/", "", {{"Host", "localhost"}, {"X-Zavik-Key", kKey}})).kind, Verdict::Kind::Admit);
}

// The key must be at least 32 characters: 32 passes and 31 fails. The second message belongs to a
// character rule, which "&x=1" breaks. Every error names the variable and never repeats the
// refused value.
TEST(Admission, KeyFromTheEnvironment) {
  struct Case {
    const char* value;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"0123456789abcdef0123456789abcdef", nullptr},
      {"0123456789abcdef0123456789abcde", "at least 32 characters"},
      {"short", "at least 32 characters"},
      {"0123456789abcdef0123456789abcdef&x=1", "may hold only"},
  };
  for (const auto& c : cases) {
    setenv("ZAVIK_BROWSER_KEY", c.value, 1);
    auto k = keyFromEnvironment();
    if (!c.error) {
      ASSERT_TRUE(k) << c.value;
      EXPECT_EQ(*k, c.value);
    } else {
      ASSERT_FALSE(k) << c.value;
      EXPECT_THAT(k.error().text(), HasSubstr(c.error));
      EXPECT_THAT(k.error().text(), HasSubstr("ZAVIK_BROWSER_KEY"));
      EXPECT_EQ(k.error().text().find(c.value), std::string::npos) << "the refused key is not echoed";
    }
  }
  // Unsetting the variable both cleans up and switches keyFromEnvironment to making a fresh key,
  // which is 64 lowercase hex characters and differs on each call.
  unsetenv("ZAVIK_BROWSER_KEY");
  auto a = keyFromEnvironment(), b = keyFromEnvironment();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

// withoutSecrets drops the key header in any letter case and removes zavik_session and zavik_key
// from every Cookie line. The remaining cookies are rejoined with "; ", and a Cookie line left
// empty is dropped. Other headers keep their order.
TEST(Admission, SecretsNeverReachTheFront) {
  http::Headers in = {{"Host", "127.0.0.1:1"},
                      {"x-zavik-key", kKey},
                      {"Cookie", "theme=dark; zavik_session=" + kSecret + ";zavik_key=old; lang=en"},
                      {"Cookie", "zavik_session=" + kSecret},
                      {"Accept", "*/*"}};
  http::Headers want = {{"Host", "127.0.0.1:1"}, {"Cookie", "theme=dark; lang=en"}, {"Accept", "*/*"}};
  EXPECT_EQ(withoutSecrets(in), want);
}

}  // namespace
