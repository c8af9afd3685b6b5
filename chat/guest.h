#pragma once
// Guest access: administrators manage guest invites and the sessions that came of them; a guest
// without an account looks at an invite and claims it.
#include <string>

#include "chat/results.h"
#include "core/error.h"
#include "core/json.h"
#include "host/app.h"

namespace zv {

class Bindings;

// options: a JSON object sent unchanged, or null.
Result<json::Raw> CreateGuestInvite(App& app, std::string accessToken, std::string workspaceID, json::Raw options);
Result<chat::RawList> GetGuestInvites(App& app, std::string accessToken, std::string workspaceID);
Result<void> RevokeGuestInvite(App& app, std::string accessToken, std::string workspaceID, std::string inviteID);
Result<chat::RawList> GetGuestSessions(App& app, std::string accessToken, std::string workspaceID);
Result<json::Raw> BlockGuestSession(App& app, std::string accessToken, std::string workspaceID, std::string sessionID);
// The guest side: no access token, so no Authorization header and no renewal on a 401.
Result<json::Raw> GetGuestInviteDetail(App& app, std::string token);
Result<json::Raw> ClaimGuestInvite(App& app, std::string token, std::string screenName, std::string email);
void registerGuestBindings(Bindings& b);

}  // namespace zv
