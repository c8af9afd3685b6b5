// Search bindings: one GET each, the search text escaped as a query component, identifiers as one path
// segment or query value each.
#include "chat/search.h"

#include <fmt/format.h>

#include "api/request.h"
#include "chat/results.h"
#include "core/text.h"
#include "host/bindings.h"

namespace zv {

namespace {

// Builds /workspaces/<id>/search/<what> and escapes the ID as a single segment, so "a/../b?x"
// becomes "a%2F..%2Fb%3Fx" and cannot climb a level or start a query.
std::string workspacePath(const std::string& workspaceID, std::string_view what) {
  return "/workspaces/" + text::pathSegment(workspaceID) + "/search/" + std::string(what);
}

}  // namespace

// Puts limit first and appends q only for a non-empty query; a query of two spaces still counts
// and goes out as "++". Errors are returned without a log line of the binding's own.
Result<QuickSearchResponse> QuickSearch(App& app, std::string accessToken, std::string workspaceID, std::string query,
                                        int64_t limit) {
  std::string path = workspacePath(workspaceID, "quick") + fmt::format("?limit={}", limit);
  if (!query.empty()) path += "&q=" + text::queryEscape(query);
  auto data = api::get(app, path, accessToken);
  if (!data) return std::unexpected(data.error());
  return chat::recordResult<QuickSearchResponse>(*data);
}

Result<SearchMessagesResponse> SearchMessages(App& app, std::string accessToken, std::string workspaceID,
                                              std::string query, std::optional<std::string> channelID, int64_t limit,
                                              int64_t offset) {
  // The search text is always sent, even when empty, and spaces are escaped as "+": "a&b c"
  // becomes "a%26b+c". channel_id, when added, comes after offset.
  std::string path = workspacePath(workspaceID, "messages") +
                     fmt::format("?q={}&limit={}&offset={}", text::queryEscape(query), limit, offset);
  // The identifier is the platform's own; escaping keeps a stray "&" or "#" from ending the value.
  if (channelID && !channelID->empty()) path += "&channel_id=" + text::queryEscape(*channelID);
  auto data = api::get(app, path, accessToken);
  if (!data) return std::unexpected(data.error());
  return chat::recordResult<SearchMessagesResponse>(*data);
}

Result<SearchChannelsResponse> SearchChannels(App& app, std::string accessToken, std::string workspaceID,
                                              std::string query, int64_t limit) {
  // The same pattern as SearchMessages, but with no offset and no channel filter.
  auto data = api::get(
      app, workspacePath(workspaceID, "channels") + fmt::format("?q={}&limit={}", text::queryEscape(query), limit),
      accessToken);
  if (!data) return std::unexpected(data.error());
  return chat::recordResult<SearchChannelsResponse>(*data);
}

Result<SearchWorkspaceUsersResponse> SearchWorkspaceUsers(App& app, std::string accessToken, std::string workspaceID,
                                                          std::string query, int64_t limit, int64_t offset) {
  // The reply decodes into SearchWorkspaceUsersResponse, so one field of the wrong type anywhere
  // fails the whole call.
  auto data = api::get(app,
                       workspacePath(workspaceID, "users") +
                           fmt::format("?q={}&limit={}&offset={}", text::queryEscape(query), limit, offset),
                       accessToken);
  if (!data) return std::unexpected(data.error());
  return chat::recordResult<SearchWorkspaceUsersResponse>(*data);
}

// Searches the whole platform, so the path has no workspace. The result is the reply's "users"
// member decoded as a list, and a bare array reply fails because a wrapper object is required.
Result<std::optional<std::vector<User>>> SearchUsers(App& app, std::string accessToken, std::string query,
                                                     int64_t limit, int64_t offset) {
  auto data = api::get(
      app, fmt::format("/users/search?q={}&limit={}&offset={}", text::queryEscape(query), limit, offset), accessToken);
  if (!data) return std::unexpected(data.error());
  return chat::unwrapList<User>(*data, "users");
}

// The UI calls these by the names given here. The registry decodes its JSON argument array into
// the parameters, so an argument of the wrong type fails before any request is sent.
void registerSearchBindings(Bindings& b) {
  b.add("QuickSearch", &QuickSearch);
  b.add("SearchMessages", &SearchMessages);
  b.add("SearchChannels", &SearchChannels);
  b.add("SearchWorkspaceUsers", &SearchWorkspaceUsers);
  b.add("SearchUsers", &SearchUsers);
}

}  // namespace zv
