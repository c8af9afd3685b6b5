// The remote media fetch against addresses beyond loopback. Run only through host/web/netns_test.sh:
// every test checks first that it sits in a network namespace of its own and skips otherwise.
#include "chat/remote_media.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <sched.h>
#include <unistd.h>

#include <httplib.h>

#include <future>
#include <thread>

#include "api/testing/api_fixture.h"
#include "core/text.h"

using namespace zv;

namespace {

constexpr const char* kPeerAddr = "203.0.113.1";

bool isolated() {
  const char* flag = std::getenv("ZV_NETNS_ISOLATED");
  if (!flag || std::string(flag) != "1") return false;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool ok = true;
  for (auto* i = list; i; i = i->ifa_next) {
    std::string name = i->ifa_name ? i->ifa_name : "";
    if (name != "lo" && name != "zvweb0") ok = false;
  }
  freeifaddrs(list);
  return ok;
}

#define REQUIRE_ISOLATED() \
  if (!isolated()) GTEST_SKIP() << "names addresses beyond loopback: runs only through host/web/netns_test.sh"

// A web server on the peer host of the namespace pair.
class Peer {
 public:
  Peer() {
    const char* ns = std::getenv("ZV_PEER_NETNS");
    if (!ns) return;
    std::promise<int> bound;
    auto future = bound.get_future();
    thread_ = std::thread([this, ns, bound = std::move(bound)]() mutable {
      int fd = ::open(ns, O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        if (fd >= 0) ::close(fd);
        bound.set_value(-1);
        return;
      }
      ::close(fd);
      int p = srv.bind_to_any_port(kPeerAddr);
      bound.set_value(p);
      if (p > 0) srv.listen_after_bind();
    });
    port_ = future.get();
    while (port_ > 0 && !srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~Peer() {
    srv.stop();
    if (thread_.joinable()) thread_.join();
  }
  bool up() const { return port_ > 0; }
  std::string url(std::string_view path, std::string_view host = kPeerAddr) const {
    return "http://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
  }
  httplib::Server srv;

 private:
  std::thread thread_;
  int port_ = 0;
};

struct MediaFixture : test::ApiFixture, ::testing::Test {};

std::string argsOf(std::string_view url) { return "[" + json::quoteString(url) + "]"; }

}  // namespace

TEST_F(MediaFixture, RefusalOfEveryNonGlobalAddress) {
  REQUIRE_ISOLATED();
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string url, want;
  } cases[] = {
      {server.url() + "/a.mp3", "GET \"" + server.url() +
                                    "/a.mp3\": blocked: target resolves to private/internal IP "
                                    "127.0.0.1"},
      {"http://localhost:" + port + "/", "blocked: target resolves to private/internal IP "},
      {"http://loopback-name.test:" + port + "/", "private/internal IP 127.0.0.1"},
      {"http://2130706433:" + port + "/", "private/internal IP 127.0.0.1"},
      {"http://0x7f000001:" + port + "/", "private/internal IP 127.0.0.1"},
      {"http://[::1]:" + port + "/", "private/internal IP ::1"},
      {"http://[::ffff:127.0.0.1]:" + port + "/", "private/internal IP 127.0.0.1"},
      {"http://user:secret@10.1.2.3/x",
       "GET \"http://10.1.2.3/x\": blocked: target resolves to private/internal IP "
       "10.1.2.3"},
      {"http://169.254.169.254/latest/meta-data/", "private/internal IP 169.254.169.254"},
      {"http://mixed.test/", "private/internal IP 10.0.0.1"},
      {"http://shared.test/", "private/internal IP 100.64.1.1"},
      {"ftp://203.0.113.1/a.mp3", "unsupported protocol scheme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    app->clearLogs();
    std::string got = call("FetchURLAsBase64", argsOf(c.url));
    EXPECT_TRUE(got.starts_with("ERROR: failed to fetch URL: ")) << got;
    EXPECT_NE(got.find(c.want), std::string::npos) << got;
    EXPECT_EQ(got.find("secret"), std::string::npos);
    EXPECT_EQ(logLines(), std::vector<std::string>{"FetchURLAsBase64 Fetching: " + text::withoutUserInfo(c.url)});
  }
  EXPECT_EQ(call("FetchURLAsBase64", R"(["no address"])").rfind("ERROR: failed to create request: ", 0), 0u);
  EXPECT_TRUE(server.requests().empty());
}

#define REQUIRE_PEER(peer)                                                                        \
  REQUIRE_ISOLATED();                                                                             \
  if (!std::getenv("ZV_PEER_NETNS")) GTEST_SKIP() << "needs the peer host of netns_test.sh peer"; \
  ASSERT_TRUE((peer).up()) << "peer server did not start"

TEST_F(MediaFixture, PeerRepliesAndRedirects) {
  Peer peer;
  const std::string audio = std::string("ID3\0\x01\xff", 6) + std::string(5000, 'm');
  std::mutex mu;
  std::vector<std::string> agents;
  peer.srv.Get("/a.mp3", [&](const httplib::Request& r, httplib::Response& res) {
    std::lock_guard lock(mu);
    agents.push_back(r.get_header_value("User-Agent"));
    res.set_content(audio, "audio/mpeg");
  });
  // An empty type, which the server would otherwise fill in.
  peer.srv.Get("/untyped", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Type", "");
    res.body = "raw";
  });
  peer.srv.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "audio/ogg"); });
  peer.srv.Get("/partial", [](const httplib::Request&, httplib::Response& res) {
    res.status = 206;
    res.set_content("par", "audio/mpeg");
  });
  peer.srv.Get("/same", [](const httplib::Request&, httplib::Response& res) { res.status = 304; });
  peer.srv.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  peer.srv.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/a.mp3", 301); });
  peer.srv.Get("/to-local",
               [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(server.url() + "/a.mp3"); });
  peer.srv.Get("/to-metadata", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://169.254.169.254/latest/");
  });
  peer.srv.Get(R"(/loop/(\d+))", [](const httplib::Request& r, httplib::Response& res) {
    res.set_redirect("/loop/" + std::to_string(std::stoi(r.matches[1]) + 1), 307);
  });
  REQUIRE_PEER(peer);

  const std::string audioResult = R"({"contentType":"audio/mpeg","data":")" + text::base64Encode(audio) + R"("})";
  struct Case {
    std::string url, want;
    std::vector<std::string> logs;  // after the start line
  } cases[] = {
      {peer.url("/a.mp3"), audioResult, {"FetchURLAsBase64 Fetched 5006 bytes, content-type: audio/mpeg"}},
      {peer.url("/a.mp3", "peer.test"), audioResult, {"FetchURLAsBase64 Fetched 5006 bytes, content-type: audio/mpeg"}},
      {peer.url("/moved"), audioResult, {"FetchURLAsBase64 Fetched 5006 bytes, content-type: audio/mpeg"}},
      {peer.url("/untyped"),
       R"({"contentType":"application/octet-stream","data":"cmF3"})",
       {"FetchURLAsBase64 Fetched 3 bytes, content-type: application/octet-stream"}},
      {peer.url("/empty"),
       R"({"contentType":"audio/ogg","data":""})",
       {"FetchURLAsBase64 Fetched 0 bytes, content-type: audio/ogg"}},
      {peer.url("/partial"), "ERROR: HTTP 206 fetching " + peer.url("/partial"), {}},
      {peer.url("/same"), "ERROR: HTTP 304 fetching " + peer.url("/same"), {}},
      {peer.url("/missing"), "ERROR: HTTP 404 fetching " + peer.url("/missing"), {}},
      {peer.url("/to-local"),
       "ERROR: failed to fetch URL: GET \"" + server.url() +
           "/a.mp3\": blocked: target resolves to private/internal IP 127.0.0.1",
       {}},
      {peer.url("/to-metadata"),
       "ERROR: failed to fetch URL: GET \"http://169.254.169.254/latest/\": blocked: target resolves to "
       "private/internal IP 169.254.169.254",
       {}},
      {peer.url("/loop/0"),
       "ERROR: failed to fetch URL: GET \"" + peer.url("/loop/11") + "\": stopped after 10 redirects",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    app->clearLogs();
    EXPECT_EQ(call("FetchURLAsBase64", argsOf(c.url)), c.want);
    auto logs = c.logs;
    logs.insert(logs.begin(), "FetchURLAsBase64 Fetching: " + c.url);
    EXPECT_EQ(logLines(), logs);
  }
  EXPECT_TRUE(server.requests().empty());
  std::lock_guard lock(mu);
  ASSERT_FALSE(agents.empty());
  for (const auto& a : agents) EXPECT_EQ(a, "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) zavikDesktop/1.0");
}

TEST_F(MediaFixture, PeerBodyBeyondTheLimitIsCut) {
  Peer peer;
  const size_t total = size_t(kRemoteMediaLimit) + 70000;
  auto byteAt = [](size_t i) { return char((i * 2654435761u) >> 13); };
  peer.srv.Get("/long.wav", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(total, "audio/wav", [&](size_t offset, size_t length, httplib::DataSink& sink) {
      std::string chunk(std::min<size_t>(length, 1 << 16), '\0');
      for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = byteAt(offset + i);
      return sink.write(chunk.data(), chunk.size());
    });
  });
  REQUIRE_PEER(peer);
  auto r = FetchURLAsBase64(*app, peer.url("/long.wav"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->at("contentType"), "audio/wav");
  auto bytes = text::base64Decode(r->at("data"));
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), size_t(kRemoteMediaLimit));
  size_t bad = 0;
  for (size_t i = 0; i < bytes->size(); ++i) bad += (*bytes)[i] != byteAt(i);
  EXPECT_EQ(bad, 0u);
  EXPECT_TRUE(logged("FetchURLAsBase64 Fetched 104857600 bytes, content-type: audio/wav"));
}
