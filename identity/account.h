/*
 * Declares the account calls and the records the decoding ones return. Each record has a
 * recordFields mapping that ties a member to its snake_case JSON name, used both to decode replies
 * and to encode binding results. AuthResponse nests a User and a TokenPair under "user" and
 * "tokens". As the tests show, members missing from a reply keep their defaults and members the
 * mapping does not list are dropped.
 */
#pragma once
// The account: sign-in, registration, token renewal, sign-out, password reset, and the choice of
// platform server.
#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "host/app.h"

namespace zv {

// Every member is a string except emailVerified, which must be a JSON bool in a reply; a string
// there fails the whole decode.
struct User {
  std::string id;
  std::string email;
  std::string displayName;
  std::string fullName;
  std::string avatarUrl;
  std::string status;
  std::string customStatus;
  std::string timezone;
  std::string locale;
  bool emailVerified = false;
  bool operator==(const User&) const = default;
};
constexpr auto recordFields(std::type_identity<User>) {
  return std::make_tuple(json::field("id", &User::id), json::field("email", &User::email),
                         json::field("display_name", &User::displayName), json::field("full_name", &User::fullName),
                         json::field("avatar_url", &User::avatarUrl), json::field("status", &User::status),
                         json::field("custom_status", &User::customStatus), json::field("timezone", &User::timezone),
                         json::field("locale", &User::locale), json::field("email_verified", &User::emailVerified));
}

// expiresIn stays 0 when the reply omits "expires_in"; tokenType is carried as received, e.g.
// "Bearer".
struct TokenPair {
  std::string accessToken;
  std::string refreshToken;
  int64_t expiresIn = 0;
  std::string tokenType;
  bool operator==(const TokenPair&) const = default;
};
constexpr auto recordFields(std::type_identity<TokenPair>) {
  return std::make_tuple(
      json::field("access_token", &TokenPair::accessToken), json::field("refresh_token", &TokenPair::refreshToken),
      json::field("expires_in", &TokenPair::expiresIn), json::field("token_type", &TokenPair::tokenType));
}

// Reply data of null decodes to an AuthResponse with every member at its default rather than to an
// error.
struct AuthResponse {
  User user;
  TokenPair tokens;
  bool operator==(const AuthResponse&) const = default;
};
constexpr auto recordFields(std::type_identity<AuthResponse>) {
  return std::make_tuple(json::field("user", &AuthResponse::user), json::field("tokens", &AuthResponse::tokens));
}

Result<AuthResponse> Login(App& app, std::string email, std::string password);
Result<AuthResponse> Register(App& app, std::string email, std::string password, std::string displayName);
Result<AuthResponse> RegisterWithInvite(App& app, std::string email, std::string password, std::string displayName,
                                        std::string inviteCode);
Result<AuthResponse> RefreshTokens(App& app, std::string refreshToken);
Result<void> Logout(App& app, std::string accessToken);
Result<void> ForgotPassword(App& app, std::string email);
Result<void> ResetPassword(App& app, std::string token, std::string newPassword);

// Ignores addresses in the shell page scheme; anything else is stored unchanged.
Result<void> SetAPIBase(App& app, std::string base);
Result<std::string> GetAPIBase(App& app);

// Gives the request layer its token renewal: the stored pair (LoadTokens), RefreshTokens, SaveTokens.
void installTokenRefresh(App& app);

}  // namespace zv
