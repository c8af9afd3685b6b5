/*
 * Fans out server-sent event messages to bounded per-page queues. subscribe registers a Stream
 * under the hub lock. publish appends one shared message to every queue, or drops a stream that
 * would overflow. pump, run by each page's writer, drains its Stream into the sink until the
 * stream is marked dropped.
 */
#include "shell/browser/event_hub.h"

#include "core/json.h"

namespace zv::browser {

std::string eventMessage(std::string_view name, std::string payloadJson) {
  std::string msg;
  msg.reserve(payloadJson.size() + name.size() + 32);
  msg += "data: {\"name\":";
  msg += json::quoteString(name);
  msg += ",\"data\":";
  if (payloadJson.empty()) {
    msg += "null";
  } else {
    // This edits the local copy only. A raw line break would end the event's data field early.
    for (char& c : payloadJson)
      if (c == '\n' || c == '\r') c = ' ';
    msg += payloadJson;
  }
  msg += "}\n\n";
  return msg;
}

std::shared_ptr<EventHub::Stream> EventHub::subscribe() {
  std::lock_guard l(mu_);
  if (closed_ || streams_.size() >= limits_.maxStreams) return nullptr;
  streams_.push_back(std::make_shared<Stream>());
  return streams_.back();
}

void EventHub::unsubscribe(const std::shared_ptr<Stream>& s) {
  std::lock_guard l(mu_);
  std::erase(streams_, s);
}

void EventHub::publish(std::shared_ptr<const std::string> msg) {
  std::lock_guard l(mu_);
  for (auto it = streams_.begin(); it != streams_.end();) {
    Stream& s = **it;
    bool drop = false;
    {
      std::lock_guard sl(s.mu);
      // Example: with maxQueuedBytes 10 and 10 bytes queued, a 1-byte message makes 11 and drops
      // the stream. Two 5-byte messages still fit, since 10 is not above 10.
      if (s.queue.size() >= limits_.maxQueuedEvents || s.bytes + msg->size() > limits_.maxQueuedBytes) {
        drop = s.dropped = true;
        s.queue.clear();
        s.bytes = 0;
      } else {
        s.queue.push_back(msg);
        s.bytes += msg->size();
      }
    }
    s.cv.notify_one();
    // Erasing frees the hub's slot at once. The page's owner still holds the Stream, but later
    // publishes skip it.
    it = drop ? streams_.erase(it) : it + 1;
  }
}

void EventHub::close() {
  std::lock_guard l(mu_);
  closed_ = true;
  for (auto& s : streams_) {
    {
      std::lock_guard sl(s->mu);
      s->dropped = true;
    }
    s->cv.notify_one();
  }
  streams_.clear();
}

size_t EventHub::size() const {
  std::lock_guard l(mu_);
  return streams_.size();
}

void EventHub::pump(Stream& s, BodySink& sink, std::chrono::milliseconds heartbeat) {
  std::string batch;
  for (;;) {
    batch.clear();
    {
      std::unique_lock l(s.mu);
      // The predicate covers spurious wakeups. dropped is checked first, so a closed stream ends
      // without flushing what it still queued.
      bool any = s.cv.wait_for(l, heartbeat, [&] { return !s.queue.empty() || s.dropped; });
      if (s.dropped) return;
      if (!any) {
        batch = ": ping\n\n";
      } else {
        for (const auto& m : s.queue) batch += *m;
        s.queue.clear();
        s.bytes = 0;
      }
    }
    if (!sink.write(batch)) return;
    if (batch.capacity() > (size_t(1) << 20)) batch = std::string();  // one burst must not stay resident
  }
}

}  // namespace zv::browser
