#pragma once
// A short-lived HTTP listener on 127.0.0.1 with one callback route, for authorisations that end with
// the browser being redirected to this machine. The browser sign-in and the connector authorisation
// both use it.
//
// Every connection carries one request and is closed after the reply, so no idle keep-alive
// connection can hold the listener open. close() stops accepting, drops the open connections and
// returns once the serving task has ended; it never waits for a time-out.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace zv {

struct LoopbackRequest {
  std::string method;
  std::string path;                                         // decoded, without the query
  std::string target;                                       // as sent
  std::vector<std::pair<std::string, std::string>> params;  // decoded query, in order

  // The first value of a query parameter; empty when absent.
  std::string param(std::string_view key) const;
};

struct LoopbackReply {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
};

class LoopbackListener {
 public:
  using Handler = std::function<LoopbackReply(const LoopbackRequest&)>;

  struct Options {
    // The one route; any method. Every other path answers 404.
    std::string path;
    // Longest wait from the connection's start until its request header is complete.
    std::chrono::milliseconds headerTimeout{std::chrono::seconds(10)};
  };

  // Opens a TCP listener on 127.0.0.1; port 0 lets the system choose it.
  static Result<std::shared_ptr<LoopbackListener>> open(int port = 0);

  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int port() const;

  // Starts serving on a task of its own. The handler runs on the listener's connection tasks and
  // must not close this listener itself (schedule that with after()). onServeError is called when
  // serving ends for any reason other than close().
  void serve(Options opts, Handler handler, std::function<void(const Error&)> onServeError = {});

  // Stops accepting, drops open connections and waits for the serving task. Idempotent.
  void close();
  bool closed() const;

  // Runs fn once on a task of its own after delay, unless the listener is closed first. Pending
  // tasks are cancelled by close() and joined by the destructor; a task may close the listener.
  void after(std::chrono::milliseconds delay, std::function<void()> fn);

  // Makes the accept loop fail as if the system had broken the listening socket (tests only).
  void breakAcceptForTest();

  struct State;

 private:
  explicit LoopbackListener(std::shared_ptr<State> st);
  std::shared_ptr<State> st_;
};

}  // namespace zv
