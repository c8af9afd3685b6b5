// Guest access: guest invites and sessions for administrators, the invite lookup and claim for guests.
// A guest token opens the workspace to whoever holds it, so log lines show only its code prefix.
#include "chat/guest.h"

#include <fmt/format.h>

#include "api/request.h"
#include "chat/common.h"
#include "core/text.h"
#include "host/bindings.h"

namespace zv {

using chat::logFailure;

namespace {
// A failure line for a guest-side call: the error's text may carry the request URL and with it the token.
std::unexpected<Error> logGuestFailure(App& app, std::string_view prefix, const Error& e, const std::string& token) {
  // Masks the token inside the error's text for the log only: every occurrence of the raw token
  // and of its path-escaped form becomes the code prefix plus "...", so a URL quoted by a
  // transport error keeps only the prefix.
  std::string shown = e.text();
  const std::string mask = text::codePrefix(token) + "...";
  // When the token is no longer than its prefix, the prefix is the whole token and masking would
  // hide nothing, so the text is logged as it is.
  if (token.size() > text::codePrefix(token).size()) {
    // Both forms are searched because the URL carries the escaped segment while other text may
    // carry the raw token; each search resumes past the inserted mask, which itself begins with
    // the prefix, so a replacement is never scanned again.
    for (const std::string& form : {token, text::pathSegment(token)})
      for (size_t at = shown.find(form); at != std::string::npos; at = shown.find(form, at + mask.size()))
        shown.replace(at, form.size(), mask);
  }
  app.log("ERROR", std::string(prefix) + ": " + shown);
  // Only the log line is rewritten: the caller gets the error unmasked, and the tests expect the
  // result string to begin with "ERROR: ".
  return std::unexpected(e);
}

// Escapes the workspace ID but appends rest as given, so callers escape any ID they put into it;
// ("w1", "invites/") gives "/workspaces/w1/guests/invites/".
std::string guestsPath(const std::string& workspaceID, std::string_view rest) {
  return "/workspaces/" + text::pathSegment(workspaceID) + "/guests/" + std::string(rest);
}
}  // namespace

Result<json::Raw> CreateGuestInvite(App& app, std::string accessToken, std::string workspaceID, json::Raw options) {
  // Options must be a JSON object or null and are sent unchanged; anything else, such as [1], is
  // refused as argument 3 before any request and without a log line.
  auto body = chat::objectArgument("CreateGuestInvite", 3, options);
  if (!body) return std::unexpected(body.error());
  app.log("API", "Creating guest invite for workspace " + workspaceID);
  auto data = api::post(app, guestsPath(workspaceID, "invites/"), *body, accessToken);
  if (!data) return logFailure(app, "Failed to create guest invite", data.error());
  return chat::rawResult(*data);
}

Result<chat::RawList> GetGuestInvites(App& app, std::string accessToken, std::string workspaceID) {
  app.log("API", "Fetching guest invites for workspace " + workspaceID);
  auto data = api::get(app, guestsPath(workspaceID, "invites/"), accessToken);
  if (!data) return logFailure(app, "Failed to fetch guest invites", data.error());
  auto list = chat::rawListResult(*data);
  if (!list) return logFailure(app, "Failed to parse guest invites", list.error());
  app.log("API", fmt::format("Got {} guest invite(s)", chat::countOf(*list)));
  return list;
}

Result<void> RevokeGuestInvite(App& app, std::string accessToken, std::string workspaceID, std::string inviteID) {
  app.log("API", "Revoking guest invite " + inviteID);
  auto data = api::del(app, guestsPath(workspaceID, "invites/" + text::pathSegment(inviteID) + "/"), accessToken);
  // Unlike the other calls, a failed revoke adds no line of its own; the tests expect only the API
  // error line.
  if (!data) return std::unexpected(data.error());
  return {};
}

Result<chat::RawList> GetGuestSessions(App& app, std::string accessToken, std::string workspaceID) {
  app.log("API", "Fetching guest sessions for workspace " + workspaceID);
  auto data = api::get(app, guestsPath(workspaceID, "sessions/"), accessToken);
  if (!data) return logFailure(app, "Failed to fetch guest sessions", data.error());
  auto list = chat::rawListResult(*data);
  if (!list) return logFailure(app, "Failed to parse guest sessions", list.error());
  app.log("API", fmt::format("Got {} guest session(s)", chat::countOf(*list)));
  return list;
}

Result<json::Raw> BlockGuestSession(App& app, std::string accessToken, std::string workspaceID, std::string sessionID) {
  app.log("API", "Blocking guest session " + sessionID);
  // The block request has no body: std::nullopt reaches the server as an empty body.
  auto data = api::post(app, guestsPath(workspaceID, "sessions/" + text::pathSegment(sessionID) + "/block/"),
                        std::nullopt, accessToken);
  if (!data) return logFailure(app, "Failed to block guest session", data.error());
  return chat::rawResult(*data);
}

Result<json::Raw> GetGuestInviteDetail(App& app, std::string token) {
  app.log("API", "Fetching guest invite detail for token " + text::codePrefix(token) + "...");
  // An empty access token: the request goes without an Authorization header and is not renewed on
  // a 401, even while a member is signed in.
  auto data = api::get(app, "/guests/invites/" + text::pathSegment(token) + "/", "");
  if (!data) return logGuestFailure(app, "Failed to fetch guest invite detail", data.error(), token);
  return chat::rawResult(*data);
}

Result<json::Raw> ClaimGuestInvite(App& app, std::string token, std::string screenName, std::string email) {
  app.log("API", "Claiming guest invite " + text::codePrefix(token) + "...");
  json::Value body = {{"screen_name", screenName}, {"email", email}};
  auto data = api::post(app, "/guests/invites/" + text::pathSegment(token) + "/claim/", chat::body(body), "");
  if (!data) return logGuestFailure(app, "Failed to claim guest invite", data.error(), token);
  return chat::rawResult(*data);
}

void registerGuestBindings(Bindings& b) {
  b.add("CreateGuestInvite", &CreateGuestInvite);
  b.add("GetGuestInvites", &GetGuestInvites);
  b.add("RevokeGuestInvite", &RevokeGuestInvite);
  b.add("GetGuestSessions", &GetGuestSessions);
  b.add("BlockGuestSession", &BlockGuestSession);
  b.add("GetGuestInviteDetail", &GetGuestInviteDetail);
  b.add("ClaimGuestInvite", &ClaimGuestInvite);
}

}  // namespace zv
