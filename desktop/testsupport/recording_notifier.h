/*
 * Test doubles for Notifier and Dock that record each call under a mutex. Public fields script the
 * outcomes: a non-empty error string makes that call fail with its text. respond delivers a
 * response through the handler the host installed, calling it outside the lock and returning false
 * when none is set. The dock records "set <text>" and "remove" in call order.
 */
#pragma once
// Desktop services for tests: record what the host asks of them and fail on request.
#include <condition_variable>
#include <mutex>
#include <vector>

#include "shell/platform.h"

namespace zv::testing {

class RecordingNotifier : public Notifier {
 public:
  // Each request is counted even when it fails; otherwise the answer is the scripted granted
  // value.
  Result<bool> requestAuthorization() override {
    std::lock_guard l(mu_);
    ++authRequests;
    if (!authError.empty()) return fail(authError);
    return granted;
  }
  // Requests are recorded and waiters woken before the error check, so failed sends still appear
  // in sent().
  Result<void> send(const NotificationRequest& n) override {
    std::lock_guard l(mu_);
    sent_.push_back(n);
    cv_.notify_all();
    if (!sendError.empty()) return fail(sendError);
    return {};
  }
  void onResponse(std::function<void(const NotificationResponse&)> h) override {
    std::lock_guard l(mu_);
    handler_ = std::move(h);
  }

  // Delivers a response as the service would.
  bool respond(const NotificationResponse& r) {
    std::function<void(const NotificationResponse&)> h;
    {
      std::lock_guard l(mu_);
      h = handler_;
    }
    if (!h) return false;
    h(r);
    return true;
  }
  std::vector<NotificationRequest> sent() const {
    std::lock_guard l(mu_);
    return sent_;
  }
  // Returns true once at least n requests have been recorded in total, and false on timeout.
  bool waitForSent(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return sent_.size() >= n; });
  }

  std::string sendError, authError;
  bool granted = true;
  int authRequests = 0;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<NotificationRequest> sent_;
  std::function<void(const NotificationResponse&)> handler_;
};

class RecordingDock : public Dock {
 public:
  Result<void> setBadge(const std::string& text) override {
    std::lock_guard l(mu_);
    calls_.push_back("set " + text);
    return {};
  }
  Result<void> removeBadge() override {
    std::lock_guard l(mu_);
    calls_.push_back("remove");
    return {};
  }
  std::vector<std::string> calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace zv::testing
