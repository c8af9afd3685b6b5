#pragma once
// Search: the quick search behind the search-as-you-type box, full searches of a workspace's messages,
// channels and members, and the platform-wide user search. The platform ranks and pages; these
// bindings build the query address and decode the reply. None of them writes a log line.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chat/records.h"
#include "core/error.h"
#include "host/app.h"

namespace zv {

class Bindings;

// An empty query sends no "q" parameter.
Result<QuickSearchResponse> QuickSearch(App& app, std::string accessToken, std::string workspaceID, std::string query,
                                        int64_t limit);
// channelID null or empty: the whole workspace.
Result<SearchMessagesResponse> SearchMessages(App& app, std::string accessToken, std::string workspaceID,
                                              std::string query, std::optional<std::string> channelID, int64_t limit,
                                              int64_t offset);
Result<SearchChannelsResponse> SearchChannels(App& app, std::string accessToken, std::string workspaceID,
                                              std::string query, int64_t limit);
Result<SearchWorkspaceUsersResponse> SearchWorkspaceUsers(App& app, std::string accessToken, std::string workspaceID,
                                                          std::string query, int64_t limit, int64_t offset);
// The reply's "users" list; a missing or null member gives null.
Result<std::optional<std::vector<User>>> SearchUsers(App& app, std::string accessToken, std::string query,
                                                     int64_t limit, int64_t offset);
void registerSearchBindings(Bindings& b);

}  // namespace zv
