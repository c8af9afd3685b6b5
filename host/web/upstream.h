#pragma once
// Runs an outgoing transfer on a worker thread and hands its reply to the response: the head as
// soon as it arrives, the body through a bounded pipe, so that a reply of any size streams with
// flat memory and starts reaching the page while the transfer is still running.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/http.h"
#include "shell/web_handler.h"

namespace zv::web {

class Upstream {
 public:
  struct Head {
    int status = 0;
    http::Headers headers;
  };
  // Runs work(self) on a worker. The work publishes the head, pushes body chunks and returns;
  // its error (if any) ends the reply. The transfer is stopped (cancelFlag raised) when the reader
  // abandons it or when `incoming` (the incoming request's flag, only read) is raised.
  using Work = std::function<Result<void>(Upstream&)>;
  static std::shared_ptr<Upstream> start(std::shared_ptr<std::atomic<bool>> incoming, Work work,
                                         size_t pipeCapacity = 1 << 20);
  ~Upstream();
  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;

  // Worker side.
  void publish(int status, http::Headers headers);
  bool push(std::string_view chunk);  // blocks while the pipe is full; false once the reader left
  // For the transfer's own cancel hook.
  std::shared_ptr<std::atomic<bool>> cancelFlag() const { return cancel_; }

  // Reader side. head() waits for the head, or for the failure that came before it.
  Result<Head> head();
  // Blocks while the pipe is empty; 0 at the end of the body.
  size_t read(char* buf, size_t cap);
  // After read() returned 0: the transfer's error, if it ended in one.
  std::optional<Error> endError();
  // Copies the whole body to the sink; stops the transfer when the sink fails.
  void pump(BodySink& sink);
  // The reader is gone: stop the transfer.
  void abandon();
  // The transfer was stopped from this side (reader gone, incoming request gone).
  bool abandoned();

 private:
  Upstream(std::shared_ptr<std::atomic<bool>> incoming, size_t cap);
  void finish(Result<void> r);
  // Waits for pred, stopping the transfer if the incoming request goes away meanwhile.
  template <class Pred>
  void waitFor(std::unique_lock<std::mutex>& lock, Pred pred);

  std::shared_ptr<std::atomic<bool>> incoming_;
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex mu_;
  std::condition_variable cv_;
  // Left uninitialised: a short reply touches only the first pages of it.
  std::unique_ptr<char[]> ring_;
  size_t cap_;
  size_t start_ = 0, size_ = 0;
  bool published_ = false, done_ = false, abandoned_ = false;
  Head head_;
  std::optional<Error> error_;
  std::thread worker_;
};

bool isRedirectStatus(int status);
// Headers that describe one connection, not the content; never copied from a reply.
bool isHopByHopHeader(std::string_view name);
// The reply's "Content-Length" for a body passed on unchanged: only a single plain number, and
// never beside a "Transfer-Encoding" (which overrides it). The transport sends exactly that many
// bytes, so a length that does not describe the body must not reach it.
std::optional<std::string> passThroughLength(const http::Headers& reply);
// The error with the user-info of url taken out wherever url stands in its text.
Error withoutUserInfoOf(const Error& e, std::string_view url);

}  // namespace zv::web
