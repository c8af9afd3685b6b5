// The zavik: page scheme: every request of the pages goes to the local web front on a worker.
#include <gio/gunixinputstream.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/text.h"
#include "shell/gtk/gtk_shell_impl.h"
#include "shell/gtk/policy.h"

namespace zv::gtkshell {

namespace {

// Served when no web front is set, for "/", "/index.html" and "/huddle-window" only. Its script
// asks the host through window.__zavik, when the page has that object, to show the window, so that
// a hidden window still appears.
constexpr std::string_view kFallbackPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>zavik</title></head>
<body style="background:#3F0E40;color:#fff;font-family:sans-serif;display:grid;place-items:center;height:100vh;margin:0">
<p>zavik: this build serves no user interface.</p>
<script>if (window.__zavik) window.__zavik.call('window.Show', []);</script>
</body></html>)";

// Pipes a streamed body into WebKit. A write waits while WebKit has not read what came before,
// and gives up once the page has gone or the shell has stopped.
class SocketSink final : public BodySink {
 public:
  SocketSink(int fd, const std::atomic<bool>& stopped) : fd_(fd), stopped_(stopped) {}
  bool write(std::string_view chunk) override {
    while (!chunk.empty()) {
      if (stopped_) return false;
      // MSG_DONTWAIT keeps send from blocking, so the stopped flag is seen again on each pass.
      // MSG_NOSIGNAL makes a closed peer an error return instead of SIGPIPE. A partial send
      // removes only what went out, and the rest is sent on the next pass.
      ssize_t n = ::send(fd_, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        chunk.remove_prefix(size_t(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;  // the page went away
      // The poll result is ignored: after at most 100 ms the loop checks stopped_ and tries send
      // again, so a stopped shell ends the write within about that time.
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, 100);
    }
    return true;
  }

 private:
  int fd_;
  // A reference to the shell's flag, not a copy, so the flag must outlive the sink.
  const std::atomic<bool>& stopped_;
};

struct SchemeReply {
  int status = 200;
  http::Headers headers;
  GInputStream* stream = nullptr;  // owned until handed to WebKit
  // -1 tells WebKit the length is unknown, which is the case for a streamed body.
  gint64 length = -1;
  // Drops the stream only when finishScheme never took it, for example if the reply is destroyed
  // without being finished.
  ~SchemeReply() {
    if (stream) g_object_unref(stream);
  }
};

void finishScheme(WebKitURISchemeRequest* request, SchemeReply& r) {
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(r.stream, r.length);
  // The response now holds the stream. The reply gives up its own reference and clears the pointer
  // so that its destructor does not release it a second time.
  g_object_unref(r.stream);
  r.stream = nullptr;
  webkit_uri_scheme_response_set_status(resp, guint(r.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : r.headers) {
    // Content-Type is set on the response itself and is still appended to the header list with the
    // other headers.
    if (g_ascii_strcasecmp(k.c_str(), "Content-Type") == 0)
      webkit_uri_scheme_response_set_content_type(resp, v.c_str());
    soup_message_headers_append(headers, k.c_str(), v.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
}

GInputStream* bytesStream(std::string body) {
  // The body moves to the heap, and the GBytes deletes it through the free func when its last
  // reference goes. The memory stream keeps the bytes alive, so the data lives exactly as long as
  // the stream needs it.
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* s = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  return s;
}

// C trampoline: self is the GtkShell given as user data in registerPageScheme.
void schemeRequest(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<GtkShell*>(self)->handleScheme(request);
}

// Outside content under our origin is sandboxed whatever the web front says: in a frame of an app
// page it then has an opaque origin, so it reaches neither the page's runtime nor its devices.
void sandboxOutsideContent(http::Headers& headers) {
  // A Content-Security-Policy header counts as sandboxing only if it mentions "sandbox" without
  // "allow-same-origin". "sandbox allow-scripts allow-same-origin" therefore does not count, and a
  // second policy of plain "sandbox" is appended; browsers enforce every policy header. Any
  // X-Content-Type-Options header counts, whatever its value.
  bool sandboxed = false, nosniff = false;
  for (const auto& [k, v] : headers) {
    if (g_ascii_strcasecmp(k.c_str(), "Content-Security-Policy") == 0 &&
        text::toLower(v).find("sandbox") != std::string::npos &&
        text::toLower(v).find("allow-same-origin") == std::string::npos)
      sandboxed = true;
    if (g_ascii_strcasecmp(k.c_str(), "X-Content-Type-Options") == 0) nosniff = true;
  }
  if (!sandboxed) headers.emplace_back("Content-Security-Policy", "sandbox");
  if (!nosniff) headers.emplace_back("X-Content-Type-Options", "nosniff");
}

}  // namespace

// Every request of the pages goes to the local web front on a worker; the answer is handed back
// to WebKit on the shell's thread.
void GtkShell::handleScheme(WebKitURISchemeRequest* request) {
  WebRequest req;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // A null or empty method is treated as GET.
  req.method = method && *method ? method : "GET";
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::string_view rest = uri;
  // std::min keeps a URI shorter than the scheme prefix from overrunning; it then leaves an empty
  // rest.
  rest.remove_prefix(std::min(rest.size(), gtkbridge::kScheme.size() + 3));  // "zavik://"
  size_t slash = rest.find('/');
  std::string_view host = rest.substr(0, slash);
  std::string_view target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  // The fragment goes first, so a "?" inside it is never taken for the query.
  if (size_t hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  size_t q = target.find('?');
  // The front gets the path percent-decoded once; the query is passed on undecoded.
  req.path = text::percentDecode(target.substr(0, q));
  if (q != std::string_view::npos) req.rawQuery = std::string(target.substr(q + 1));
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        h,
        [](const char* name, const char* value, gpointer out) {
          static_cast<http::Headers*>(out)->emplace_back(name, value);
        },
        &req.headers);
  }
  if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
    // The shared_ptr owns the request's body stream and releases it with g_object_unref when the
    // last copy of the reader goes. A read error or end of stream both yield 0.
    req.body = [body = std::shared_ptr<GInputStream>(body, g_object_unref)](char* buf, size_t cap) -> size_t {
      gssize n = g_input_stream_read(body.get(), buf, cap, nullptr, nullptr);
      return n > 0 ? size_t(n) : 0;
    };
  }
  bool ownHost = host == "app";
  // The check uses the undecoded path, since isOutsideContentPath tries each decoding itself. It
  // is computed here and copied into the task.
  bool outside = gtkbridge::isOutsideContentPath(target.substr(0, q));
  // Keeps the request alive across the worker and the posted closure. It is released only after
  // finishScheme has run.
  g_object_ref(request);
  runTask([this, request, ownHost, outside, req = std::move(req)]() mutable {
    WebResponse resp;
    // Any host other than "app" gets 404 without ever reaching the front.
    if (!ownHost) {
      resp.status = 404;
      resp.body = "not found";
    } else if (front_) {
      resp = front_(req);
    } else if (req.path == "/" || req.path == "/index.html" || req.path == "/huddle-window") {
      resp.headers = {{"Content-Type", "text/html; charset=utf-8"}};
      resp.staticBody = kFallbackPage;
    } else {
      resp.status = 404;
      resp.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
      resp.body = "not found";
    }
    // Applied after every branch, front replies and 404s alike, so no outside-content path leaves
    // without a sandbox policy.
    if (outside) sandboxOutsideContent(resp.headers);
    auto reply = std::make_shared<SchemeReply>();
    reply->status = resp.status;
    reply->headers = std::move(resp.headers);
    int fds[2] = {-1, -1};
    if (resp.stream) {
      // On failure the reply becomes a 500 with a short text body. Clearing resp.stream also keeps
      // the streaming step below from running.
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        reply->status = 500;
        resp.stream = nullptr;
        reply->stream = bytesStream("cannot stream the response");
      } else {
        // TRUE hands the read end to the stream, which closes it. The write end stays with this
        // task.
        reply->stream = g_unix_input_stream_new(fds[0], TRUE);
      }
    } else if (!resp.staticBody.empty() || resp.body.empty()) {
      GBytes* bytes = g_bytes_new_static(resp.staticBody.data(), resp.staticBody.size());
      reply->stream = g_memory_input_stream_new_from_bytes(bytes);
      reply->length = gint64(resp.staticBody.size());
      g_bytes_unref(bytes);
    } else {
      reply->length = gint64(resp.body.size());
      reply->stream = bytesStream(std::move(resp.body));
    }
    // WebKit is answered on the shell's thread. The shared_ptr keeps the reply alive inside the
    // posted closure.
    post([request, reply] {
      finishScheme(request, *reply);
      g_object_unref(request);
    });
    // Streaming starts only after the reply is posted, so WebKit can read the pipe while the
    // worker writes. Closing the write end gives the reader end of file, which ends the body.
    if (resp.stream) {
      SocketSink sink(fds[1], loopOver_);
      resp.stream(sink);
      ::close(fds[1]);
    }
  });
}

void registerPageScheme(GtkShell& shell) {
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(shell.webContext());
  // The scheme is registered as secure and CORS-enabled before its handler is installed. The shell
  // pointer is passed with no destroy notify.
  webkit_security_manager_register_uri_scheme_as_secure(sec, "zavik");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, "zavik");
  webkit_web_context_register_uri_scheme(shell.webContext(), "zavik", schemeRequest, &shell, nullptr);
}

}  // namespace zv::gtkshell
