#pragma once
// The one host object. Every binding is a free function taking App&.
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/http.h"
#include "core/json.h"
#include "desktop/notifications.h"
#include "shell/platform.h"
#include "shell/window_shell.h"

namespace zv {

struct LogEntry {
  std::string timestamp;
  std::string level;
  std::string message;
};
constexpr auto recordFields(std::type_identity<LogEntry>) {
  return std::make_tuple(json::field("timestamp", &LogEntry::timestamp), json::field("level", &LogEntry::level),
                         json::field("message", &LogEntry::message));
}

struct HuddleJoinInfo;
class LoopbackListener;

// The default API base when DALVO_API_BASE is unset or empty.
inline constexpr const char* kDefaultAPIBase = "https://api.zavik.app/api/v1";
// The GTK shell serves its pages under this scheme; the UI's requests then go to its own origin.
inline constexpr const char* kShellPageScheme = "zavik";

class App {
 public:
  App(std::shared_ptr<Notifier> notifier, std::shared_ptr<Dock> dock);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Window shell, set once at start-up before the event loop runs.
  WindowShell* shellApp = nullptr;
  std::shared_ptr<Window> window;

  std::mutex huddleMu;
  std::shared_ptr<Window> huddleWindow;             // guarded by huddleMu
  std::shared_ptr<HuddleJoinInfo> huddleJoinInfo;   // guarded by huddleMu

  // Read and replaced as one whole value.
  std::string apiBase() const;
  void setApiBase(std::string base);

  http::Client client;  // 30 s per request, at most 10 redirects

  std::mutex oauthMu;
  std::shared_ptr<LoopbackListener> oauthServer;  // guarded by oauthMu

  static constexpr size_t maxLogs = 500;
  // Appends one entry and emits "log-entry" while the log lock is held, so events leave in entry order.
  void log(std::string_view level, std::string message);
  std::vector<LogEntry> logs() const;
  void clearLogs();

  std::shared_ptr<NotificationManager> notifications;
  std::shared_ptr<Notifier> notifier;
  std::shared_ptr<Dock> dock;

  std::mutex refreshMu;
  bool refreshInFlight = false;                            // guarded by refreshMu
  std::chrono::steady_clock::time_point lastRefreshedAt{};  // guarded by refreshMu; epoch = never

  // Emits an event to every page when the shell exists; payloadJson is one JSON value.
  void emit(std::string_view name, std::string payloadJson = "null");

 private:
  mutable std::mutex apiBaseMu_;
  std::string apiBase_;

  mutable std::mutex logsMu;
  std::array<LogEntry, maxLogs> ring_;
  size_t head_ = 0;  // index of the oldest entry
  size_t size_ = 0;
};

// Reads DALVO_API_BASE: a non-empty value is taken verbatim.
std::unique_ptr<App> NewApp(std::shared_ptr<Notifier> notifier, std::shared_ptr<Dock> dock);

}  // namespace zv
