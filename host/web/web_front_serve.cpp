// zavik-web-serve: the local web front alone behind a loopback HTTP server, for measuring how it
// serves the embedded tree. Not a shell: no bindings, no events, no key.
//   zavik-web-serve [--port=N] [--threads=N]   prints http://127.0.0.1:PORT/ and serves until killed
//   zavik-web-serve --bare [--port=N]          the same server answering every GET with the embedded
//                                              index.html without the front: the transport's floor
//   zavik-web-serve --dump=DIR                 writes the embedded tree to DIR (the same bytes, for
//                                              another server to serve beside it)
#include <httplib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/app.h"
#include "host/web/assets.h"
#include "host/web/web_front.h"

namespace {

class DataSinkAdapter : public zv::BodySink {
 public:
  explicit DataSinkAdapter(httplib::DataSink& s) : sink_(s) {}
  bool write(std::string_view chunk) override { return sink_.write(chunk.data(), chunk.size()); }

 private:
  httplib::DataSink& sink_;
};

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  size_t threads = 64;
  bool bare = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--port=")) port = std::stoi(a.substr(7));
    else if (a.starts_with("--threads=")) threads = std::stoul(a.substr(10));
    else if (a == "--bare") bare = true;
    else if (a.starts_with("--dump=")) {
      std::filesystem::path dir = a.substr(7);
      for (const auto& f : zv::assets::ui().files()) {
        auto p = dir / std::string(f.path);
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary).write(f.bytes.data(), std::streamsize(f.bytes.size()));
      }
      return 0;
    } else {
      std::fprintf(stderr, "usage: zavik-web-serve [--port=N] [--threads=N] | --dump=DIR\n");
      return 2;
    }
  }
  auto app = zv::NewApp(nullptr, nullptr);
  zv::WebHandler front = zv::makeWebFront(*app);

  httplib::Server srv;
  srv.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  srv.set_tcp_nodelay(true);  // headers and a small body go out in two writes
  auto handle = [&front](const httplib::Request& r, httplib::Response& res) {
    zv::WebRequest wr;
    wr.method = r.method;
    wr.path = r.path;
    if (auto q = r.target.find('?'); q != std::string::npos) wr.rawQuery = r.target.substr(q + 1);
    for (const auto& [k, v] : r.headers) wr.headers.emplace_back(k, v);
    auto offset = std::make_shared<size_t>(0);
    wr.body = [&r, offset](char* buf, size_t cap) {
      size_t n = std::min(cap, r.body.size() - *offset);
      std::memcpy(buf, r.body.data() + *offset, n);
      *offset += n;
      return n;
    };
    zv::WebResponse out = front(wr);
    res.status = out.status;
    std::string type = "application/octet-stream";
    std::optional<size_t> length;
    for (const auto& [k, v] : out.headers) {
      std::string lower = k;
      for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
      if (lower == "content-type") type = v;
      else if (lower == "content-length") length = std::stoull(v);
      else res.set_header(k, v);
    }
    if (out.stream) {
      auto stream = std::make_shared<std::function<void(zv::BodySink&)>>(std::move(out.stream));
      if (length) {
        auto ran = std::make_shared<bool>(false);
        res.set_content_provider(*length, type, [stream, ran](size_t, size_t, httplib::DataSink& sink) {
          if (*ran) return false;  // the producer ended short: drop the connection
          *ran = true;
          DataSinkAdapter a(sink);
          (*stream)(a);
          return true;
        });
      } else {
        res.set_chunked_content_provider(type, [stream](size_t, httplib::DataSink& sink) {
          DataSinkAdapter a(sink);
          (*stream)(a);
          sink.done();
          return true;
        });
      }
    } else if (!out.staticBody.empty()) {
      std::string_view bytes = out.staticBody;
      res.set_content_provider(bytes.size(), type, [bytes](size_t off, size_t len, httplib::DataSink& sink) {
        return sink.write(bytes.data() + off, len);
      });
    } else {
      res.set_content(std::move(out.body), type);
    }
  };
  // Requests without a body go to the front before the server's pattern routing, which would only
  // cost time; the others need that routing to have their body read.
  std::string_view index = zv::assets::ui().find("index.html")->bytes;
  srv.set_pre_routing_handler([handle, bare, index](const httplib::Request& r, httplib::Response& res) {
    if (r.method != "GET" && r.method != "HEAD") return httplib::Server::HandlerResponse::Unhandled;
    if (bare) {
      res.set_content_provider(
          index.size(), "text/html; charset=utf-8",
          [index](size_t off, size_t len, httplib::DataSink& sink) { return sink.write(index.data() + off, len); });
      return httplib::Server::HandlerResponse::Handled;
    }
    handle(r, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  srv.Post(".*", handle);
  srv.Put(".*", handle);
  srv.Patch(".*", handle);
  srv.Delete(".*", handle);
  srv.Options(".*", handle);
  int bound = port ? (srv.bind_to_port("127.0.0.1", port) ? port : -1) : srv.bind_to_any_port("127.0.0.1");
  if (bound <= 0) {
    std::fprintf(stderr, "zavik-web-serve: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  std::printf("http://127.0.0.1:%d/\n", bound);
  std::fflush(stdout);
  return srv.listen_after_bind() ? 0 : 1;
}
