#pragma once
// Who may use the browser shell. A verdict is a function of the request head, the shell's two secrets
// and the single-use codes; nothing here touches a socket, so the rules are tested case by case.
//
//   - "X-Zavik-Key: KEY" admits anything (scripts, tests).
//   - "?key=KEY" or a single-use "?code=CODE" answers a redirect to the same address without the
//     parameter that sets the cookie "zavik_session" to the session secret (never the key: cookies are
//     not port-scoped, every local server would receive it).
//   - That cookie admits only requests the browser marks "Sec-Fetch-Site: same-origin" or "none": a page
//     on another local port is "same-site" and gets 403.
//   - Any Origin must be the shell's own; a call must be "Content-Type: application/json" (else 415);
//     the Host must name the listening address.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/http.h"
#include "shell/web_handler.h"

namespace zv::browser {

inline constexpr std::string_view kCallPath = "/__zavik/call";
inline constexpr std::string_view kEventsPath = "/__zavik/events";
inline constexpr std::string_view kShellPrefix = "/__zavik/";
inline constexpr std::string_view kSessionCookie = "zavik_session";
inline constexpr std::string_view kKeyHeader = "X-Zavik-Key";
inline constexpr size_t kMinKeyLength = 32;

// 64 lower-case hex digits from the system's CSPRNG.
Result<std::string> randomHex64();
// ZAVIK_BROWSER_KEY when set (checked: at least 32 characters that need no escaping in a URL), else
// fresh randomness.
Result<std::string> keyFromEnvironment();

struct Verdict {
  enum class Kind { Admit, Refuse, Redirect };
  Kind kind = Kind::Refuse;
  int status = 403;
  std::string text = "forbidden";  // body of a refusal
  std::string location;            // redirect target
  std::string setCookie;           // with the redirect

  static Verdict admit() { return {Kind::Admit, 0, {}, {}, {}}; }
  static Verdict refuse(int status, std::string text) { return {Kind::Refuse, status, std::move(text), {}, {}}; }
};

class Admission {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kCodeLifetime{60};

  Admission(std::string key, std::string sessionSecret, int port);

  // A code for one address handed to the URL opener: admits once, within kCodeLifetime.
  std::string issueCode(Clock::time_point now = Clock::now());
  // Consumes a code it admits.
  Verdict check(const WebRequest& head, Clock::time_point now = Clock::now());

  const std::string& key() const { return key_; }
  const std::string& sessionSecret() const { return secret_; }
  // The listening port, known once bound; until then every Host is refused.
  void setPort(int port) { port_ = port; }

 private:
  bool hostAllowed(const http::Headers& h) const;
  bool originAllowed(const http::Headers& h) const;
  bool takeCode(std::string_view code, Clock::time_point now);

  std::string key_, secret_;
  std::atomic<int> port_;
  std::mutex mu_;                                                 // codes_
  std::vector<std::pair<std::string, Clock::time_point>> codes_;  // code, expiry
};

// The headers without the shell's secrets (key header, session cookie), for the local web front, which
// may forward headers elsewhere.
http::Headers withoutSecrets(const http::Headers& headers);

}  // namespace zv::browser
