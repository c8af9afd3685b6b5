/*
 * Implements the account bindings. Sign-in, registration, token renewal, sign-out and password
 * reset each POST to a path under "/auth/", and either decode the reply into an AuthResponse or
 * keep only whether it succeeded. Every call except Logout sends a JSON object of string members
 * and an empty token; Logout sends no body and the caller's access token. SetAPIBase checks a
 * proposed server address before storing it on the App. installTokenRefresh gives the App's
 * request layer three callbacks that chain LoadTokens, RefreshTokens and SaveTokens.
 */
#include "identity/account.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "api/request.h"
#include "core/text.h"
#include "host/bindings.h"
#include "identity/credentials.h"

namespace zv {

namespace {

using Members = std::map<std::string, std::string>;

// Account calls go out without a bearer token; their paths are under "/auth/", which the request
// layer never tries to refresh.
Result<std::string> postAuth(App& app, std::string_view path, const Members& members) {
  // Members is a std::map, so the body's keys come out sorted, e.g. display_name, then email, then
  // password.
  return api::post(app, path, api::jsonBody(members), "");
}

// Does the same post and decode as Login but without its log lines; a failed post or an
// undecodable reply is returned as the error.
Result<AuthResponse> authCall(App& app, std::string_view path, const Members& members) {
  auto bytes = postAuth(app, path, members);
  if (!bytes) return std::unexpected(bytes.error());
  return json::decodeText<AuthResponse>(*bytes);
}

// Only success or failure is kept, so a successful reply whose body is not JSON still counts as
// success.
Result<void> discardReply(Result<std::string> reply) {
  if (!reply) return std::unexpected(reply.error());
  return {};
}

}  // namespace

// The address is copied rather than moved into the body because the failure and success lines
// below still use it; the password is moved in and never logged.
Result<AuthResponse> Login(App& app, std::string email, std::string password) {
  app.log("AUTH", "Login attempt for " + email);
  auto bytes = postAuth(app, "/auth/login", {{"email", email}, {"password", std::move(password)}});
  if (!bytes) {
    app.log("ERROR", "Login failed for " + email + ": " + bytes.error().text());
    return std::unexpected(bytes.error());
  }
  auto auth = json::decodeText<AuthResponse>(*bytes);
  if (!auth) {
    app.log("ERROR", "Login parse error: " + auth.error().text());
    return std::unexpected(auth.error());
  }
  // The success line names the user from the decoded record, not the address that was typed.
  app.log("AUTH", "Login success: " + auth->user.displayName + " (" + auth->user.email + ")");
  return auth;
}

Result<AuthResponse> Register(App& app, std::string email, std::string password, std::string displayName) {
  return authCall(
      app, "/auth/register",
      {{"email", std::move(email)}, {"password", std::move(password)}, {"display_name", std::move(displayName)}});
}

Result<AuthResponse> RegisterWithInvite(App& app, std::string email, std::string password, std::string displayName,
                                        std::string inviteCode) {
  return authCall(app, "/auth/register-invite",
                  {{"email", std::move(email)},
                   {"password", std::move(password)},
                   {"display_name", std::move(displayName)},
                   {"invite_code", std::move(inviteCode)}});
}

// Also reached through the renew callback that installTokenRefresh sets up.
Result<AuthResponse> RefreshTokens(App& app, std::string refreshToken) {
  return authCall(app, "/auth/refresh", {{"refresh_token", std::move(refreshToken)}});
}

// Calls api::post directly so it can pass the caller's token and no body; the tests see it sent as
// a Bearer Authorization header.
Result<void> Logout(App& app, std::string accessToken) {
  return discardReply(api::post(app, "/auth/logout", std::nullopt, accessToken));
}

Result<void> ForgotPassword(App& app, std::string email) {
  return discardReply(postAuth(app, "/auth/forgot-password", {{"email", std::move(email)}}));
}

Result<void> ResetPassword(App& app, std::string token, std::string newPassword) {
  return discardReply(
      postAuth(app, "/auth/reset-password", {{"token", std::move(token)}, {"new_password", std::move(newPassword)}}));
}

namespace {

// The scheme of a value that starts with one ("file" for "file:///x"); empty for a value without, where
// "host:port" at the start counts as no scheme.
std::string schemeOf(std::string_view v) {
  // A scheme needs at least one character before the first colon. It must start with a letter and
  // hold only letters, digits, '+', '-' and '.'; otherwise the value has no scheme.
  const auto colon = v.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(v[0]))) return {};
  for (char c : v.substr(0, colon))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
  // Digits right after the colon that run to the end or up to '/', '?' or '#' mark a host and
  // port. "localhost:8080/api" has 8080 then '/', so it has no scheme. "javascript:alert(1)" has
  // no digits after the colon, so "javascript" is returned.
  const auto rest = v.substr(colon + 1);
  const auto digits = std::min(rest.find_first_not_of("0123456789"), rest.size());
  if (digits > 0 && (digits == rest.size() || std::string_view("/?#").find(rest[digits]) != std::string_view::npos))
    return {};
  // Lowercased, so "HTTP" and "Data" are compared as "http" and "data".
  return text::toLower(v.substr(0, colon));
}

}  // namespace

// Checks run in this order. A value in the shell page scheme succeeds without being stored, so the
// earlier base stays. A leading '-', any control byte, or a scheme other than http or https is
// refused. A value with no scheme, including an empty one, is stored as given.
Result<void> SetAPIBase(App& app, std::string base) {
  // The UI's page origin under the shell page scheme is not a server address: the local web front
  // forwards that origin's requests, so the host keeps talking to the real server.
  if (text::startsWith(base, std::string(kShellPageScheme) + "://")) return {};
  // Every later call carries the user's token to this address, and sign-in opens it in the browser.
  if (base.starts_with("-")) return fail("invalid API base: it may not start with \"-\"");
  // Bytes are read unsigned, so UTF-8 bytes above 0x7f pass, while a CR, LF or NUL anywhere fails.
  for (unsigned char c : base)
    if (c < 0x20 || c == 0x7f) return fail("invalid API base: control character");
  if (auto scheme = schemeOf(base); !scheme.empty() && scheme != "http" && scheme != "https")
    return fail("invalid API base: scheme " + text::quote(scheme) + " is not http or https");
  // Reached only when every check passes; any refusal leaves the earlier base in place.
  app.setApiBase(std::move(base));
  return {};
}

Result<std::string> GetAPIBase(App& app) { return app.apiBase(); }

void installTokenRefresh(App& app) {
  // A failed load and a load that finds no stored pair both give nullopt, meaning there is nothing
  // to renew.
  app.tokenRefresh.load = [](App& a) -> std::optional<StoredTokens> {
    auto stored = LoadTokens(a);
    if (!stored || !*stored) return std::nullopt;
    return std::move(**stored);
  };
  // Only the two token strings of the renewed pair are kept; the user record, expiry and type in
  // the reply are dropped.
  app.tokenRefresh.renew = [](App& a, const std::string& refreshToken) -> Result<StoredTokens> {
    auto renewed = RefreshTokens(a, refreshToken);
    if (!renewed) return std::unexpected(renewed.error());
    return StoredTokens{std::move(renewed->tokens.accessToken), std::move(renewed->tokens.refreshToken)};
  };
  app.tokenRefresh.save = [](App& a, const StoredTokens& pair) {
    return SaveTokens(a, pair.accessToken, pair.refreshToken);
  };
}

// Credential bindings are registered first, then each account call under its own function name.
void registerIdentityBindings(Bindings& b) {
  registerCredentialBindings(b);
  b.add("Login", &Login);
  b.add("Register", &Register);
  b.add("RegisterWithInvite", &RegisterWithInvite);
  b.add("RefreshTokens", &RefreshTokens);
  b.add("Logout", &Logout);
  b.add("ForgotPassword", &ForgotPassword);
  b.add("ResetPassword", &ResetPassword);
  b.add("SetAPIBase", &SetAPIBase);
  b.add("GetAPIBase", &GetAPIBase);
}

}  // namespace zv
