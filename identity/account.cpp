#include "identity/account.h"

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
  return api::post(app, path, api::jsonBody(members), "");
}

Result<AuthResponse> authCall(App& app, std::string_view path, const Members& members) {
  auto bytes = postAuth(app, path, members);
  if (!bytes) return std::unexpected(bytes.error());
  return json::decodeText<AuthResponse>(*bytes);
}

Result<void> discardReply(Result<std::string> reply) {
  if (!reply) return std::unexpected(reply.error());
  return {};
}

}  // namespace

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
  app.log("AUTH", "Login success: " + auth->user.displayName + " (" + auth->user.email + ")");
  return auth;
}

Result<AuthResponse> Register(App& app, std::string email, std::string password, std::string displayName) {
  return authCall(app, "/auth/register",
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

Result<AuthResponse> RefreshTokens(App& app, std::string refreshToken) {
  return authCall(app, "/auth/refresh", {{"refresh_token", std::move(refreshToken)}});
}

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

Result<void> SetAPIBase(App& app, std::string base) {
  // The UI's page origin under the shell page scheme is not a server address: the local web front
  // forwards that origin's requests, so the host keeps talking to the real server.
  if (text::startsWith(base, std::string(kShellPageScheme) + "://")) return {};
  app.setApiBase(std::move(base));
  return {};
}

Result<std::string> GetAPIBase(App& app) { return app.apiBase(); }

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
