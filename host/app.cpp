/*
 * Holds the host state that the bindings share: an API base behind its own mutex, and a fixed ring
 * of the last maxLogs log entries. Each log call stores its entry and, while the log lock is still
 * held, emits a "log-entry" event to the shell. Both log and emit skip the event while shellApp is
 * unset, but log still stores the entry. NewApp builds the App and then replaces the default base
 * from the environment.
 */
#include "host/app.h"

#include <cstdlib>

#include "core/text.h"
#include "host/notification_state.h"

namespace zv {

App::App(std::shared_ptr<Notifier> n, std::shared_ptr<Dock> d)
    : client(http::ClientOptions{.timeout = std::chrono::seconds(30), .maxRedirects = 10}),
      notifications(std::make_shared<NotificationManager>()),
      notifier(std::move(n)),
      dock(std::move(d)),
      apiBase_(kDefaultAPIBase) {}

App::~App() = default;

std::string App::apiBase() const {
  std::lock_guard lock(apiBaseMu_);
  return apiBase_;
}

void App::setApiBase(std::string base) {
  std::lock_guard lock(apiBaseMu_);
  apiBase_ = std::move(base);
}

void App::log(std::string_view level, std::string message) {
  std::lock_guard lock(logsMu);
  // The slot after the newest entry. When the ring is full, this slot is head_ itself: with head_
  // 0 and size_ 500 the write lands in slot 0, and head_ then moves to 1.
  LogEntry& e = ring_[(head_ + size_) % maxLogs];
  e.timestamp = text::clockStamp(std::chrono::system_clock::now());
  e.level.assign(level);
  e.message = std::move(message);
  if (size_ < maxLogs) ++size_;
  else head_ = (head_ + 1) % maxLogs;  // the oldest entry was just overwritten
  // Emitting under logsMu makes concurrent writers send their events in the same order as their
  // ring entries.
  if (shellApp) shellApp->emit("log-entry", json::encodeText(e));
}

std::vector<LogEntry> App::logs() const {
  std::lock_guard lock(logsMu);
  std::vector<LogEntry> out;
  out.reserve(size_);
  for (size_t i = 0; i < size_; ++i) out.push_back(ring_[(head_ + i) % maxLogs]);
  return out;
}

void App::clearLogs() {
  std::lock_guard lock(logsMu);
  // Only the occupied slots are reset, which frees their strings before the indices go back to
  // zero.
  for (size_t i = 0; i < size_; ++i) ring_[(head_ + i) % maxLogs] = LogEntry{};
  head_ = size_ = 0;
}

void App::emit(std::string_view name, std::string payloadJson) {
  if (shellApp) shellApp->emit(name, std::move(payloadJson));
}

std::unique_ptr<App> NewApp(std::shared_ptr<Notifier> notifier, std::shared_ptr<Dock> dock) {
  auto app = std::make_unique<App>(std::move(notifier), std::move(dock));
  // The base is read once, at construction; an unset variable or an empty value keeps
  // kDefaultAPIBase.
  if (const char* base = std::getenv("DALVO_API_BASE"); base && *base) app->setApiBase(base);
  return app;
}

}  // namespace zv
