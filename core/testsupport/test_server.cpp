#include "core/testsupport/test_server.h"

#include <httplib.h>

#include <map>
#include <thread>

namespace zv::testing {

Reply envelope(std::string_view dataJson, int status) {
  return Reply{status, "{\"success\":true,\"data\":" + std::string(dataJson) + "}"};
}

Reply apiError(int status, std::string_view code, std::string_view message) {
  return Reply{status, "{\"success\":false,\"error\":{\"code\":\"" + std::string(code) + "\",\"message\":\"" +
                           std::string(message) + "\"}}"};
}

struct TestServer::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  mutable std::mutex mu;
  std::vector<RecordedRequest> recorded;
  std::vector<std::pair<std::string, Handler>> routes;  // key "METHOD PATH"
  Handler fallback;

  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    if (auto q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    r.body = req.body;
    Handler h;
    {
      std::lock_guard lock(mu);
      recorded.push_back(r);
      std::string key = r.method + " " + r.path;
      for (auto it = routes.rbegin(); it != routes.rend(); ++it)
        if (it->first == key) {
          h = it->second;
          break;
        }
      if (!h) h = fallback;
    }
    Reply reply = h ? h(r) : Reply{404, "{\"error\":\"not scripted: " + r.method + " " + r.path + "\"}"};
    if (reply.delay.count()) std::this_thread::sleep_for(reply.delay);
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    res.set_content(reply.body, reply.contentType);
  }
};

TestServer::TestServer() : impl_(std::make_unique<Impl>()) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
  auto& s = impl_->server;
  // Short idle keep-alive so that stopping never waits on pooled client connections.
  s.set_keep_alive_timeout(1);
  s.set_tcp_nodelay(true);
  s.Get(".*", handler);
  s.Post(".*", handler);
  s.Put(".*", handler);
  s.Patch(".*", handler);
  s.Delete(".*", handler);
  s.Options(".*", handler);
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // stop() is a no-op until the accept loop runs; wait for it so teardown can never hang.
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestServer::~TestServer() {
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int TestServer::port() const { return impl_->port; }
std::string TestServer::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void TestServer::on(std::string method, std::string path, Reply reply) {
  on(std::move(method), std::move(path), Handler([reply](const RecordedRequest&) { return reply; }));
}
void TestServer::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes.emplace_back(method + " " + path, std::move(handler));
}
void TestServer::otherwise(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(handler);
}
std::vector<RecordedRequest> TestServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded;
}
RecordedRequest TestServer::last() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded.empty() ? RecordedRequest{} : impl_->recorded.back();
}
size_t TestServer::count(std::string_view method, std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  size_t n = 0;
  for (const auto& r : impl_->recorded) n += (r.method == method && r.path == path);
  return n;
}
void TestServer::clearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->recorded.clear();
}

}  // namespace zv::testing
