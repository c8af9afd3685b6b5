#pragma once
// The one host object. Every binding is a free function taking App&.
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/http.h"
#include "core/json.h"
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

// The stored token pair (the credential store's token file), as the automatic refresh reads and writes it.
struct StoredTokens {
  std::string accessToken;
  std::string refreshToken;
  bool operator==(const StoredTokens&) const = default;
};
constexpr auto recordFields(std::type_identity<StoredTokens>) {
  return std::make_tuple(json::field("access_token", &StoredTokens::accessToken),
                         json::field("refresh_token", &StoredTokens::refreshToken));
}

class App;
// How the request layer renews an expired access token. The account area provides the steps (it owns
// the token file and the refresh call) and start-up installs them; the request layer keeps the
// single-flight around them. A step left empty counts as "nothing stored".
struct TokenRefreshHook {
  // The stored pair; none when it cannot be read or nothing is stored.
  std::function<std::optional<StoredTokens>(App&)> load;
  // A new pair from the platform for this refresh token.
  std::function<Result<StoredTokens>(App&, const std::string& refreshToken)> renew;
  std::function<Result<void>(App&, const StoredTokens&)> save;
};

struct HuddleJoinInfo;
class LoopbackListener;
class NotificationManager;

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
  std::shared_ptr<Window> huddleWindow;            // guarded by huddleMu
  std::shared_ptr<HuddleJoinInfo> huddleJoinInfo;  // guarded by huddleMu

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

  // Set by start-up before the first call, read-only afterwards.
  TokenRefreshHook tokenRefresh;
  std::mutex refreshMu;
  bool refreshInFlight = false;                             // guarded by refreshMu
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
