// zavik-web-serve: the local web front alone behind a loopback HTTP server, for measuring how it
// serves the embedded tree. Not a shell: no bindings, no events, no key.
//   zavik-web-serve [--port=N] [--threads=N]   prints http://127.0.0.1:PORT/ and serves until killed
#include <httplib.h>

#include <cstdio>
#include <string>

#include "host/app.h"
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
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--port=")) port = std::stoi(a.substr(7));
    else if (a.starts_with("--threads=")) threads = std::stoul(a.substr(10));
    else {
      std::fprintf(stderr, "usage: zavik-web-serve [--port=N] [--threads=N]\n");
      return 2;
    }
  }
  auto app = zv::NewApp(nullptr, nullptr);
  zv::WebHandler front = zv::makeWebFront(*app);

  httplib::Server srv;
  srv.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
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
  srv.Get(".*", handle);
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
