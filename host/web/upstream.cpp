/*
 * Bridges a transfer running on its own worker thread to a reader. The worker publishes a status
 * and headers, then pushes body bytes into a fixed-size ring, and the reader takes the head and
 * drains the ring until the worker finishes. One mutex and one condition variable guard all shared
 * state. Abandoning from the reader side, or a raised incoming flag, sets the cancel flag and
 * makes push return false.
 */
#include "host/web/upstream.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/text.h"

namespace zv::web {

Upstream::Upstream(std::shared_ptr<std::atomic<bool>> incoming, size_t cap)
    : incoming_(std::move(incoming)), ring_(new char[cap]), cap_(cap) {}

std::shared_ptr<Upstream> Upstream::start(std::shared_ptr<std::atomic<bool>> incoming, Work work, size_t cap) {
  std::shared_ptr<Upstream> u(new Upstream(std::move(incoming), cap));
  // The worker holds a plain pointer: the object outlives it because the destructor joins it.
  Upstream* self = u.get();
  // Success or error, the work's result reaches finish, which sets done_ so that head() and read()
  // stop waiting.
  self->worker_ = std::thread([self, work = std::move(work)] { self->finish(work(*self)); });
  return u;
}

Upstream::~Upstream() {
  // Abandoning first releases a worker blocked in push on a full pipe, so the join below is not
  // left waiting on the reader.
  abandon();
  if (worker_.joinable()) worker_.join();
}

void Upstream::finish(Result<void> r) {
  std::lock_guard lock(mu_);
  if (!r) error_ = r.error();
  done_ = true;
  cv_.notify_all();
}

void Upstream::publish(int status, http::Headers headers) {
  std::lock_guard lock(mu_);
  if (published_) return;
  head_ = Head{status, std::move(headers)};
  published_ = true;
  cv_.notify_all();
}

bool Upstream::push(std::string_view chunk) {
  std::unique_lock lock(mu_);
  while (!chunk.empty()) {
    // Only free room or abandonment ends this wait; done_ does not.
    cv_.wait(lock, [&] { return abandoned_ || size_ < cap_; });
    if (abandoned_) return false;
    size_t cap = cap_;
    size_t end = (start_ + size_) % cap;
    // Each copy stops at the ring's end and the loop wraps: with cap 8, start 6 and size 1, end is
    // 7, so a 5-byte chunk goes 1 byte at 7, then 4 bytes from 0.
    size_t n = std::min({chunk.size(), cap - size_, cap - end});
    std::memcpy(ring_.get() + end, chunk.data(), n);
    size_ += n;
    chunk.remove_prefix(n);
    cv_.notify_all();
  }
  return true;
}

template <class Pred>
void Upstream::waitFor(std::unique_lock<std::mutex>& lock, Pred pred) {
  // The incoming flag cannot wake us: look at it on every call and a few times a second.
  for (;;) {
    // The first time the raised flag is seen, the transfer is stopped just as abandon() would stop
    // it.
    if (incoming_ && incoming_->load() && !abandoned_) {
      abandoned_ = true;
      cancel_->store(true);
      cv_.notify_all();
    }
    if (pred()) return;
    cv_.wait_for(lock, std::chrono::milliseconds(50));
  }
}

Result<Upstream::Head> Upstream::head() {
  std::unique_lock lock(mu_);
  waitFor(lock, [&] { return published_ || done_; });
  // A published head wins even if the work failed afterwards; that error is reported later by
  // endError.
  if (published_) return head_;
  // Work that ended without publishing yields its error, or "no reply" when it succeeded.
  return std::unexpected(error_.value_or(Error("no reply")));
}

size_t Upstream::read(char* buf, size_t cap) {
  std::unique_lock lock(mu_);
  waitFor(lock, [&] { return size_ > 0 || done_ || abandoned_; });
  // After abandonment, buffered bytes are dropped and 0 is returned, as at a normal end.
  if (size_ == 0 || abandoned_) return 0;
  size_t total = 0;
  while (size_ > 0 && total < cap) {
    // Copies stop at the ring's end: with cap 8, start 6, size 4 and a 10-byte buffer, 2 bytes are
    // copied, start wraps to 0, then 2 more follow.
    size_t n = std::min({cap - total, size_, cap_ - start_});
    std::memcpy(buf + total, ring_.get() + start_, n);
    start_ = (start_ + n) % cap_;
    size_ -= n;
    total += n;
  }
  cv_.notify_all();
  return total;
}

std::optional<Error> Upstream::endError() {
  std::lock_guard lock(mu_);
  return error_;
}

void Upstream::pump(BodySink& sink) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    size_t n = read(buf.data(), buf.size());
    if (n == 0) return;
    if (!sink.write(std::string_view(buf.data(), n))) {
      abandon();
      return;
    }
  }
}

void Upstream::abandon() {
  std::lock_guard lock(mu_);
  abandoned_ = true;
  cancel_->store(true);
  cv_.notify_all();
}

bool Upstream::abandoned() {
  std::lock_guard lock(mu_);
  return abandoned_;
}

bool isRedirectStatus(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

bool isHopByHopHeader(std::string_view name) {
  std::string n = text::toLower(name);
  return n == "connection" || n == "keep-alive" || n == "transfer-encoding" || n == "proxy-connection" ||
         n == "upgrade" || n == "te" || n == "trailer";
}

}  // namespace zv::web

namespace zv::web {

std::optional<std::string> passThroughLength(const http::Headers& reply) {
  std::optional<std::string> length;
  for (const auto& [k, v] : reply) {
    std::string name = text::toLower(k);
    // A transfer-encoding anywhere voids the length, even after a content-length was already
    // accepted.
    if (name == "transfer-encoding") return std::nullopt;
    if (name != "content-length") continue;
    std::string_view t = text::trim(v);
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    // from_chars takes no sign and the whole text must parse, so "-1" or "12abc" give no length.
    if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    // Re-printing normalises the value, so duplicate headers "007" and "7" agree.
    std::string plain = std::to_string(n);
    if (length && *length != plain) return std::nullopt;
    length = std::move(plain);
  }
  return length;
}

namespace {
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  // The search resumes after the inserted text, so a replacement that contains from is not
  // rescanned.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}
}  // namespace

Error withoutUserInfoOf(const Error& e, std::string_view url) {
  std::string clean = text::withoutUserInfo(url);
  if (clean == url) return e;
  std::string t = e.text();
  replaceAll(t, text::quote(url), text::quote(clean));
  replaceAll(t, url, clean);
  return Error(std::move(t));
}

}  // namespace zv::web
