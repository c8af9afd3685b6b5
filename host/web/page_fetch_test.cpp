// The page fetcher against addresses beyond loopback. Run only through netns_test.sh: every test
// here checks first that it sits in a network namespace of its own and skips otherwise.
#include <fcntl.h>
#include <ifaddrs.h>
#include <sched.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <set>
#include <thread>

#include "core/testsupport/test_server.h"
#include "core/text.h"
#include "host/web/web_front.h"
#include "host/web/web_test_support.h"

using namespace zv;
using zv::webtest::bodyOf;
using zv::webtest::one;
using zv::webtest::values;

namespace {

constexpr const char* kPeerAddr = "203.0.113.1";

// True only inside the namespaces that netns_test.sh builds: loopback and our veth, nothing else.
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

#define REQUIRE_ISOLATED()                                                             \
  do {                                                                                 \
    if (!isolated())                                                                   \
      GTEST_SKIP() << "names addresses beyond loopback: runs only in its own network " \
                      "namespace, through host/web/netns_test.sh";                     \
  } while (0)

WebResponse fetch(std::string_view url, http::Headers incoming = {}) {
  WebRequest req;
  req.method = "GET";
  req.path = "/web-proxy";
  req.rawQuery = "url=" + text::queryEscape(url);
  req.headers = std::move(incoming);
  WebResponse out;
  web::handleWebProxy(out, req);
  return out;
}

std::string gzipOf(std::string_view s) {
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, uLong(s.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  zs.avail_in = uInt(s.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A loopback server that is surely listening (stopping one that has not started yet would hang),
// with its warm-up request forgotten.
void ensureListening(zv::testing::TestServer& s) {
  (void)http::Client().send(http::Request{.url = s.url() + "/warm-up"});
  s.clearRequests();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Refusals: no connection is ever made, yet every test runs in a namespace with only loopback.

TEST(Refusal, EverySpellingOfAnInternalAddress) {
  REQUIRE_ISOLATED();
  const std::string why = "target resolves to private/internal IP ";
  struct Case {
    const char* url;
    std::string reason;
  } cases[] = {
      {"http://127.0.0.1/", why + "127.0.0.1"},
      {"https://127.9.8.7:8443/x?y", why + "127.9.8.7"},
      {"http://2130706433/", why + "127.0.0.1"},    // decimal
      {"http://0177.0.0.1/", why + "127.0.0.1"},    // octal
      {"http://017700000001/", why + "127.0.0.1"},  // octal, one number
      {"http://0x7f.0.0.1/", why + "127.0.0.1"},    // hexadecimal
      {"http://127.1/", why + "127.0.0.1"},         // short form
      {"http://user:pw@127.0.0.1:80/", why + "127.0.0.1"},
      {"http://%31%32%37.0.0.1/", why + "127.0.0.1"},  // percent-encoded host
      {"http://10.1.2.3/", why + "10.1.2.3"},
      {"http://012.1.2.3/", why + "10.1.2.3"},
      {"http://172.16.0.1/", why + "172.16.0.1"},
      {"http://172.31.255.255/", why + "172.31.255.255"},
      {"http://192.168.1.1/", why + "192.168.1.1"},
      {"http://3232235777/", why + "192.168.1.1"},
      {"http://169.254.169.254/latest/meta-data/", why + "169.254.169.254"},
      {"http://0.0.0.0/", why + "0.0.0.0"},
      {"http://0/", why + "0.0.0.0"},
      {"http://224.0.0.1/", why + "224.0.0.1"},
      {"http://239.1.2.3/", why + "239.1.2.3"},
      {"http://[::1]/", why + "::1"},
      {"http://[::1]:8080/", why + "::1"},
      {"http://[::]/", why + "::"},
      {"http://[::ffff:127.0.0.1]/", why + "127.0.0.1"},  // IPv4-mapped: judged and shown as IPv4
      {"http://[::ffff:7f00:1]/", why + "127.0.0.1"},
      {"http://[::ffff:a01:203]:80/", why + "10.1.2.3"},
      {"http://[::ffff:169.254.169.254]/", why + "169.254.169.254"},
      {"http://[::10.1.2.3]/", why + "::10.1.2.3"},               // IPv4-compatible form
      {"http://[64:ff9b::10.1.2.3]/", why + "64:ff9b::a01:203"},  // NAT64 form
      {"http://[fc00::1]/", why + "fc00::1"},
      {"http://[fd12:3456::1]/", why + "fd12:3456::1"},
      {"http://[fe80::1]/", why + "fe80::1"},
      {"http://[ff02::1]/", why + "ff02::1"},
      {"http://[ff05::2]/", why + "ff05::2"},
      // Shared (carrier NAT), benchmarking and reserved ranges, in the same spellings.
      {"http://100.64.0.1/", why + "100.64.0.1"},
      {"http://100.127.255.255/", why + "100.127.255.255"},
      {"http://1681915905/", why + "100.64.0.1"},
      {"http://0x64.0x40.0.1/", why + "100.64.0.1"},
      {"http://198.18.0.1/", why + "198.18.0.1"},
      {"http://198.19.255.255:8080/", why + "198.19.255.255"},
      {"http://0xc6120001/", why + "198.18.0.1"},
      {"http://240.0.0.1/", why + "240.0.0.1"},
      {"http://240.1/", why + "240.0.0.1"},
      {"http://255.255.255.255/", why + "255.255.255.255"},
      {"http://0377.0377.0377.0377/", why + "255.255.255.255"},
      {"http://[::ffff:100.64.0.1]/", why + "100.64.0.1"},
      {"http://[::ffff:c612:1]/", why + "198.18.0.1"},
      // 6to4 and NAT64 forms wrapping a refused IPv4 address.
      {"http://[2002:7f00:1::]/", why + "2002:7f00:1::"},
      {"http://[2002:0a01:0203:0000:0000:0000:0000:0001]:80/", why + "2002:a01:203::1"},
      {"http://[2002:A9FE:A9FE::]/", why + "2002:a9fe:a9fe::"},
      {"http://[2002:6440:1::]/", why + "2002:6440:1::"},
      {"http://[2002::]/", why + "2002::"},
      {"http://[64:ff9b::127.0.0.1]/", why + "64:ff9b::7f00:1"},
      {"http://[64:ff9b::6440:1]/", why + "64:ff9b::6440:1"},
      {"http://[64:FF9B::F000:1]/", why + "64:ff9b::f000:1"},
      {"http://[64:ff9b:1::a01:203]/", why + "64:ff9b:1::a01:203"},  // local-use NAT64
      {"http://[64:ff9b:1:ffff::cb00:7101]/", why + "64:ff9b:1:ffff::cb00:7101"},
      {"http://loopback-name.test/", why + "127.0.0.1"},  // a name that resolves to loopback
      {"http://mixed.test/", why + "10.0.0.1"},           // one of its addresses is private
      {"http://shared.test/", why + "100.64.1.1"},
      {"http://six-to-four.test/", why + "2002:a01:203::1"},
      {"http://[::1/", "invalid URL"},
      {"http://exa mple.org/", "invalid URL"},
      {"http://example.org:80a/", "invalid URL"},
      {"http:///path", "missing hostname"},
      {"http://:8080/", "missing hostname"},
      {"http://user@/", "missing hostname"},
  };
  for (const auto& c : cases) {
    auto err = web::validateProxyTarget(c.url);
    ASSERT_TRUE(err.has_value()) << c.url;
    EXPECT_EQ(err->text(), c.reason) << c.url;
  }
  // A name that resolves to both loopback addresses is refused by whichever comes first.
  auto local = web::validateProxyTarget("http://localhost/");
  ASSERT_TRUE(local);
  EXPECT_TRUE(local->text() == why + "127.0.0.1" || local->text() == why + "::1") << local->text();

  auto dns = web::validateProxyTarget("http://no-such-host.invalid/");
  ASSERT_TRUE(dns);
  EXPECT_TRUE(dns->text().starts_with("DNS lookup failed: lookup no-such-host.invalid: ")) << dns->text();
}

TEST(Refusal, PublicAddressesPass) {
  REQUIRE_ISOLATED();
  for (const char* url :
       {"http://203.0.113.9/", "https://172.32.0.1/", "http://192.169.0.1/", "http://100.63.255.255/",
        "http://100.128.0.1/", "http://198.17.255.255/", "http://198.20.0.1/", "http://223.255.255.255/",
        "http://11.0.0.1/", "http://[2001:db8::1]:8080/", "http://[::ffff:203.0.113.5]/", "http://[2002:cb00:7101::1]/",
        "http://[64:ff9b::203.0.113.5]/", "http://[64:ff9b:2::1]/", "http://peer.test/"}) {
    auto err = web::validateProxyTarget(url);
    EXPECT_FALSE(err.has_value()) << url << ": " << err.value_or(Error()).text();
  }
  auto addrs = web::resolveProxyTarget("http://mixed.test/");
  EXPECT_FALSE(addrs.has_value());
  addrs = web::resolveProxyTarget("http://peer.test:8080/x");
  ASSERT_TRUE(addrs.has_value());
  EXPECT_EQ(*addrs, std::vector<std::string>{"203.0.113.1"});
}

TEST(Refusal, RouteAnswers403AndNeverConnects) {
  REQUIRE_ISOLATED();
  zv::testing::TestServer local;  // something real to reach, were the check to fail
  local.otherwise([](const auto&) { return zv::testing::Reply{200, "<html><head></head></html>", "text/html"}; });
  ensureListening(local);
  for (std::string url : {local.url() + "/", "http://localhost:" + std::to_string(local.port()) + "/",
                          "http://2130706433:" + std::to_string(local.port()) + "/",
                          "http://[::ffff:127.0.0.1]:" + std::to_string(local.port()) + "/"}) {
    auto r = fetch(url);
    EXPECT_EQ(r.status, 403) << url;
    EXPECT_TRUE(r.body.starts_with("blocked: target resolves to private/internal IP ")) << r.body;
  }
  EXPECT_EQ(local.requests().size(), 0u);

  auto r = fetch("http://10.1.2.3/");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "blocked: target resolves to private/internal IP 10.1.2.3\n");
  EXPECT_EQ(values(r.headers, "Content-Type"), std::vector<std::string>{"text/plain; charset=utf-8"});
  EXPECT_EQ(values(r.headers, "X-Content-Type-Options"), std::vector<std::string>{"nosniff"});
  EXPECT_EQ(values(r.headers, "Content-Security-Policy"), std::vector<std::string>{web::kFetchedPagePolicy});
  EXPECT_TRUE(values(r.headers, "Cross-Origin-Opener-Policy").empty());
}

TEST(Fetcher, BadRequests) {
  REQUIRE_ISOLATED();
  struct Case {
    std::string query;
    int status;
    std::string body;
  } cases[] = {
      {"", 400, "missing ?url= parameter\n"},
      {"url=", 400, "missing ?url= parameter\n"},
      {"other=http%3A%2F%2F127.0.0.1%2F", 400, "missing ?url= parameter\n"},
      {"url=ftp%3A%2F%2F127.0.0.1%2F", 400, "only http/https URLs are supported\n"},
      {"url=HTTP%3A%2F%2F127.0.0.1%2F", 400, "only http/https URLs are supported\n"},
      {"url=javascript%3Aalert(1)", 400, "only http/https URLs are supported\n"},
      {"url=http%3A%2F%2F%5B%3A%3A1", 403, "blocked: invalid URL\n"},
      {"url=http%3A%2F%2F%2Fx", 403, "blocked: missing hostname\n"},
  };
  for (const auto& c : cases) {
    WebRequest req;
    req.method = "POST";
    req.path = "/web-proxy";
    req.rawQuery = c.query;
    WebResponse out;
    web::handleWebProxy(out, req);
    EXPECT_EQ(out.status, c.status) << c.query;
    EXPECT_EQ(out.body, c.body) << c.query;
  }
}

// ---------------------------------------------------------------------------------------------
// Successful fetches: a peer host at 203.0.113.1 in its own namespace, reached over a veth pair.

namespace {

class Peer {
 public:
  Peer() {
    const char* ns = std::getenv("ZV_PEER_NETNS");
    if (!ns) return;
    std::promise<int> bound;
    auto future = bound.get_future();
    thread_ = std::thread([this, ns, bound = std::move(bound)]() mutable {
      // Only this thread (and the server's workers it starts) moves into the peer's namespace.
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
  int port() const { return port_; }
  std::string url(std::string_view path, std::string_view host = kPeerAddr) const {
    return "http://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
  }
  httplib::Server srv;
  std::mutex mu;
  std::vector<httplib::Headers> seen;

 private:
  std::thread thread_;
  int port_ = 0;
};

#define REQUIRE_PEER(peer)                                                                          \
  do {                                                                                              \
    REQUIRE_ISOLATED();                                                                             \
    if (!std::getenv("ZV_PEER_NETNS")) GTEST_SKIP() << "needs the peer host of netns_test.sh peer"; \
    ASSERT_TRUE((peer).up()) << "peer server did not start";                                        \
  } while (0)

const std::string kPage =
    "<!DOCTYPE html>\n<HTML><HEAD lang=\"en\"><title>t</title></HEAD><body><a href=\"rel\">r</a></body></HTML>\n";

}  // namespace

TEST(Peer, HtmlPageGetsItsBaseAndLosesFramingHeaders) {
  Peer peer;
  peer.srv.Get("/page", [&](const httplib::Request& r, httplib::Response& res) {
    {
      std::lock_guard lock(peer.mu);
      peer.seen.push_back(r.headers);
    }
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Content-Security-Policy", "default-src 'none'");
    res.set_header("content-security-policy-report-only", "default-src 'none'");
    res.set_header("Cross-Origin-Opener-Policy", "same-origin");
    res.set_header("Cross-Origin-Embedder-Policy", "require-corp");
    res.set_header("Set-Cookie", "zavik_key=evil; Path=/");
    res.set_header("Clear-Site-Data", "\"storage\"");
    res.set_header("X-Kept", "one");
    res.set_header("X-Kept", "two");
    res.status = 203;
    res.set_content(kPage, "text/html; charset=utf-8");
  });
  REQUIRE_PEER(peer);

  // The target carries characters that must be escaped inside the attribute.
  for (std::string host : {std::string(kPeerAddr), std::string("peer.test")}) {
    std::string target = peer.url("/page?a=1&b='x'\"<y>", host);
    auto r = fetch(target, {{"Cookie", "zavik_key=secret"}, {"Authorization", "Bearer t"}, {"User-Agent", "page"}});
    EXPECT_EQ(r.status, 203) << host;
    std::string base = "<base href=\"" + text::htmlEscape(target) + "\">";
    EXPECT_NE(base.find("&amp;b=&#39;x&#39;&#34;&lt;y&gt;"), std::string::npos);
    std::string want = kPage;
    want.insert(want.find("<HEAD lang=\"en\">") + 16, base);
    EXPECT_EQ(r.body, want);
    EXPECT_EQ(values(r.headers, "Content-Security-Policy"), std::vector<std::string>{web::kFetchedPagePolicy});
    for (const char* gone : {"X-Frame-Options", "Content-Security-Policy-Report-Only", "Cross-Origin-Opener-Policy",
                             "Cross-Origin-Embedder-Policy", "Content-Length", "Set-Cookie", "Clear-Site-Data"})
      EXPECT_TRUE(values(r.headers, gone).empty()) << gone;
    EXPECT_EQ(values(r.headers, "X-Kept"), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(values(r.headers, "X-Content-Type-Options"), std::vector<std::string>{"nosniff"});
    EXPECT_EQ(values(r.headers, "Content-Type"), std::vector<std::string>{"text/html; charset=utf-8"});
  }
  std::lock_guard lock(peer.mu);
  ASSERT_EQ(peer.seen.size(), 2u);
  for (const auto& h : peer.seen) {
    auto one = [&](const char* name) {
      EXPECT_EQ(h.count(name), 1u) << name;
      return h.count(name) ? h.find(name)->second : "";
    };
    EXPECT_EQ(one("User-Agent"),
              "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
              "Safari/537.36");
    EXPECT_EQ(one("Accept"), "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
    EXPECT_EQ(one("Accept-Language"), "en-US,en;q=0.9");
    EXPECT_EQ(h.count("Cookie"), 0u);
    EXPECT_EQ(h.count("Authorization"), 0u);
  }
  EXPECT_EQ(peer.seen[0].find("Host")->second, std::string(kPeerAddr) + ":" + std::to_string(peer.port()));
  EXPECT_EQ(peer.seen[1].find("Host")->second, "peer.test:" + std::to_string(peer.port()));
}

TEST(Peer, BaseInsertionVariantsOverTheWire) {
  Peer peer;
  struct Case {
    std::string path, page, want;  // want: "%" stands for the base element
  } cases[] = {
      {"/head", "<html><head><title>x</title></head></html>", "<html><head>%<title>x</title></head></html>"},
      {"/html-only", "<HTML lang=en><body>x</body></HTML>", "<HTML lang=en>%<body>x</body></HTML>"},
      {"/fragment", "<p>just a fragment</p>", "%<p>just a fragment</p>"},
      {"/open-head", "<p>x</p><head", "<p>x</p><head"},
  };
  for (const auto& c : cases)
    peer.srv.Get(c.path, [page = c.page](const httplib::Request&, httplib::Response& res) {
      res.set_content(page, "text/html");
    });
  REQUIRE_PEER(peer);
  for (const auto& c : cases) {
    std::string target = peer.url(c.path);
    std::string want = c.want;
    if (auto pct = want.find('%'); pct != std::string::npos) want.replace(pct, 1, "<base href=\"" + target + "\">");
    auto r = fetch(target);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.body, want) << c.path;
  }
}

TEST(Peer, GzipHtmlIsDecodedAndBadGzipIs502) {
  Peer peer;
  std::string page = "<html><head></head><body>" + std::string(200000, 'z') + "</body></html>";
  peer.srv.Get("/gz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(gzipOf(page), "text/html");
  });
  peer.srv.Get("/two-members", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(gzipOf("<html><head>") + gzipOf("</head></html>"), "text/html");
  });
  peer.srv.Get("/bad", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content("this is not gzip at all", "text/html");
  });
  peer.srv.Get("/truncated", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    std::string gz = gzipOf(page);
    res.set_content(gz.substr(0, gz.size() / 2), "text/html");
  });
  REQUIRE_PEER(peer);

  auto r = fetch(peer.url("/gz"));
  EXPECT_EQ(r.status, 200);
  std::string want = page;
  want.insert(12, "<base href=\"" + peer.url("/gz") + "\">");
  EXPECT_EQ(r.body, want);
  EXPECT_TRUE(values(r.headers, "Content-Encoding").empty());
  EXPECT_TRUE(values(r.headers, "Content-Length").empty());

  r = fetch(peer.url("/two-members"));
  EXPECT_EQ(r.body, "<html><head><base href=\"" + peer.url("/two-members") + "\"></head></html>");

  r = fetch(peer.url("/bad"));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "gzip decode failed\n");
  EXPECT_TRUE(values(r.headers, "Content-Encoding").empty());

  r = fetch(peer.url("/truncated"));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "read failed\n");
}

TEST(Peer, HtmlLongerThan10MiBIsCut) {
  Peer peer;
  const size_t total = 12 * 1024 * 1024;
  std::string prefix = "<html><head><title>big</title></head><body>";
  peer.srv.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(total, "text/html", [&, prefix](size_t off, size_t len, httplib::DataSink& sink) {
      std::string chunk;
      for (size_t i = off; i < off + std::min<size_t>(len, 65536); ++i)
        chunk += i < prefix.size() ? prefix[i] : char('a' + i % 26);
      return sink.write(chunk.data(), chunk.size());
    });
  });
  peer.srv.Get("/big-gz", [&](const httplib::Request&, httplib::Response& res) {
    std::string page = prefix;
    page.resize(total, 'b');
    res.set_header("Content-Encoding", "gzip");
    res.set_content(gzipOf(page), "text/html");
  });
  REQUIRE_PEER(peer);
  for (const char* path : {"/big", "/big-gz"}) {
    std::string target = peer.url(path);
    auto r = fetch(target);
    EXPECT_EQ(r.status, 200) << path;
    std::string base = "<base href=\"" + target + "\">";
    ASSERT_EQ(r.body.size(), web::kMaxProxiedHtml + base.size()) << path;
    EXPECT_EQ(r.body.substr(0, 12 + base.size()), "<html><head>" + base);
    EXPECT_TRUE(values(r.headers, "Content-Length").empty());
  }
}

TEST(Peer, NonHtmlStreamsUnchanged) {
  Peer peer;
  std::string png = "\x89PNG\r\n\x1a\n";
  for (int i = 0; i < 300000; ++i) png += char(i * 7);
  peer.srv.Get("/image.png", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");  // whatever it says, it passes as it stands
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("X-Content-Type-Options", "sniff-away");
    res.set_content(png, "image/png");
  });
  peer.srv.Get("/chunked.png", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("image/png", [&](size_t off, httplib::DataSink& sink) {
      if (off >= png.size()) {
        sink.done();
        return true;
      }
      return sink.write(png.data() + off, std::min<size_t>(65536, png.size() - off));
    });
  });
  REQUIRE_PEER(peer);
  auto r = fetch(peer.url("/image.png"));
  EXPECT_EQ(r.status, 200);
  ASSERT_TRUE(bool(r.stream));
  // Its own length, once: the transport sends it unchunked.
  EXPECT_EQ(values(r.headers, "Content-Length"), std::vector<std::string>{std::to_string(png.size())});
  EXPECT_EQ(values(r.headers, "Content-Encoding"), std::vector<std::string>{"gzip"});
  EXPECT_EQ(values(r.headers, "Content-Type"), std::vector<std::string>{"image/png"});
  EXPECT_EQ(values(r.headers, "Content-Security-Policy"), std::vector<std::string>{web::kFetchedPagePolicy});
  EXPECT_EQ(values(r.headers, "X-Content-Type-Options"), std::vector<std::string>{"nosniff"});
  EXPECT_TRUE(values(r.headers, "X-Frame-Options").empty());
  EXPECT_EQ(bodyOf(r), png);

  // A chunked reply has no length to keep; it streams all the same.
  r = fetch(peer.url("/chunked.png"));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(values(r.headers, "Content-Length").empty());
  EXPECT_TRUE(values(r.headers, "Transfer-Encoding").empty());
  EXPECT_EQ(bodyOf(r), png);
}

TEST(Peer, RedirectsAreCheckedAtEveryHop) {
  Peer peer;
  zv::testing::TestServer local;  // a live loopback server: a redirect must never reach it
  ensureListening(local);
  peer.srv.Get("/page", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><head></head></html>", "text/html");
  });
  peer.srv.Get("/to-private",
               [](const httplib::Request&, httplib::Response& res) { res.set_redirect("http://192.168.1.1/admin"); });
  peer.srv.Get("/to-loopback",
               [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(local.url() + "/"); });
  peer.srv.Get("/to-mapped", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://[::ffff:127.0.0.1]:" + std::to_string(local.port()) + "/");
  });
  // Every non-global range, in the forms that wrap an IPv4 address too, refused at a redirect.
  const std::string port = std::to_string(local.port());
  struct Refused {
    std::string path, to, shown;
  } refused[] = {
      {"/to-shared", "http://100.64.0.1/", "100.64.0.1"},
      {"/to-benchmark", "http://198.18.0.1:" + port + "/", "198.18.0.1"},
      {"/to-broadcast", "http://255.255.255.255/", "255.255.255.255"},
      {"/to-reserved", "http://0xf0000001/", "240.0.0.1"},
      {"/to-6to4", "http://[2002:7f00:1::]:" + port + "/", "2002:7f00:1::"},
      {"/to-nat64", "http://[64:ff9b::127.0.0.1]:" + port + "/", "64:ff9b::7f00:1"},
      {"/to-nat64-local", "http://[64:ff9b:1::a01:203]/", "64:ff9b:1::a01:203"},
      {"/to-6to4-name", "http://six-to-four.test/", "2002:a01:203::1"},
  };
  for (const auto& c : refused)
    peer.srv.Get(c.path, [to = c.to](const httplib::Request&, httplib::Response& res) { res.set_redirect(to); });
  peer.srv.Get("/to-ftp",
               [](const httplib::Request&, httplib::Response& res) { res.set_redirect("ftp://203.0.113.1/"); });
  peer.srv.Get("/to-page", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/page", 301); });
  peer.srv.Get(R"(/chain/(\d+))", [](const httplib::Request& r, httplib::Response& res) {
    int n = std::stoi(r.matches[1]);
    res.set_redirect(n == 0 ? "/page" : "/chain/" + std::to_string(n - 1), 307);
  });
  REQUIRE_PEER(peer);

  auto r = fetch(peer.url("/to-private"));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(
      r.body,
      "fetch failed: GET \"http://192.168.1.1/admin\": blocked: target resolves to private/internal IP 192.168.1.1\n");
  for (const char* path : {"/to-loopback", "/to-mapped"}) {
    r = fetch(peer.url(path));
    EXPECT_EQ(r.status, 502) << path;
    EXPECT_NE(r.body.find("blocked: target resolves to private/internal IP 127.0.0.1"), std::string::npos) << r.body;
  }
  for (const auto& c : refused) {
    r = fetch(peer.url(c.path));
    EXPECT_EQ(r.status, 502) << c.path;
    EXPECT_TRUE(r.body.ends_with(": blocked: target resolves to private/internal IP " + c.shown + "\n")) << r.body;
  }
  EXPECT_EQ(local.requests().size(), 0u);
  r = fetch(peer.url("/to-ftp"));
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(r.body.starts_with("fetch failed: ")) << r.body;

  // A permitted redirect is followed; the base names the target that the page asked for.
  r = fetch(peer.url("/to-page"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<html><head><base href=\"" + peer.url("/to-page") + "\"></head></html>");
  r = fetch(peer.url("/chain/9"));  // ten redirects
  EXPECT_EQ(r.status, 200) << r.body;
  r = fetch(peer.url("/chain/10"));  // eleven
  EXPECT_EQ(r.status, 502);
  EXPECT_NE(r.body.find("stopped after 10 redirects"), std::string::npos) << r.body;
}

TEST(Peer, ConnectionFailureIs502) {
  REQUIRE_ISOLATED();
  if (!std::getenv("ZV_PEER_NETNS")) GTEST_SKIP() << "needs the peer host of netns_test.sh peer";
  auto r = fetch("http://203.0.113.1:1/");  // nothing listens there
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(r.body.starts_with("fetch failed: GET \"http://203.0.113.1:1/\": ")) << r.body;
}

TEST(Peer, UserInfoNeverReachesAnErrorText) {
  Peer peer;
  peer.srv.Get("/to-private", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://admin:hunter2@192.168.1.1/admin");
  });
  peer.srv.Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("ftp://admin:hunter2@203.0.113.1/");
  });
  peer.srv.Get("/loop", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://admin:hunter2@203.0.113.1:" + std::to_string(peer.port()) + "/loop");
  });
  REQUIRE_PEER(peer);
  const std::string port = std::to_string(peer.port());
  struct Case {
    std::string url, prefix;
  } cases[] = {
      {"http://admin:hunter2@203.0.113.1:1/", "fetch failed: GET \"http://203.0.113.1:1/\": "},
      {"http://admin:hunter2@" + std::string(kPeerAddr) + ":" + port + "/to-private",
       "fetch failed: GET \"http://192.168.1.1/admin\": blocked: "},
      {peer.url("/to-ftp"), "fetch failed: GET \"ftp://203.0.113.1/\": unsupported protocol scheme"},
      {peer.url("/loop"), "fetch failed: GET \"http://203.0.113.1:" + port + "/loop\": stopped after 10 redirects"},
  };
  for (const auto& c : cases) {
    auto r = fetch(c.url);
    EXPECT_EQ(r.status, 502) << c.url;
    EXPECT_TRUE(r.body.starts_with(c.prefix)) << r.body;
    EXPECT_EQ(r.body.find("hunter2"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("admin:"), std::string::npos) << r.body;
  }
}
