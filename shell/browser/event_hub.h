#pragma once
// The pages' event streams: every event goes to every subscribed page in one global order. Publishing
// never waits for a page; a page that falls further behind than its queue bounds is dropped (its
// stream ends and the page reconnects).
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/web_handler.h"

namespace zv::browser {

struct EventHubLimits {
  size_t maxQueuedEvents = 8192;             // per page
  size_t maxQueuedBytes = size_t(32) << 20;  // per page
  size_t maxStreams = 32;
};

// One event as the stream carries it: "data: {"name": NAME, "data": PAYLOAD}\n\n". An empty payload
// is null; line breaks in the payload (whitespace in JSON) become spaces so the data line holds.
std::string eventMessage(std::string_view name, std::string payloadJson);

class EventHub {
 public:
  struct Stream {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::shared_ptr<const std::string>> queue;
    size_t bytes = 0;
    bool dropped = false;  // fell too far behind, or the hub closed
  };

  explicit EventHub(EventHubLimits limits) : limits_(limits) {}

  // Null when the hub is closed or full.
  std::shared_ptr<Stream> subscribe();
  void unsubscribe(const std::shared_ptr<Stream>& s);
  void publish(std::shared_ptr<const std::string> msg);
  // Ends every stream and refuses new ones.
  void close();
  size_t size() const;

  // Writes the stream's messages (and ": ping" after `heartbeat` without any) to the sink until the
  // stream is dropped or the sink fails.
  static void pump(Stream& s, BodySink& sink, std::chrono::milliseconds heartbeat);

 private:
  EventHubLimits limits_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Stream>> streams_;
  bool closed_ = false;
};

}  // namespace zv::browser
