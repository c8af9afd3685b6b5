#include "host/web/web_front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "core/fs.h"
#include "core/testsupport/test_server.h"
#include "core/text.h"
#include "host/app.h"
#include "host/web/assets.h"
#include "host/web/content_types.h"
#include "host/web/upstream.h"
#include "host/web/web_test_support.h"

extern const zv::assets::Table zv_assets_table_odd;
extern const zv::assets::Table zv_assets_table_missing;

using namespace zv;
namespace stdfs = std::filesystem;
using zv::testing::Reply;
using zv::testing::TestServer;
using zv::webtest::bodyOf;
using zv::webtest::one;
using zv::webtest::values;

namespace {

std::string readFile(const stdfs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
void writeFile(const stdfs::path& p, std::string_view data) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

bool hasIsolation(const WebResponse& r) {
  return values(r.headers, "Cross-Origin-Opener-Policy") == std::vector<std::string>{"same-origin"} &&
         values(r.headers, "Cross-Origin-Embedder-Policy") == std::vector<std::string>{"credentialless"};
}

// A fresh HOME and working directory, so that no model directory exists unless a test makes one.
class Front : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zv-web-front-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp = tmpl;
    if (const char* h = std::getenv("HOME")) oldHome = h;
    oldCwd = stdfs::current_path();
    stdfs::create_directories(tmp / "home");
    stdfs::create_directories(tmp / "work");
    ::setenv("HOME", (tmp / "home").c_str(), 1);
    stdfs::current_path(tmp / "work");
    front = makeWebFront(*app);
  }
  void TearDown() override {
    stdfs::current_path(oldCwd);
    if (oldHome) ::setenv("HOME", oldHome->c_str(), 1);
    std::error_code ec;
    stdfs::remove_all(tmp, ec);
  }
  WebResponse get(std::string path, std::string query = "", http::Headers headers = {}) {
    WebRequest req;
    req.method = "GET";
    req.path = std::move(path);
    req.rawQuery = std::move(query);
    req.headers = std::move(headers);
    return front(req);
  }

  stdfs::path tmp;
  std::optional<std::string> oldHome;
  stdfs::path oldCwd;
  std::unique_ptr<App> app = NewApp(nullptr, nullptr);
  WebHandler front;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Routing and the embedded tree

TEST_F(Front, RoutesThePathsOfTheUI) {
  const assets::File* index = assets::ui().find("index.html");
  ASSERT_NE(index, nullptr);
  struct Case {
    const char* path;
    int status;
    bool page;  // the UI's page; otherwise an empty 404
  } cases[] = {
      {"/", 200, true},
      {"/index.html", 200, true},
      {"/huddle-window", 200, true},
      {"/settings/profile", 200, true},
      {"/w/acme/channel/c-1", 200, true},
      {"/sounds/", 200, true},
      {"/models/parakeet", 200, true},  // no model directory anywhere: the page
      {"/assets/../index.html", 200, true},
      {"/models/parakeet/vocab.txt", 404, false},
      {"/assets/missing.js", 404, false},
      {"/assets/missing.js/", 404, false},
      {"/no.such.dir/", 404, false},
  };
  for (const auto& c : cases) {
    auto r = get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_TRUE(hasIsolation(r)) << c.path;
    if (c.page) {
      EXPECT_EQ(one(r.headers, "Content-Type"), "text/html; charset=utf-8") << c.path;
      EXPECT_EQ(r.staticBody.data(), index->bytes.data()) << c.path << ": served from the executable, not a copy";
      EXPECT_EQ(r.staticBody.size(), index->bytes.size());
    } else {
      EXPECT_EQ(bodyOf(r), "") << c.path;
      EXPECT_TRUE(values(r.headers, "Content-Type").empty()) << c.path;
    }
  }

  // Every embedded file at its own path, with its type; the media page without isolation.
  for (const auto& f : assets::ui().files()) {
    auto r = get("/" + std::string(f.path));
    EXPECT_EQ(r.status, 200) << f.path;
    EXPECT_EQ(r.staticBody.data(), f.bytes.data()) << f.path;
    EXPECT_EQ(one(r.headers, "Content-Type"), f.contentType) << f.path;
    EXPECT_EQ(hasIsolation(r), f.path != "video-embed.html") << f.path;
  }
  auto media = get("/video-embed.html");
  EXPECT_TRUE(values(media.headers, "Cross-Origin-Opener-Policy").empty());
  EXPECT_TRUE(values(media.headers, "Cross-Origin-Embedder-Policy").empty());
}

TEST(PageFallback, LastElementWithoutDotIsThePage) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/", "/"},
      {"/index.html", "/index.html"},
      {"/huddle-window", "/"},
      {"/a/b/c", "/"},
      {"/sounds/", "/"},
      {"/sounds//", "/"},
      {"/v1.2/page", "/"},
      {"/assets/x.js", "/assets/x.js"},
      {"/assets/x.js/", "/assets/x.js/"},
      {"/dir.d/", "/dir.d/"},
      {"/a\\b.c", "/a\\b.c"},
      {"/a.b\\c", "/"},
      {"//", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(web::pageFallback(c.in), c.out) << c.in;
}

TEST(ContentTypes, TableByExtension) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"a/b.js", "text/javascript; charset=utf-8"},
      {"s.css", "text/css; charset=utf-8"},
      {"ort.wasm", "application/wasm"},
      {"favicon.svg", "image/svg+xml"},
      {"appicon.png", "image/png"},
      {"favicon.ico", "image/x-icon"},
      {"sounds/reactions/clap.mp3", "audio/mpeg"},
      {"sounds/call.wav", "audio/wav"},
      {"README.txt", "text/plain; charset=utf-8"},
      {"UPPER.PNG", "image/png"},
      {"archive.tar.gz", "application/octet-stream"},
      {"noext", "application/octet-stream"},
      {"dir.v2/noext", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(contentTypeFor(c.path), c.type) << c.path;
  static_assert(contentTypeFor("x.wasm") == "application/wasm", "evaluated at build time for the index");
}

TEST(EmbeddedTree, MatchesTheBuiltUIOnDisk) {
  const auto& tree = assets::ui();
  stdfs::path dist = ZV_TEST_UI_DIST;
  if (!stdfs::exists(dist / "index.html")) {
    ASSERT_TRUE(tree.placeholder());
    EXPECT_NE(tree.find("index.html")->bytes.find("not built"), std::string_view::npos);
    GTEST_SKIP() << "no built UI at " << dist << ": the placeholder page is embedded";
  }
  EXPECT_FALSE(tree.placeholder());
  size_t n = 0;
  for (const auto& e : stdfs::recursive_directory_iterator(dist)) {
    if (!e.is_regular_file()) continue;
    ++n;
    std::string rel = e.path().lexically_relative(dist).generic_string();
    const assets::File* f = tree.find(rel);
    ASSERT_NE(f, nullptr) << rel;
    EXPECT_TRUE(f->bytes == readFile(e.path())) << rel;
    EXPECT_EQ(f->contentType, contentTypeFor(rel)) << rel;
  }
  EXPECT_EQ(tree.files().size(), n);
}

TEST(EmbeddedTree, OddNamesEmptyFilesAndAMissingUI) {
  assets::Tree odd(zv_assets_table_odd);
  EXPECT_FALSE(odd.placeholder());
  stdfs::path dir = ZV_TEST_ODD_DIR;
  size_t n = 0;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    ++n;
    std::string rel = e.path().lexically_relative(dir).generic_string();
    const assets::File* f = odd.find(rel);
    ASSERT_NE(f, nullptr) << rel;
    EXPECT_TRUE(f->bytes == readFile(e.path())) << rel;
  }
  EXPECT_EQ(odd.files().size(), n);
  ASSERT_NE(odd.find("empty.bin"), nullptr);
  EXPECT_EQ(odd.find("empty.bin")->bytes.size(), 0u);
  ASSERT_NE(odd.find("a b/c (1) & d's #x.txt"), nullptr);
  EXPECT_EQ(odd.find("deep/er/x.wasm")->contentType, "application/wasm");
  EXPECT_EQ(odd.find("ünï cødé.css")->contentType, "text/css; charset=utf-8");
  for (const auto& f : odd.files()) EXPECT_EQ(reinterpret_cast<uintptr_t>(f.bytes.data()) % 64, 0u) << f.path;
  EXPECT_TRUE(odd.icon().empty());

  assets::Tree missing(zv_assets_table_missing);
  EXPECT_TRUE(missing.placeholder());
  ASSERT_EQ(missing.files().size(), 1u);
  EXPECT_EQ(missing.files()[0].path, "index.html");
  EXPECT_NE(missing.files()[0].bytes.find("The user interface was not built"), std::string_view::npos);
}

TEST(EmbeddedTree, ApplicationIcon) {
  stdfs::path icon = ZV_TEST_ICON;
  auto bytes = appIconPng();
  if (!stdfs::exists(icon)) {
    EXPECT_TRUE(bytes.empty());
    GTEST_SKIP() << icon << " is missing";
  }
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), readFile(icon));
  ASSERT_GE(bytes.size(), 8u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), 8), "\x89PNG\r\n\x1a\n");
}

TEST_F(Front, ByteRangesOfEmbeddedFiles) {
  std::string_view index = assets::ui().find("index.html")->bytes;
  ASSERT_GE(index.size(), 20u);
  std::string size = std::to_string(index.size());
  struct Case {
    std::string range;
    int status;
    std::string body, contentRange;
  } cases[] = {
      {"bytes=0-9", 206, std::string(index.substr(0, 10)), "bytes 0-9/" + size},
      {"bytes=5-", 206, std::string(index.substr(5)), "bytes 5-" + std::to_string(index.size() - 1) + "/" + size},
      {"bytes=-4", 206, std::string(index.substr(index.size() - 4)),
       "bytes " + std::to_string(index.size() - 4) + "-" + std::to_string(index.size() - 1) + "/" + size},
      {"bytes=" + size + "-", 416, "", "bytes */" + size},
      {"bytes=0-1,4-5", 200, std::string(index), ""},
      {"items=0-1", 200, std::string(index), ""},
  };
  for (const auto& c : cases) {
    auto r = get("/index.html", "", {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(bodyOf(r), c.body) << c.range;
    if (!c.contentRange.empty()) {
      EXPECT_EQ(one(r.headers, "Content-Range"), c.contentRange) << c.range;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// "/models/"

TEST(ModelsDir, CandidatesInOrder) {
  char tmpl[] = "/tmp/zv-models-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  stdfs::path root = tmpl;
  web::ModelDirRoots roots{root / "home", root / "a" / "b" / "bin", root / "w"};
  stdfs::path candidates[] = {
      root / "home/.zv/models",          root / "home/.dalvo/models", root / "a/b/bin/models",
      root / "a/frontend/public/models",  // bin/../../frontend/public/models
      root / "w/frontend/public/models",
  };
  for (const auto& c : candidates) stdfs::create_directories(c);
  for (const auto& c : candidates) {
    EXPECT_EQ(web::findModelsDir(roots), c.string());
    stdfs::remove_all(c);
    writeFile(c, "a file is not a model directory");
  }
  EXPECT_EQ(web::findModelsDir(roots), "");

  // Unknown home and executable: only the working directory is searched.
  stdfs::remove(candidates[4]);
  stdfs::remove(candidates[0]);
  stdfs::create_directories(candidates[0]);
  stdfs::create_directories(candidates[4]);
  EXPECT_EQ(web::findModelsDir({{}, {}, root / "w"}), candidates[4].string());
  // A relative working directory still gives an absolute path.
  auto old = stdfs::current_path();
  stdfs::current_path(root);
  EXPECT_EQ(web::findModelsDir({{}, {}, "w"}), candidates[4].string());
  stdfs::current_path(old);
  stdfs::remove_all(root);
}

TEST_F(Front, ServesModelFilesAndNeverLeavesTheDirectory) {
  // Searched on every request: a directory made after a first request is used by the next.
  auto page = get("/models/parakeet/vocab.txt");
  EXPECT_EQ(page.status, 404);
  EXPECT_TRUE(values(page.headers, "Content-Security-Policy").empty());  // the embedded tree's own answer
  stdfs::path models = tmp / "home/.zv/models";
  std::string vocab = "<blk>\nhello\nworld\n";
  writeFile(models / "parakeet/vocab.txt", vocab);
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 131 % 251);
  writeFile(models / "parakeet/encoder.onnx", big);
  writeFile(tmp / "home/.zv/secret.txt", "outside the model directory");
  writeFile(tmp / "outside/secret.txt", "outside");
  stdfs::create_symlink(tmp / "outside/secret.txt", models / "out-file");
  stdfs::create_directory_symlink(tmp / "outside", models / "out-dir");
  stdfs::create_symlink("parakeet/vocab.txt", models / "in-link");
  ASSERT_EQ(::mkfifo((models / "pipe").c_str(), 0600), 0);

  auto r = get("/models/parakeet/vocab.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(hasIsolation(r));
  EXPECT_EQ(one(r.headers, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(one(r.headers, "Content-Length"), std::to_string(vocab.size()));
  EXPECT_EQ(bodyOf(r), vocab);
  // A file planted in the model directory (an .html, an .svg) must never run as our document.
  writeFile(models / "planted.html", "<script>parent.postMessage('x','*')</script>");
  for (const char* path :
       {"/models/parakeet/vocab.txt", "/models/planted.html", "/models/", "/models/parakeet", "/models/missing.bin"}) {
    r = get(path);
    EXPECT_EQ(one(r.headers, "Content-Security-Policy"), "sandbox") << path;
    EXPECT_EQ(one(r.headers, "X-Content-Type-Options"), "nosniff") << path;
    EXPECT_TRUE(hasIsolation(r)) << path;
  }
  EXPECT_TRUE(values(get("/").headers, "Content-Security-Policy").empty());

  r = get("/models/parakeet/encoder.onnx");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(bool(r.stream));
  EXPECT_TRUE(bodyOf(r) == big);

  r = get("/models/parakeet/encoder.onnx", "", {{"Range", "bytes=1000000-1000009"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(bodyOf(r), big.substr(1000000, 10));

  r = get("/models/in-link");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(bodyOf(r), vocab);

  r = get("/models/parakeet");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(one(r.headers, "Location"), "parakeet/");

  r = get("/models/parakeet/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(one(r.headers, "Content-Type"), "text/html; charset=utf-8");
  std::string listing = bodyOf(r);
  EXPECT_NE(listing.find("<a href=\"encoder.onnx\">encoder.onnx</a>\n<a href=\"vocab.txt\">vocab.txt</a>"),
            std::string::npos)
      << listing;
  EXPECT_NE(bodyOf(*std::make_unique<WebResponse>(get("/models/"))).find("<a href=\"parakeet/\">parakeet/</a>"),
            std::string::npos);

  for (const char* path : {"/models/out-file", "/models/out-dir/secret.txt", "/models/../secret.txt",
                           "/models/parakeet/../../secret.txt", "/models/missing.bin", "/models/pipe"}) {
    r = get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(bodyOf(r), "404 page not found\n") << path;
    EXPECT_EQ(one(r.headers, "Content-Type"), "text/plain; charset=utf-8") << path;
  }
}

// ---------------------------------------------------------------------------------------------
// "/api/"

namespace {
int closedPort();
}

TEST(ApiForward, TargetFromTheBase) {
  std::string def = kDefaultAPIBase;
  def.resize(def.size() - 7);
  struct Case {
    const char* base;
    const char* path;
    const char* query;
    std::string want;
  } cases[] = {
      {"http://h:1/api/v1", "/api/v1/users/me", "x=1", "http://h:1/api/v1/users/me?x=1"},
      {"http://h:1/base", "/api/v1/users/me", "", "http://h:1/base/api/v1/users/me"},
      {"", "/api/v1/a", "", def + "/api/v1/a"},
      {"zavik://app/api/v1", "/api/v1/a", "", def + "/api/v1/a"},
      {"ZAVIK://app", "/api/v1/a", "", def + "/api/v1/a"},
      {"http://h/api/v1/", "/api/v1/a", "", "http://h/api/v1//api/v1/a"},
      {"http://h/api/v1", "/api/v1/a b/\xc3\xbc?#%", "q=a%20b&&x=+;y",
       "http://h/api/v1/a%20b/%C3%BC%3F%23%25?q=a%20b&&x=+;y"},
      {"http://h/api/v1", "/api/v1/keep/$&+,:;=@~", "", "http://h/api/v1/keep/$&+,:;=@~"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(web::apiForwardTarget(c.base, c.path, c.query), c.want) << c.base << " " << c.path;
}

TEST_F(Front, ForwardsMethodPathQueryAndTheFourHeaders) {
  TestServer srv;
  srv.otherwise([](const zv::testing::RecordedRequest& r) {
    Reply rep{201, "{\"echo\":\"" + r.method + "\"}", "application/json"};
    rep.headers = {
        {"X-Reply", "yes"},    {"Cross-Origin-Opener-Policy", "unsafe-none"}, {"Set-Cookie", "a=1"},
        {"Set-Cookie", "b=2"}, {"Content-Security-Policy", "default-src *"},  {"X-Content-Type-Options", "x"}};
    return rep;
  });
  app->setApiBase(srv.url() + "/api/v1");
  for (std::string method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    srv.clearRequests();
    bool withBody = method != "GET" && method != "DELETE";
    std::string body = "{\"n\":1}";
    size_t off = 0;
    WebRequest req;
    req.method = method;
    req.path = "/api/v1/channels/c 1/messages/";
    req.rawQuery = "limit=50&offset=0&q=a%20b+c";
    req.headers = {{"authorization", "Bearer first"},
                   {"Authorization", "Bearer second"},
                   {"Content-Type", "application/json"},
                   {"Accept", "application/json"},
                   {"X-Device-ID", "dev-1"},
                   {"Cookie", "zavik_key=k"},
                   {"Origin", "zavik://app"},
                   {"X-Other", "no"},
                   {"User-Agent", "page"}};
    if (withBody) {
      req.headers.emplace_back("Content-Length", std::to_string(body.size()));
      req.body = [&](char* buf, size_t cap) {
        size_t n = std::min(cap, body.size() - off);
        std::memcpy(buf, body.data() + off, n);
        off += n;
        return n;
      };
    }
    auto r = front(req);
    EXPECT_EQ(r.status, 201) << method;
    EXPECT_EQ(bodyOf(r), "{\"echo\":\"" + method + "\"}");
    EXPECT_EQ(one(r.headers, "X-Reply"), "yes");
    EXPECT_EQ(values(r.headers, "Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
    // The isolation header stays and the reply's value of the same name goes beside it.
    EXPECT_EQ(values(r.headers, "Cross-Origin-Opener-Policy"),
              (std::vector<std::string>{"same-origin", "unsafe-none"}));
    EXPECT_EQ(one(r.headers, "Cross-Origin-Embedder-Policy"), "credentialless");
    // The reply never runs as a document of ours (an HTML reply would otherwise script our origin);
    // the reply's own policy adds to ours, it cannot loosen it.
    EXPECT_EQ(values(r.headers, "Content-Security-Policy"), (std::vector<std::string>{"sandbox", "default-src *"}));
    EXPECT_EQ(one(r.headers, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(one(r.headers, "Content-Length"), std::to_string(("{\"echo\":\"" + method + "\"}").size()));

    auto got = srv.last();
    EXPECT_EQ(got.method, method);
    EXPECT_EQ(got.target, "/api/v1/channels/c%201/messages/?limit=50&offset=0&q=a%20b+c");
    EXPECT_EQ(one(got.headers, "Authorization"), "Bearer first");
    EXPECT_EQ(one(got.headers, "X-Device-ID"), "dev-1");
    EXPECT_EQ(one(got.headers, "Accept"), "application/json");
    for (const char* h : {"Cookie", "Origin", "X-Other"}) EXPECT_FALSE(got.hasHeader(h)) << h;
    EXPECT_NE(got.header("User-Agent"), "page");
    EXPECT_EQ(got.body, withBody ? body : "") << method;
    if (withBody) {
      EXPECT_EQ(one(got.headers, "Content-Type"), "application/json");
    }
  }

  // Nothing is added: no token of the host's own, no empty header.
  srv.clearRequests();
  auto r = get("/api/v1/ping", "", {{"X-Device-ID", ""}, {"Authorization", ""}});
  EXPECT_EQ(r.status, 201);
  bodyOf(r);
  EXPECT_FALSE(srv.last().hasHeader("Authorization"));
  EXPECT_FALSE(srv.last().hasHeader("X-Device-ID"));
  EXPECT_EQ(srv.last().target, "/api/v1/ping");
}

TEST_F(Front, BaseWithoutApiV1AndApiErrorsPassThrough) {
  TestServer srv;
  srv.on("GET", "/prefix/api/v1/users/me", zv::testing::apiError(401, "unauthorized", "token expired"));
  app->setApiBase(srv.url() + "/prefix");
  auto r = get("/api/v1/users/me");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(bodyOf(r), "{\"success\":false,\"error\":{\"code\":\"unauthorized\",\"message\":\"token expired\"}}");
  EXPECT_EQ(srv.last().path, "/prefix/api/v1/users/me");
}

TEST_F(Front, UpstreamDownIs502ProxyError) {
  int port = closedPort();
  app->setApiBase("http://127.0.0.1:" + std::to_string(port) + "/api/v1");
  auto r = get("/api/v1/users/me");
  EXPECT_EQ(r.status, 502);
  std::string body = bodyOf(r);
  EXPECT_TRUE(body.starts_with("proxy error: GET \"http://127.0.0.1:" + std::to_string(port) + "/api/v1/users/me\": "))
      << body;
  EXPECT_TRUE(body.ends_with("\n"));
  EXPECT_EQ(one(r.headers, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(one(r.headers, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(one(r.headers, "Content-Security-Policy"), "sandbox");
  EXPECT_TRUE(hasIsolation(r));

  app->setApiBase("not a url");
  r = get("/api/v1/users/me");
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(bodyOf(r).starts_with("proxy error: ")) << r.body;
}

TEST_F(Front, ForwardErrorsNeverShowUserInfo) {
  TestServer srv;
  const std::string loop = "http://admin:hunter2@127.0.0.1:" + std::to_string(srv.port()) + "/api/v1/loop";
  Reply redirect{302, "", "text/plain"};
  redirect.headers = {{"Location", loop}};
  srv.on("GET", "/api/v1/loop", redirect);
  const std::string closed = std::to_string(closedPort());
  const std::string open = std::to_string(srv.port());
  struct Case {
    std::string base, path, prefix;
  } cases[] = {
      {"http://admin:hunter2@127.0.0.1:" + closed + "/api/v1", "/api/v1/users/me",
       "proxy error: GET \"http://127.0.0.1:" + closed + "/api/v1/users/me\": "},
      {"http://admin:hunter2@127.0.0.1:99999/api/v1", "/api/v1/users/me", "proxy error: "},
      {"http://admin:hunter2@127.0.0.1:" + open + "/api/v1", "/api/v1/loop",
       "proxy error: GET \"http://127.0.0.1:" + open + "/api/v1/loop\": stopped after 10 redirects"},
  };
  for (const auto& c : cases) {
    app->setApiBase(c.base);
    auto r = get(c.path);
    std::string body = bodyOf(r);
    EXPECT_EQ(r.status, 502) << c.base;
    EXPECT_TRUE(body.starts_with(c.prefix)) << body;
    EXPECT_EQ(body.find("hunter2"), std::string::npos) << body;
    EXPECT_EQ(body.find("admin"), std::string::npos) << body;
  }
}

TEST(PassThroughLength, OnlyOnePlainNumberWithoutTransferEncoding) {
  struct Case {
    http::Headers reply;
    std::optional<std::string> want;
  } cases[] = {
      {{{"Content-Length", "5"}}, "5"},
      {{{"content-length", " 1048576 "}}, "1048576"},
      {{{"Content-Length", "5"}, {"Content-Length", "05"}}, "5"},  // the same length twice
      {{}, std::nullopt},
      {{{"Content-Length", "5"}, {"Content-Length", "6"}}, std::nullopt},
      {{{"Content-Length", "5, 5"}}, std::nullopt},
      {{{"Content-Length", "-1"}}, std::nullopt},
      {{{"Content-Length", "+5"}}, std::nullopt},
      {{{"Content-Length", "0x10"}}, std::nullopt},
      {{{"Content-Length", ""}}, std::nullopt},
      {{{"Content-Length", "99999999999999999999999"}}, std::nullopt},
      {{{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}}, std::nullopt},
      {{{"Transfer-Encoding", "chunked"}, {"Content-Length", "5"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& [k, v] : c.reply) shown += k + ": " + v + "; ";
    EXPECT_EQ(web::passThroughLength(c.reply), c.want) << shown;
  }
}

TEST_F(Front, ForwardFollowsRedirectsLikeAPlainClient) {
  TestServer srv;
  auto redirect = [](int status, std::string to) {
    Reply r{status, "", "text/plain"};
    r.headers = {{"Location", to}};
    return r;
  };
  srv.on("GET", "/api/v1/old", redirect(302, "/api/v1/new"));
  srv.on("POST", "/api/v1/old", redirect(303, "/api/v1/new"));
  srv.on("POST", "/api/v1/keep", redirect(307, "/api/v1/new"));
  srv.on("GET", "/api/v1/new", Reply{200, "new", "text/plain"});
  app->setApiBase(srv.url() + "/api/v1");

  auto r = get("/api/v1/old", "x=1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(bodyOf(r), "new");

  auto post = [&](std::string path) {
    std::string body = "payload";
    size_t off = 0;
    WebRequest req;
    req.method = "POST";
    req.path = path;
    req.headers = {{"Content-Type", "text/plain"}};
    req.body = [&](char* buf, size_t cap) {
      size_t n = std::min(cap, body.size() - off);
      std::memcpy(buf, body.data() + off, n);
      off += n;
      return n;
    };
    auto resp = front(req);
    std::string b = bodyOf(resp);
    return std::make_pair(resp, b);
  };
  auto [r303, b303] = post("/api/v1/old");
  EXPECT_EQ(r303.status, 200);
  EXPECT_EQ(b303, "new");
  EXPECT_EQ(srv.last().method, "GET");
  // A streamed body cannot be sent again: the page gets the 307 itself.
  auto [r307, b307] = post("/api/v1/keep");
  EXPECT_EQ(r307.status, 307);
  EXPECT_EQ(one(r307.headers, "Location"), "/api/v1/new");
}

namespace {

// A loopback upstream that streams in both directions without holding bodies.
struct StreamingUpstream {
  httplib::Server srv;
  std::thread th;
  int port = 0;
  std::atomic<uint64_t> uploaded{0}, uploadSum{0};
  std::atomic<bool> uploadPatternOk{true};
  std::atomic<bool> clientGone{false};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> releasedByTest{false};
  std::atomic<bool> stop{false};

  static char pattern(uint64_t i) { return char((i * 31 + (i >> 12)) & 0xff); }

  explicit StreamingUpstream(uint64_t downloadSize) {
    srv.Post("/api/v1/upload",
             [this](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
               uint64_t n = 0;
               reader([&](const char* data, size_t len) {
                 for (size_t i = 0; i < len; ++i)
                   if (data[i] != pattern(n + i)) uploadPatternOk = false;
                 n += len;
                 return true;
               });
               uploaded = n;
               res.set_content("{\"received\":" + std::to_string(n) + "}", "application/json");
             });
    srv.Get("/api/v1/download", [this, downloadSize](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [this, downloadSize](size_t off, httplib::DataSink& sink) {
                                         if (off >= downloadSize) {
                                           sink.done();
                                           return true;
                                         }
                                         char buf[65536];
                                         size_t n = size_t(std::min<uint64_t>(sizeof buf, downloadSize - off));
                                         for (size_t i = 0; i < n; ++i) buf[i] = pattern(off + i);
                                         return sink.write(buf, n);
                                       });
    });
    srv.Get("/api/v1/two-parts", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t off, httplib::DataSink& sink) {
        if (off == 0) return sink.write("first|", 6);
        releasedByTest = released.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        sink.write("second", 6);
        sink.done();
        return true;
      });
    });
    srv.Get("/api/v1/endless", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        std::string chunk(16384, 'e');
        for (int i = 0; i < 2000 && !stop; ++i) {
          if (!sink.write(chunk.data(), chunk.size())) {
            clientGone = true;
            return false;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        sink.done();
        return true;
      });
    });
    srv.Get("/api/v1/slow", [this](const httplib::Request&, httplib::Response& res) {
      for (int i = 0; i < 1000 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      res.set_content("late", "text/plain");
    });
    srv.set_keep_alive_timeout(1);  // stopping never waits long on pooled client connections
    port = srv.bind_to_any_port("127.0.0.1");
    th = std::thread([this] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~StreamingUpstream() {
    stop = true;
    try {
      release.set_value();
    } catch (...) {
    }
    srv.stop();
    th.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port) + "/api/v1"; }
};

// A loopback port that nothing listens on.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

long peakRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

TEST_F(Front, StreamsLargeBodiesBothWaysWithFlatMemory) {
#if defined(__SANITIZE_ADDRESS__)
  const uint64_t size = 64ull << 20;  // every byte is checked, which is slow under the sanitizer
#else
  const uint64_t size = 256ull << 20;
#endif
  StreamingUpstream up(size);
  app->setApiBase(up.base());

  auto upload = [&](uint64_t n, bool withLength) {
    uint64_t off = 0;
    WebRequest req;
    req.method = "POST";
    req.path = "/api/v1/upload";
    req.headers = {{"Content-Type", "application/octet-stream"}};
    if (withLength) req.headers.emplace_back("Content-Length", std::to_string(n));
    req.body = [&](char* buf, size_t cap) {
      size_t k = size_t(std::min<uint64_t>(cap, n - off));
      for (size_t i = 0; i < k; ++i) buf[i] = StreamingUpstream::pattern(off + i);
      off += k;
      return k;
    };
    auto r = front(req);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(bodyOf(r), "{\"received\":" + std::to_string(n) + "}");
  };
  struct CheckingSink : BodySink {
    uint64_t n = 0;
    bool ok = true;
    bool write(std::string_view c) override {
      for (size_t i = 0; i < c.size(); ++i)
        if (c[i] != StreamingUpstream::pattern(n + i)) ok = false;
      n += c.size();
      return true;
    }
  };
  // Warm up the client, the threads and the allocator before the peak is taken.
  upload(1 << 20, true);
  long before = peakRssKiB();

  upload(size, false);  // chunked
  EXPECT_EQ(up.uploaded.load(), size);
  upload(size, true);
  EXPECT_EQ(up.uploaded.load(), size);
  EXPECT_TRUE(up.uploadPatternOk.load());

  auto r = get("/api/v1/download");
  EXPECT_EQ(r.status, 200);
  ASSERT_TRUE(bool(r.stream));
  CheckingSink sink;
  r.stream(sink);
  EXPECT_EQ(sink.n, size);
  EXPECT_TRUE(sink.ok);

  long grownMiB = (peakRssKiB() - before) / 1024;
  std::printf("peak memory grew by %ld MiB while moving %llu MiB up and %llu MiB down\n", grownMiB,
              (unsigned long long)(2 * size >> 20), (unsigned long long)(size >> 20));
#if defined(__SANITIZE_ADDRESS__)
  std::printf("memory bound not checked under AddressSanitizer (its quarantine keeps freed blocks)\n");
#else
  EXPECT_LT(grownMiB, 48);
#endif
}

TEST_F(Front, ReplyStartsBeforeTheUpstreamFinishes) {
  StreamingUpstream up(0);
  app->setApiBase(up.base());
  auto r = get("/api/v1/two-parts");
  ASSERT_EQ(r.status, 200);
  struct ReleasingSink : BodySink {
    StreamingUpstream* up;
    std::string data;
    bool write(std::string_view c) override {
      if (data.empty()) up->release.set_value();  // the upstream waits for this before its second part
      data.append(c);
      return true;
    }
  } sink;
  sink.up = &up;
  r.stream(sink);
  EXPECT_EQ(sink.data, "first|second");
  EXPECT_TRUE(up.releasedByTest.load()) << "the first part reached the page only after the upstream ended";
}

TEST_F(Front, IncomingRequestGoneCancelsTheForward) {
  StreamingUpstream up(0);
  app->setApiBase(up.base());

  // Before the reply's head: the handler answers at once instead of waiting for the upstream.
  WebRequest req;
  req.method = "GET";
  req.path = "/api/v1/slow";
  std::thread canceller([flag = req.cancelled] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    flag->store(true);
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = front(req);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_EQ(r.status, 502);
  EXPECT_NE(r.body.find("cancelled"), std::string::npos) << r.body;

  // While streaming: a sink that fails, or the incoming flag, ends the upstream transfer.
  for (bool viaFlag : {false, true}) {
    up.clientGone = false;
    WebRequest req2;
    req2.method = "GET";
    req2.path = "/api/v1/endless";
    auto r2 = front(req2);
    ASSERT_EQ(r2.status, 200);
    struct StopSink : BodySink {
      size_t n = 0;
      bool viaFlag;
      std::shared_ptr<std::atomic<bool>> flag;
      bool write(std::string_view c) override {
        n += c.size();
        if (n < 100000) return true;
        if (viaFlag) {
          flag->store(true);
          return true;
        }
        return false;
      }
    } sink;
    sink.viaFlag = viaFlag;
    sink.flag = req2.cancelled;
    t0 = std::chrono::steady_clock::now();
    r2.stream(sink);
    r2 = WebResponse{};  // the transport drops the response
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    for (int i = 0; i < 300 && !up.clientGone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(up.clientGone.load()) << (viaFlag ? "flag" : "sink");
  }
}

// ---------------------------------------------------------------------------------------------
// Base insertion (the fetch itself is tested in namespaces: page_fetch_test.cpp)

TEST(InsertBase, Variants) {
  const std::string b = "<base href=\"http://x.test/a?b=1&amp;c=&#39;d&#39;&#34;&lt;&gt;\">";
  const std::string target = "http://x.test/a?b=1&c='d'\"<>";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"<html><head><title>t</title></head></html>", "<html><head>" + b + "<title>t</title></head></html>"},
      {"<HTML><HEAD lang=\"en\"><title>t</title></HEAD></HTML>",
       "<HTML><HEAD lang=\"en\">" + b + "<title>t</title></HEAD></HTML>"},
      {"<!doctype html><Html class=x><body>no head</body></Html>",
       "<!doctype html><Html class=x>" + b + "<body>no head</body></Html>"},
      {"<p>fragment</p>", b + "<p>fragment</p>"},
      {"", b},
      {"<p>x</p><head", "<p>x</p><head"},  // "<head" without its ">": unchanged
      {"<html lang=en", "<html lang=en"},
      {"<html><body><p>h</p>", "<html>" + b + "<body><p>h</p>"},
      {"<hea><head>", "<hea><head>" + b},
      {"<body><heAder>", "<body><heAder>" + b},  // the literal rule: "<head" also starts "<header"
  };
  for (const auto& c : cases) {
    std::string page = c.in;
    web::insertBase(page, target);
    EXPECT_EQ(page, c.out) << c.in;
  }
}

TEST(InsertBase, FindsTheTagAtEveryOffset) {
  // Long enough for the 16-byte search, with look-alikes ("<hr>", "<h1") before the tag.
  const std::string b = "<base href=\"t\">";
  for (size_t off = 0; off < 70; ++off) {
    std::string filler(off, 'x');
    for (size_t i = 3; i + 4 <= filler.size(); i += 11) filler.replace(i, 4, i % 2 ? "<hr>" : "<h1 ");
    for (const char* tag : {"<HeAd>", "<hTmL x>"}) {
      std::string page = filler + tag + std::string(40, 'y') + "<head>";
      std::string want = page;
      // "<html" counts only when no "<head" exists at all; this page always has one at its end.
      size_t at = std::string_view(tag) == "<HeAd>" ? off + 6 : page.size();
      want.insert(at, b);
      web::insertBase(page, "t");
      EXPECT_EQ(page, want) << off << " " << tag;
    }
    std::string tail = filler + "<html>";  // the tag closing the page, no "<head"
    web::insertBase(tail, "t");
    EXPECT_EQ(tail, filler + "<html>" + b) << off;
    std::string cut = filler + "<hea";  // a tag cut short is not the tag
    web::insertBase(cut, "t");
    EXPECT_EQ(cut, b + filler + "<hea") << off;
  }
}
