#include "core/http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "core/testsupport/test_server.h"

using namespace zv;
using namespace zv::http;
using zv::testing::Reply;
using zv::testing::TestServer;

TEST(Http, SendsMethodHeadersAndBody) {
  TestServer srv;
  srv.on("PATCH", "/x", Reply{201, R"({"ok":1})"});
  Client c;
  Request req{.method = "PATCH",
              .url = srv.url() + "/x?q=a+b",
              .headers = {{"Content-Type", "application/json"}},
              .body = std::string(R"({"a":1})")};
  auto r = c.send(req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, R"({"ok":1})");
  auto got = srv.last();
  EXPECT_EQ(got.method, "PATCH");
  EXPECT_EQ(got.target, "/x?q=a+b");
  EXPECT_EQ(got.body, R"({"a":1})");
  EXPECT_EQ(got.header("Content-Type"), "application/json");
  EXPECT_FALSE(got.hasHeader("Expect"));
}

TEST(Http, RedirectsKeepAuthorizationOnlyForSameHostOrSubdomain) {
  TestServer target, origin;
  target.on("GET", "/final", Reply{200, "done"});
  // 127.0.0.1 and localhost are different hosts: Authorization must be dropped.
  origin.on(
      "GET", "/away",
      Reply{302, "", "text/plain", {{"Location", "http://localhost:" + std::to_string(target.port()) + "/final"}}});
  origin.on("GET", "/same", Reply{302, "", "text/plain", {{"Location", "/final"}}});
  origin.on("GET", "/final", Reply{200, "here"});
  Client c;
  Request away{.url = origin.url() + "/away", .headers = {{"Authorization", "Bearer t"}}};
  auto r = c.send(away);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "done");
  EXPECT_FALSE(target.last().hasHeader("Authorization"));

  Request same{.url = origin.url() + "/same", .headers = {{"Authorization", "Bearer t"}}};
  r = c.send(same);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "here");
  EXPECT_EQ(origin.last().header("Authorization"), "Bearer t");
}

TEST(Http, PostBecomesGetOn303AndRedirectLimitHolds) {
  TestServer srv;
  srv.on("POST", "/form", Reply{303, "", "text/plain", {{"Location", "/result"}}});
  srv.on("GET", "/result", Reply{200, "ok"});
  int hops = 0;
  srv.on("GET", "/loop", [&](const auto&) {
    ++hops;
    return Reply{302, "", "text/plain", {{"Location", "/loop"}}};
  });
  Client c;
  auto r = c.send(Request{.method = "POST", .url = srv.url() + "/form", .body = std::string("x")});
  ASSERT_TRUE(r);
  EXPECT_EQ(srv.last().method, "GET");
  EXPECT_EQ(srv.last().body, "");
  auto loop = c.send(Request{.url = srv.url() + "/loop"});
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().text().find("stopped after 10 redirects"), std::string::npos);
  EXPECT_EQ(hops, 11);
}

TEST(Http, TimeoutAndConnectionErrorsAreReadable) {
  TestServer srv;
  srv.on("GET", "/slow", Reply{200, "late", "text/plain", {}, std::chrono::milliseconds(1500)});
  Client quick(ClientOptions{.timeout = std::chrono::milliseconds(300)});
  auto r = quick.send(Request{.url = srv.url() + "/slow"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("timeout"), std::string::npos) << r.error().text();

  auto refused = Client().send(Request{.url = "http://127.0.0.1:1/x"});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("GET \"http://127.0.0.1:1/x\": "), std::string::npos);
  EXPECT_FALSE(Client().send(Request{.url = "ftp://127.0.0.1/x"}));
  EXPECT_FALSE(Client().send(Request{.url = "not a url"}));
}

TEST(Http, ErrorTextsNeverShowUserInfo) {
  TestServer srv;
  srv.on("GET", "/slow", Reply{200, "late", "text/plain", {}, std::chrono::milliseconds(1500)});
  srv.on("GET", "/to-ftp", Reply{302, "", "text/plain", {{"Location", "ftp://joe:hunter2@127.0.0.1/f"}}});
  srv.on("GET", "/loop", Reply{302, "", "text/plain", {{"Location", "/loop"}}});
  const std::string authority = "127.0.0.1:" + std::to_string(srv.port());
  struct Case {
    std::string url;
    std::string want;  // the start of the error text
    std::chrono::milliseconds timeout{0};
  } cases[] = {
      {"http://joe:hunter2@127.0.0.1:1/x", "GET \"http://127.0.0.1:1/x\": "},
      {"ftp://joe:hunter2@127.0.0.1/x", "GET \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"http://joe:hunter2@/x", "invalid URL \"http:///x\": missing host"},
      {"http://joe:hunter2@h:99999/x", "invalid URL \"http://h:99999/x\": bad port"},
      {"http://joe:hunter2@" + authority + "/slow", "GET \"http://" + authority + "/slow\": timeout",
       std::chrono::milliseconds(300)},
      {"http://joe:hunter2@" + authority + "/to-ftp", "GET \"ftp://127.0.0.1/f\": unsupported protocol scheme"},
      {"http://joe:hunter2@" + authority + "/loop",
       "GET \"http://" + authority + "/loop\": stopped after 10 redirects"},
  };
  for (const auto& c : cases) {
    auto r = Client().send(Request{.url = c.url, .timeout = c.timeout});
    ASSERT_FALSE(r) << c.url;
    EXPECT_TRUE(r.error().text().starts_with(c.want)) << r.error().text();
    EXPECT_EQ(r.error().text().find("hunter2"), std::string::npos) << r.error().text();
  }
}

TEST(Http, StreamsBothWaysAndCancels) {
  httplib::Server s;
  std::string received;
  s.Post("/echo", [&](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
    reader([&](const char* d, size_t n) {
      received.append(d, n);
      return true;
    });
    res.set_content(std::string(1 << 20, 'z'), "application/octet-stream");
  });
  s.Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return sink.write("chunk", 5);
    });
  });
  int port = s.bind_to_any_port("127.0.0.1");
  std::thread t([&] { s.listen_after_bind(); });

  size_t sent = 0;
  const size_t total = 3 << 20;
  size_t got = 0;
  int status = 0;
  Request up{.method = "POST", .url = "http://127.0.0.1:" + std::to_string(port) + "/echo"};
  up.bodySource = [&](char* buf, size_t cap) {
    size_t n = std::min(cap, total - sent);
    std::memset(buf, 'a', n);
    sent += n;
    return n;
  };
  up.onHeaders = [&](int st, const Headers&) { status = st; };
  up.onData = [&](std::string_view chunk) {
    got += chunk.size();
    return true;
  };
  auto r = Client().send(up);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(received.size(), total);
  EXPECT_EQ(got, size_t(1 << 20));
  EXPECT_TRUE(r->body.empty());

  Request endless{.url = "http://127.0.0.1:" + std::to_string(port) + "/endless"};
  endless.cancel = std::make_shared<std::atomic<bool>>(false);
  endless.onData = [](std::string_view) { return true; };
  std::thread canceller([flag = endless.cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    flag->store(true);
  });
  auto c = Client().send(endless);
  canceller.join();
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().text().find("request cancelled"), std::string::npos);
  s.stop();
  t.join();
}

TEST(Http, ConnectsOnlyToTheGivenAddress) {
  TestServer srv;
  srv.on("GET", "/", Reply{200, "pinned"});
  // The name does not resolve; the pinned address is used and the Host header keeps the name.
  Request req{.url = "http://pinned.invalid:" + std::to_string(srv.port()) + "/", .connectIp = "127.0.0.1"};
  auto r = Client().send(req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "pinned");
  EXPECT_EQ(srv.last().header("Host"), "pinned.invalid:" + std::to_string(srv.port()));
}

TEST(Http, ConcurrentRequestsShareTheClient) {
  TestServer srv;
  srv.on("GET", "/n", Reply{200, "ok"});
  Client c;
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 25; ++k)
        if (auto r = c.send(Request{.url = srv.url() + "/n"}); r && r->body == "ok") ++ok;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 200);
}

TEST(Http, UrlHelpers) {
  auto u = parseUrl("https://[::1]:8443/a/b?x=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "::1");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->path, "/a/b?x=1");
  EXPECT_EQ(resolveUrl("http://h:81/a/b?q", "c"), "http://h:81/a/c");
  EXPECT_EQ(resolveUrl("http://h/a/b", "/z"), "http://h/z");
  EXPECT_EQ(resolveUrl("https://h/a", "//o/p"), "https://o/p");
  EXPECT_FALSE(parseUrl("http://h:99999/"));
  EXPECT_FALSE(parseUrl("http:///x"));
}
