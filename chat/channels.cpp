// Channels, channel members, direct messages and unread state.
#include <fmt/format.h>

#include "api/request.h"
#include "chat/bindings.h"
#include "chat/common.h"
#include "chat/results.h"
#include "core/text.h"
#include "host/bindings.h"

namespace zv {

using chat::logFailure;

Result<std::optional<std::vector<Channel>>> GetChannels(App& app, std::string accessToken, std::string workspaceID) {
  app.log("API", "Fetching channels for workspace " + workspaceID);
  auto data = api::get(app, "/workspaces/" + text::pathSegment(workspaceID) + "/channels/", accessToken);
  if (!data) return logFailure(app, "Failed to fetch channels", data.error());
  auto list = chat::unwrapList<Channel>(*data, "channels");
  if (!list) {
    app.log("ERROR", "Failed to parse channels: " + list.error().text() + " (body: " + chat::head(*data, 200) + ")");
    return std::unexpected(list.error());
  }
  app.log("API", fmt::format("Got {} channel(s)", chat::countOf(*list)));
  return list;
}

Result<Channel> CreateChannel(App& app, std::string accessToken, std::string workspaceID, std::string name,
                              std::string description, std::string channelType) {
  app.log("API", "Creating channel '" + name + "' in workspace " + workspaceID);
  json::Value body = {{"name", name}, {"description", description}, {"type", channelType}};
  auto data =
      api::post(app, "/workspaces/" + text::pathSegment(workspaceID) + "/channels/", chat::body(body), accessToken);
  if (!data) return logFailure(app, "Failed to create channel", data.error());
  auto channel = chat::recordResult<Channel>(*data);
  if (!channel) return channel;
  app.log("API", "Created channel: #" + channel->name + " (id=" + channel->id + ")");
  return channel;
}

Result<void> JoinChannel(App& app, std::string accessToken, std::string channelID) {
  app.log("API", "Joining channel " + channelID);
  auto data = api::post(app, "/channels/" + text::pathSegment(channelID) + "/join", std::nullopt, accessToken);
  if (!data) return logFailure(app, "Failed to join channel", data.error());
  app.log("API", "Joined channel successfully");
  return {};
}

Result<void> LeaveChannel(App& app, std::string accessToken, std::string channelID) {
  app.log("API", "Leaving channel " + channelID);
  auto data = api::post(app, "/channels/" + text::pathSegment(channelID) + "/leave", std::nullopt, accessToken);
  if (!data) return logFailure(app, "Failed to leave channel", data.error());
  app.log("API", "Left channel successfully");
  return {};
}

Result<std::optional<std::vector<ChannelMember>>> GetChannelMembers(App& app, std::string accessToken,
                                                                    std::string channelID) {
  app.log("API", "Fetching members for channel " + channelID);
  auto data = api::get(app, "/channels/" + text::pathSegment(channelID) + "/members", accessToken);
  if (!data) return logFailure(app, "Failed to fetch channel members", data.error());
  auto list = chat::unwrapList<ChannelMember>(*data, "members");
  if (!list) return logFailure(app, "Failed to parse channel members", list.error());
  app.log("API", fmt::format("Got {} channel member(s)", chat::countOf(*list)));
  return list;
}

Result<ChannelMember> AddChannelMember(App& app, std::string accessToken, std::string channelID, std::string userID) {
  app.log("API", "Adding user " + userID + " to channel " + channelID);
  json::Value body = {{"user_id", userID}};
  auto data = api::post(app, "/channels/" + text::pathSegment(channelID) + "/members", chat::body(body), accessToken);
  if (!data) return logFailure(app, "Failed to add channel member", data.error());
  auto member = chat::recordResult<ChannelMember>(*data);
  if (!member) return member;
  app.log("API", "Added member " + member->displayName + " to channel");
  return member;
}

Result<void> RemoveChannelMember(App& app, std::string accessToken, std::string channelID, std::string userID) {
  app.log("API", "Removing user " + userID + " from channel " + channelID);
  auto data = api::del(app, "/channels/" + text::pathSegment(channelID) + "/members/" + text::pathSegment(userID) + "/",
                       accessToken);
  if (!data) return logFailure(app, "Failed to remove channel member", data.error());
  app.log("API", "Channel member removed");
  return {};
}

Result<chat::RawList> GetDMs(App& app, std::string accessToken, std::string workspaceID) {
  app.log("API", "Fetching DMs for workspace " + workspaceID);
  auto data = api::get(app, "/workspaces/" + text::pathSegment(workspaceID) + "/dms/", accessToken);
  if (!data) return logFailure(app, "Failed to fetch DMs", data.error());
  auto list = chat::rawListResult(*data);
  if (!list) return logFailure(app, "Failed to parse DMs", list.error());
  app.log("API", fmt::format("Got {} DM(s)", chat::countOf(*list)));
  return list;
}

Result<json::Raw> CreateDM(App& app, std::string accessToken, std::string workspaceID, json::Raw userIDs) {
  auto ids = json::decodeText<std::optional<std::vector<std::string>>>(userIDs.empty() ? "null" : userIDs.bytes);
  if (!ids) return fail("CreateDM: argument 3: expected array of strings (" + ids.error().text() + ")");
  app.log("API", fmt::format("Creating DM in workspace {} with {} user(s)", workspaceID, chat::countOf(*ids)));
  json::Value body = json::Value::object();
  body["user_ids"] = *ids ? json::Value(**ids) : json::Value(nullptr);
  auto data = api::post(app, "/workspaces/" + text::pathSegment(workspaceID) + "/dms/", chat::body(body), accessToken);
  if (!data) return logFailure(app, "Failed to create DM", data.error());
  auto raw = chat::rawResult(*data);
  if (!raw) return raw;
  app.log("API", "DM created/retrieved successfully");
  return raw;
}

Result<void> CloseDM(App& app, std::string accessToken, std::string dmID) {
  app.log("API", "Closing DM " + dmID);
  auto data = api::post(app, "/dms/" + text::pathSegment(dmID) + "/close", std::nullopt, accessToken);
  if (!data) return logFailure(app, "Failed to close DM", data.error());
  app.log("API", "DM " + dmID + " closed successfully");
  return {};
}

Result<chat::RawList> GetWorkspaceMembers(App& app, std::string accessToken, std::string workspaceID) {
  app.log("API", "Fetching members for workspace " + workspaceID);
  auto data = api::get(app, "/workspaces/" + text::pathSegment(workspaceID) + "/members", accessToken);
  if (!data) return logFailure(app, "Failed to fetch members", data.error());
  auto list = chat::unwrapList<json::Raw>(*data, "members");
  if (!list) return logFailure(app, "Failed to parse members", list.error());
  app.log("API", fmt::format("Got {} member(s)", chat::countOf(*list)));
  return list;
}

Result<chat::RawList> GetWorkspaceUnreadSummary(App& app, std::string accessToken) {
  app.log("API", "Fetching workspace unread summary");
  auto data = api::get(app, "/workspaces/unread-summary/", accessToken);
  if (!data) return logFailure(app, "Failed to fetch unread summary", data.error());
  return chat::rawListResult(*data);
}

Result<chat::RawList> GetChannelUnreadSummary(App& app, std::string accessToken, std::string workspaceID) {
  app.log("API", "Fetching channel unread summary for workspace: " + workspaceID);
  auto data = api::get(app, "/channels/unread-summary/?workspace_id=" + text::pathSegment(workspaceID), accessToken);
  if (!data) return logFailure(app, "Failed to fetch channel unread summary", data.error());
  return chat::rawListResult(*data);
}

Result<void> MarkChannelRead(App& app, std::string accessToken, std::string channelID) {
  app.log("API", "Marking channel as read: " + channelID);
  auto data = api::post(app, "/channels/" + text::pathSegment(channelID) + "/mark-read/", std::nullopt, accessToken);
  if (!data) return logFailure(app, "Failed to mark channel read", data.error());
  return {};
}

void registerChannelBindings(Bindings& b) {
  b.add("GetChannels", &GetChannels);
  b.add("CreateChannel", &CreateChannel);
  b.add("JoinChannel", &JoinChannel);
  b.add("LeaveChannel", &LeaveChannel);
  b.add("GetChannelMembers", &GetChannelMembers);
  b.add("AddChannelMember", &AddChannelMember);
  b.add("RemoveChannelMember", &RemoveChannelMember);
  b.add("GetDMs", &GetDMs);
  b.add("CreateDM", &CreateDM);
  b.add("CloseDM", &CloseDM);
  b.add("GetWorkspaceMembers", &GetWorkspaceMembers);
  b.add("GetWorkspaceUnreadSummary", &GetWorkspaceUnreadSummary);
  b.add("GetChannelUnreadSummary", &GetChannelUnreadSummary);
  b.add("MarkChannelRead", &MarkChannelRead);
}

}  // namespace zv
