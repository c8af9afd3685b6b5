/*
 * Checks the event hub: the exact wire form of one event, fan-out in publish order, dropping by
 * event count and by byte bound, pump's batching, pings and exits, and that a page nobody reads
 * cannot hold up publishing.
 */
#include "shell/browser/event_hub.h"

#include <gtest/gtest.h>

#include <thread>

using namespace zv;
using namespace zv::browser;
using namespace std::chrono_literals;

namespace {

// Collects what a stream writes; fails after `failAfter` writes.
struct Collect : BodySink {
  std::string got;
  int writes = 0, failAfter = 1 << 30;
  bool write(std::string_view chunk) override {
    // failAfter counts writes that succeeded, so 0 makes the very first write fail.
    if (writes++ >= failAfter) return false;
    got += chunk;
    return true;
  }
};

std::shared_ptr<const std::string> msg(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

TEST(EventHub, MessagesAreOneDataLineEach) {
  struct Case {
    const char* name;
    std::string payload, want;
  } cases[] = {
      {"toggle-logs", "null", "data: {\"name\":\"toggle-logs\",\"data\":null}\n\n"},
      {"empty", "", "data: {\"name\":\"empty\",\"data\":null}\n\n"},
      {"lines", "{\n  \"a\": 1\r\n}", "data: {\"name\":\"lines\",\"data\":{   \"a\": 1  }}\n\n"},
      {"quote\"d\n", "1", "data: {\"name\":\"quote\\\"d\\n\",\"data\":1}\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(eventMessage(c.name, c.payload), c.want) << c.name;
}

TEST(EventHub, EveryStreamGetsEveryMessageInOrderAndALaggardIsDropped) {
  EventHub hub({.maxQueuedEvents = 3, .maxQueuedBytes = 1 << 20, .maxStreams = 2});
  auto a = hub.subscribe(), b = hub.subscribe();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(hub.subscribe(), nullptr) << "full";
  // Both queues now hold 3 events, which is the limit.
  for (int i = 0; i < 3; ++i) hub.publish(msg(std::to_string(i)));
  {
    std::lock_guard l(a->mu);
    ASSERT_EQ(a->queue.size(), 3u);
    a->queue.clear();  // a reads, b does not
    a->bytes = 0;
  }
  // a has room (0 of 3) and queues it. b is at 3, so it is cleared, flagged and removed, which
  // leaves one stream and a free slot.
  hub.publish(msg("3"));
  EXPECT_EQ(hub.size(), 1u);
  EXPECT_TRUE(b->dropped);
  EXPECT_TRUE(b->queue.empty()) << "a dropped page's queue is freed at once";
  EXPECT_EQ(*a->queue.front(), "3");
  EXPECT_NE(hub.subscribe(), nullptr) << "room again";
}

TEST(EventHub, ByteBoundDropsToo) {
  EventHub hub({.maxQueuedEvents = 100, .maxQueuedBytes = 10, .maxStreams = 4});
  auto a = hub.subscribe();
  hub.publish(msg("12345"));
  // 5 + 5 = 10 bytes is not above the bound of 10, so both fit. The 1-byte third message makes 11.
  hub.publish(msg("12345"));
  EXPECT_FALSE(a->dropped);
  hub.publish(msg("1"));
  EXPECT_TRUE(a->dropped);
}

TEST(EventHub, PumpWritesBatchesAndPingsAndEndsWithTheStreamOrTheSink) {
  EventHub hub({});
  auto s = hub.subscribe();
  hub.publish(msg("one\n\n"));
  hub.publish(msg("two\n\n"));
  Collect sink;
  std::thread t([&] { EventHub::pump(*s, sink, 30ms); });
  // Both messages are queued before pump starts, so its first wait returns at once with them.
  // After that, each 30 ms without events yields a ping, about three in 100 ms.
  std::this_thread::sleep_for(100ms);
  hub.close();
  t.join();
  EXPECT_TRUE(sink.got.starts_with("one\n\ntwo\n\n: ping\n\n")) << sink.got;
  EXPECT_EQ(hub.subscribe(), nullptr) << "closed";

  EventHub hub2({});
  auto s2 = hub2.subscribe();
  Collect failing;
  failing.failAfter = 0;
  hub2.publish(msg("x"));
  EventHub::pump(*s2, failing, 10s);  // returns at once: the page has gone
  EXPECT_EQ(failing.got, "");
}

TEST(EventHub, PublishingNeverWaitsForAStuckPage) {
  EventHub hub({.maxQueuedEvents = 64, .maxQueuedBytes = 1 << 20, .maxStreams = 2});
  auto stuck = hub.subscribe();
  auto t0 = std::chrono::steady_clock::now();
  std::string pad(16 << 10, 'x');
  // Each 16 KiB message lands in the queue until the 65th finds 64 queued and drops the stream.
  // After that, publishes reach no stream at all.
  for (int i = 0; i < 2000; ++i) hub.publish(msg(pad));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(stuck->dropped);
}

}  // namespace
