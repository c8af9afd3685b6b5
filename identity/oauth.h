#pragma once
// Browser sign-in: the platform runs an identity provider's authorisation in the user's browser and
// at the end redirects the browser to a loopback listener here, with the new token pair in the
// query. The tokens go to the UI as an event; the UI stores them itself.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "host/app.h"

namespace zv {

class Bindings;

// Payload of "oauth:success".
struct OAuthResult {
  std::string accessToken;
  std::string refreshToken;
  int64_t expiresIn = 0;
  std::string tokenType;
  bool operator==(const OAuthResult&) const = default;
};
constexpr auto recordFields(std::type_identity<OAuthResult>) {
  return std::make_tuple(
      json::field("access_token", &OAuthResult::accessToken), json::field("refresh_token", &OAuthResult::refreshToken),
      json::field("expires_in", &OAuthResult::expiresIn), json::field("token_type", &OAuthResult::tokenType));
}

inline constexpr std::string_view kOAuthCallbackPath = "/oauth/callback";

struct OAuthTimings {
  std::chrono::milliseconds lifetime{std::chrono::seconds(300)};  // from the start of the sign-in
  std::chrono::milliseconds closeDelay{std::chrono::seconds(1)};  // after a successful callback
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(10)};
};

// Opens the provider's sign-in page in the browser with a fresh callback listener as the redirect.
// The outcome arrives later as "oauth:success" or "oauth:error".
Result<void> StartOAuthLogin(App& app, std::string provider);
// Closes the listener of a sign-in in progress, without an event. The shutdown hook calls it.
Result<void> CancelOAuthLogin(App& app);

// StartOAuthLogin with other timings.
Result<void> startOAuthLogin(App& app, const std::string& provider, const OAuthTimings& timings);

// The pages the browser tab shows after the callback (static HTML, no script).
const std::string& oauthSuccessPage();
const std::string& oauthFailurePage();
// Answered to every callback after the first complete one (status 409).
const std::string& oauthUsedPage();

void registerOAuthBindings(Bindings& b);

}  // namespace zv
