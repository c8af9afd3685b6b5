// Channels, members, DMs and unread state through the registry against a loopback platform.
#include "api/testing/api_fixture.h"

using namespace zv;
using zv::test::Case;
using ChatFixture = zv::test::BindingFixture;
using zv::testing::apiError;
using zv::testing::envelope;
using zv::testing::Reply;

namespace {

const Reply kForbidden = apiError(403, "FORBIDDEN", "Not a member");
const std::string kForbiddenLog = "ERROR API error: [FORBIDDEN] Not a member";

std::string channel(std::string_view id, std::string_view name, std::string_view workspaceId) {
  std::string ws = workspaceId.empty() ? "" : R"("workspace_id":")" + std::string(workspaceId) + R"(",)";
  return R"({"id":")" + std::string(id) + R"(",)" + ws + R"("name":")" + std::string(name) +
         R"(","slug":"","description":"","topic":"","type":"public","is_default":false,"is_archived":false,)"
         R"("resources_enabled":false,"is_meeting":false,"member_count":3,"created_by":""})";
}

std::string member(std::string_view userId, std::string_view name) {
  return R"({"id":"cm1","user_id":")" + std::string(userId) + R"(","email":"","display_name":")" + std::string(name) +
         R"(","avatar_url":"","joined_at":"","last_read_at":"","is_muted":false,"notify_settings":""})";
}

}  // namespace

TEST_F(ChatFixture, ChannelListsAndCreation) {
  const std::string bareArray = R"([{"id":"c1","name":"general","padding":")" + std::string(300, 'x') + R"("}])";
  run(std::vector<Case>{
      {"list through the wrapper", "GetChannels", R"(["tok","w1"])", "GET", "/workspaces/w1/channels/",
       envelope(R"({"channels":[{"id":"c1","workspace_id":"w1","name":"general","type":"public","member_count":3,"later":1},)"
                R"({"id":"c2","workspace_id":"","name":"random","type":"public","member_count":3}],"total":2})"),
       "/workspaces/w1/channels/", "", "[" + channel("c1", "general", "w1") + "," + channel("c2", "random", "") + "]",
       {"API Fetching channels for workspace w1", "API Got 2 channel(s)"}},
      {"wrapper member null", "GetChannels", R"(["tok","w1"])", "GET", "/workspaces/w1/channels/",
       envelope(R"({"channels":null})"), "/workspaces/w1/channels/", "", "null",
       {"API Fetching channels for workspace w1", "API Got 0 channel(s)"}},
      {"wrapper member missing", "GetChannels", R"(["tok","w1"])", "GET", "/workspaces/w1/channels/",
       envelope(R"({"other":[]})"), "/workspaces/w1/channels/", "", "null",
       {"API Fetching channels for workspace w1", "API Got 0 channel(s)"}},
      {"empty list", "GetChannels", R"(["tok","w1"])", "GET", "/workspaces/w1/channels/",
       envelope(R"({"channels":[]})"), "/workspaces/w1/channels/", "", "[]",
       {"API Fetching channels for workspace w1", "API Got 0 channel(s)"}},
      {"bare array fails, first 200 bytes logged", "GetChannels", R"(["tok","w1"])", "GET", "/workspaces/w1/channels/",
       envelope(bareArray), "/workspaces/w1/channels/", "", "ERROR: cannot decode array into object",
       {"API Fetching channels for workspace w1",
        "ERROR Failed to parse channels: cannot decode array into object (body: " + bareArray.substr(0, 200) + ")"}},
      {"member_count as 3.0", "GetChannels", R"(["tok","w1"])", "GET", "/workspaces/w1/channels/",
       envelope(R"({"channels":[{"member_count":3.0}]})"), "/workspaces/w1/channels/", "",
       R"(ERROR: field "channels": field "member_count": cannot decode number 3.0 into an integer)",
       {"API Fetching channels for workspace w1",
        R"(ERROR Failed to parse channels: field "channels": field "member_count": cannot decode number 3.0 into an integer (body: {"channels":[{"member_count":3.0}]}))"}},
      {"list fails", "GetChannels", R"(["tok","w1"])", "GET", "/workspaces/w1/channels/", kForbidden,
       "/workspaces/w1/channels/", "", "ERROR: Not a member",
       {"API Fetching channels for workspace w1", kForbiddenLog, "ERROR Failed to fetch channels: Not a member"}},
      {"create", "CreateChannel", R"(["tok","w1","general","All talk","public"])", "POST", "/workspaces/w1/channels/",
       envelope(R"({"id":"c1","workspace_id":"w1","name":"general","type":"public","member_count":3})"),
       "/workspaces/w1/channels/", R"({"description":"All talk","name":"general","type":"public"})",
       channel("c1", "general", "w1"),
       {"API Creating channel 'general' in workspace w1", "API Created channel: #general (id=c1)"}},
      {"create fails", "CreateChannel", R"(["tok","w1","general","","private"])", "POST", "/workspaces/w1/channels/",
       kForbidden, "/workspaces/w1/channels/", R"({"description":"","name":"general","type":"private"})",
       "ERROR: Not a member",
       {"API Creating channel 'general' in workspace w1", kForbiddenLog, "ERROR Failed to create channel: Not a member"}},
      {"create with undecodable reply, no line", "CreateChannel", R"(["tok","w1","g","","public"])", "POST",
       "/workspaces/w1/channels/", envelope(R"({"is_default":"yes"})"), "/workspaces/w1/channels/",
       R"({"description":"","name":"g","type":"public"})",
       R"(ERROR: field "is_default": cannot decode string into boolean)",
       {"API Creating channel 'g' in workspace w1"}},
  });
}

TEST_F(ChatFixture, JoiningLeavingAndMembers) {
  run(std::vector<Case>{
      {"join", "JoinChannel", R"(["tok","c1"])", "POST", "/channels/c1/join", envelope("{}"), "/channels/c1/join", "",
       "null", {"API Joining channel c1", "API Joined channel successfully"}},
      {"join fails", "JoinChannel", R"(["tok","c1"])", "POST", "/channels/c1/join", kForbidden, "/channels/c1/join", "",
       "ERROR: Not a member", {"API Joining channel c1", kForbiddenLog, "ERROR Failed to join channel: Not a member"}},
      {"leave", "LeaveChannel", R"(["tok","c1"])", "POST", "/channels/c1/leave", Reply{204, ""}, "/channels/c1/leave",
       "", "null", {"API Leaving channel c1", "API Left channel successfully"}},
      {"leave fails", "LeaveChannel", R"(["tok","c1"])", "POST", "/channels/c1/leave", kForbidden,
       "/channels/c1/leave", "", "ERROR: Not a member",
       {"API Leaving channel c1", kForbiddenLog, "ERROR Failed to leave channel: Not a member"}},
      {"members", "GetChannelMembers", R"(["tok","c1"])", "GET", "/channels/c1/members",
       envelope(R"({"members":[{"id":"cm1","user_id":"u1","display_name":"Ann","role":"admin"}]})"),
       "/channels/c1/members", "", "[" + member("u1", "Ann") + "]",
       {"API Fetching members for channel c1", "API Got 1 channel member(s)"}},
      {"members undecodable", "GetChannelMembers", R"(["tok","c1"])", "GET", "/channels/c1/members",
       envelope(R"({"members":[{"is_muted":1}]})"), "/channels/c1/members", "",
       R"(ERROR: field "members": field "is_muted": cannot decode number into boolean)",
       {"API Fetching members for channel c1",
        R"(ERROR Failed to parse channel members: field "members": field "is_muted": cannot decode number into boolean)"}},
      {"members fail", "GetChannelMembers", R"(["tok","c1"])", "GET", "/channels/c1/members", kForbidden,
       "/channels/c1/members", "", "ERROR: Not a member",
       {"API Fetching members for channel c1", kForbiddenLog, "ERROR Failed to fetch channel members: Not a member"}},
      {"add member", "AddChannelMember", R"(["tok","c1","u1"])", "POST", "/channels/c1/members",
       envelope(R"({"id":"cm1","user_id":"u1","display_name":"Ann"})"), "/channels/c1/members", R"({"user_id":"u1"})",
       member("u1", "Ann"), {"API Adding user u1 to channel c1", "API Added member Ann to channel"}},
      {"add member fails", "AddChannelMember", R"(["tok","c1","u1"])", "POST", "/channels/c1/members", kForbidden,
       "/channels/c1/members", R"({"user_id":"u1"})", "ERROR: Not a member",
       {"API Adding user u1 to channel c1", kForbiddenLog, "ERROR Failed to add channel member: Not a member"}},
      {"remove member", "RemoveChannelMember", R"(["tok","c1","u1"])", "DELETE", "/channels/c1/members/u1/",
       envelope("null"), "/channels/c1/members/u1/", "", "null",
       {"API Removing user u1 from channel c1", "API Channel member removed"}},
      {"remove member fails", "RemoveChannelMember", R"(["tok","c1","u1"])", "DELETE", "/channels/c1/members/u1/",
       kForbidden, "/channels/c1/members/u1/", "", "ERROR: Not a member",
       {"API Removing user u1 from channel c1", kForbiddenLog, "ERROR Failed to remove channel member: Not a member"}},
  });
}

TEST_F(ChatFixture, DirectMessagesAndWorkspaceMembers) {
  const std::string dm = R"({"id":"d1","members":[{"user_id":"u2","is_bot":false}],"later":true})";
  run(std::vector<Case>{
      {"DM list passes elements unchanged", "GetDMs", R"(["tok","w1"])", "GET", "/workspaces/w1/dms/",
       envelope("[" + dm + ", null]"), "/workspaces/w1/dms/", "", "[" + dm + ",null]",
       {"API Fetching DMs for workspace w1", "API Got 2 DM(s)"}},
      {"DM list that is an object fails", "GetDMs", R"(["tok","w1"])", "GET", "/workspaces/w1/dms/",
       envelope(R"({"dms":[]})"), "/workspaces/w1/dms/", "", "ERROR: cannot decode object into array",
       {"API Fetching DMs for workspace w1", "ERROR Failed to parse DMs: cannot decode object into array"}},
      {"DM list fails", "GetDMs", R"(["tok","w1"])", "GET", "/workspaces/w1/dms/", kForbidden, "/workspaces/w1/dms/",
       "", "ERROR: Not a member",
       {"API Fetching DMs for workspace w1", kForbiddenLog, "ERROR Failed to fetch DMs: Not a member"}},
      {"create DM", "CreateDM", R"(["tok","w1",["u2"]])", "POST", "/workspaces/w1/dms/", envelope(dm),
       "/workspaces/w1/dms/", R"({"user_ids":["u2"]})", dm,
       {"API Creating DM in workspace w1 with 1 user(s)", "API DM created/retrieved successfully"}},
      {"create DM with an empty list", "CreateDM", R"(["tok","w1",[]])", "POST", "/workspaces/w1/dms/", envelope(dm),
       "/workspaces/w1/dms/", R"({"user_ids":[]})", dm,
       {"API Creating DM in workspace w1 with 0 user(s)", "API DM created/retrieved successfully"}},
      {"create DM with no list", "CreateDM", R"(["tok","w1",null])", "POST", "/workspaces/w1/dms/", envelope(dm),
       "/workspaces/w1/dms/", R"({"user_ids":null})", dm,
       {"API Creating DM in workspace w1 with 0 user(s)", "API DM created/retrieved successfully"}},
      {"create DM with a number in the list", "CreateDM", R"(["tok","w1",["u2",3]])", "", "", {}, "", "",
       "ERROR: CreateDM: argument 3: expected array of strings (cannot decode number into string)", {}, {}, false},
      {"create DM fails", "CreateDM", R"(["tok","w1",["u2","u3"]])", "POST", "/workspaces/w1/dms/", kForbidden,
       "/workspaces/w1/dms/", R"({"user_ids":["u2","u3"]})", "ERROR: Not a member",
       {"API Creating DM in workspace w1 with 2 user(s)", kForbiddenLog, "ERROR Failed to create DM: Not a member"}},
      {"close DM", "CloseDM", R"(["tok","d1"])", "POST", "/dms/d1/close", envelope("{}"), "/dms/d1/close", "", "null",
       {"API Closing DM d1", "API DM d1 closed successfully"}},
      {"close DM fails", "CloseDM", R"(["tok","d1"])", "POST", "/dms/d1/close", kForbidden, "/dms/d1/close", "",
       "ERROR: Not a member", {"API Closing DM d1", kForbiddenLog, "ERROR Failed to close DM: Not a member"}},
      {"workspace members through the wrapper", "GetWorkspaceMembers", R"(["tok","w1"])", "GET",
       "/workspaces/w1/members", envelope(R"({"members":[{"user_id":"u1","role":"owner"}],"count":1})"),
       "/workspaces/w1/members", "", R"([{"user_id":"u1","role":"owner"}])",
       {"API Fetching members for workspace w1", "API Got 1 member(s)"}},
      {"workspace members missing", "GetWorkspaceMembers", R"(["tok","w1"])", "GET", "/workspaces/w1/members",
       envelope(R"({"count":0})"), "/workspaces/w1/members", "", "null",
       {"API Fetching members for workspace w1", "API Got 0 member(s)"}},
      {"workspace members as a bare array", "GetWorkspaceMembers", R"(["tok","w1"])", "GET",
       "/workspaces/w1/members", envelope(R"([{"user_id":"u1"}])"), "/workspaces/w1/members", "",
       "ERROR: cannot decode array into object",
       {"API Fetching members for workspace w1", "ERROR Failed to parse members: cannot decode array into object"}},
      {"workspace members fail", "GetWorkspaceMembers", R"(["tok","w1"])", "GET", "/workspaces/w1/members",
       kForbidden, "/workspaces/w1/members", "", "ERROR: Not a member",
       {"API Fetching members for workspace w1", kForbiddenLog, "ERROR Failed to fetch members: Not a member"}},
  });
}

TEST_F(ChatFixture, UnreadState) {
  run(std::vector<Case>{
      {"workspace summary", "GetWorkspaceUnreadSummary", R"(["tok"])", "GET", "/workspaces/unread-summary/",
       envelope(R"([{"workspace_id":"w1","unread_count":4,"unread_mentions":1}])"), "/workspaces/unread-summary/", "",
       R"([{"workspace_id":"w1","unread_count":4,"unread_mentions":1}])", {"API Fetching workspace unread summary"}},
      {"workspace summary null", "GetWorkspaceUnreadSummary", R"(["tok"])", "GET", "/workspaces/unread-summary/",
       Reply{200, "null"}, "/workspaces/unread-summary/", "", "null", {"API Fetching workspace unread summary"}},
      {"workspace summary not an array, no line", "GetWorkspaceUnreadSummary", R"(["tok"])", "GET",
       "/workspaces/unread-summary/", envelope(R"("busy")"), "/workspaces/unread-summary/", "",
       "ERROR: cannot decode string into array", {"API Fetching workspace unread summary"}},
      {"workspace summary fails", "GetWorkspaceUnreadSummary", R"(["tok"])", "GET", "/workspaces/unread-summary/",
       kForbidden, "/workspaces/unread-summary/", "", "ERROR: Not a member",
       {"API Fetching workspace unread summary", kForbiddenLog, "ERROR Failed to fetch unread summary: Not a member"}},
      {"channel summary", "GetChannelUnreadSummary", R"(["tok","w1"])", "GET", "/channels/unread-summary/",
       envelope(R"([{"channel_id":"c1","unread_count":2,"unread_mentions":0}])"),
       "/channels/unread-summary/?workspace_id=w1", "", R"([{"channel_id":"c1","unread_count":2,"unread_mentions":0}])",
       {"API Fetching channel unread summary for workspace: w1"}},
      {"channel summary with an empty workspace", "GetChannelUnreadSummary", R"(["tok",""])", "GET",
       "/channels/unread-summary/", envelope("[]"), "/channels/unread-summary/?workspace_id=", "", "[]",
       {"API Fetching channel unread summary for workspace: "}},
      {"channel summary, identifier unescaped", "GetChannelUnreadSummary", R"(["tok","w1&x=1"])", "GET",
       "/channels/unread-summary/", envelope("[]"), "/channels/unread-summary/?workspace_id=w1&x=1", "", "[]",
       {"API Fetching channel unread summary for workspace: w1&x=1"}},
      {"channel summary fails", "GetChannelUnreadSummary", R"(["tok","w1"])", "GET", "/channels/unread-summary/",
       kForbidden, "/channels/unread-summary/?workspace_id=w1", "", "ERROR: Not a member",
       {"API Fetching channel unread summary for workspace: w1", kForbiddenLog,
        "ERROR Failed to fetch channel unread summary: Not a member"}},
      {"mark read is silent on success", "MarkChannelRead", R"(["tok","c1"])", "POST", "/channels/c1/mark-read/",
       envelope("{}"), "/channels/c1/mark-read/", "", "null", {"API Marking channel as read: c1"}},
      {"mark read fails", "MarkChannelRead", R"(["tok","c1"])", "POST", "/channels/c1/mark-read/", kForbidden,
       "/channels/c1/mark-read/", "", "ERROR: Not a member",
       {"API Marking channel as read: c1", kForbiddenLog, "ERROR Failed to mark channel read: Not a member"}},
  });
}
