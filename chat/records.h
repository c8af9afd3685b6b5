#pragma once
// Chat records as the platform sends them and as the UI receives them again. Decoding is strict
// about types and drops members that a record does not declare; encoding writes the members in the
// order below. Lists are optional so that a missing list stays `null` for the UI while an empty one
// stays `[]`.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "identity/account.h"

namespace zv {

// Every member is a plain string without omitEmpty, so a missing one reaches the UI as "".
struct Workspace {
  std::string id;
  std::string name;
  std::string slug;
  std::string description;
  std::string iconUrl;
  std::string owner;
  bool operator==(const Workspace&) const = default;
};
// The tuple order is the order members are written for the UI. A new member needs a field here
// too, or it is neither read nor written.
constexpr auto recordFields(std::type_identity<Workspace>) {
  return std::make_tuple(json::field("id", &Workspace::id), json::field("name", &Workspace::name),
                         json::field("slug", &Workspace::slug), json::field("description", &Workspace::description),
                         json::field("icon_url", &Workspace::iconUrl), json::field("owner", &Workspace::owner));
}

struct Channel {
  std::string id;
  // With omitEmpty, an empty workspaceId or workspace is left out of the UI output rather than
  // written as "".
  std::string workspaceId;
  std::string workspace;
  std::string name;
  std::string slug;
  std::string description;
  std::string topic;
  std::string type;
  // Like every bool here, these must arrive as JSON booleans; the text "true" is refused, as
  // profile_test shows for email_verified.
  bool isDefault = false;
  bool isArchived = false;
  bool resourcesEnabled = false;
  bool isMeeting = false;
  // Decoded strictly as an integer: a string or a number such as 3.0 is refused, as the message
  // tests show for reply_count.
  int64_t memberCount = 0;
  std::string createdBy;
  bool operator==(const Channel&) const = default;
};
constexpr auto recordFields(std::type_identity<Channel>) {
  return std::make_tuple(
      json::field("id", &Channel::id), json::field("workspace_id", &Channel::workspaceId, json::omitEmpty),
      json::field("workspace", &Channel::workspace, json::omitEmpty), json::field("name", &Channel::name),
      json::field("slug", &Channel::slug), json::field("description", &Channel::description),
      json::field("topic", &Channel::topic), json::field("type", &Channel::type),
      json::field("is_default", &Channel::isDefault), json::field("is_archived", &Channel::isArchived),
      json::field("resources_enabled", &Channel::resourcesEnabled), json::field("is_meeting", &Channel::isMeeting),
      json::field("member_count", &Channel::memberCount), json::field("created_by", &Channel::createdBy));
}

// Decoded here as an element of Message::reactions. AddReaction returns its reply raw rather than
// through this record.
struct Reaction {
  std::string id;
  std::string messageId;
  std::string userId;
  std::string emoji;
  std::string created;
  bool operator==(const Reaction&) const = default;
};
constexpr auto recordFields(std::type_identity<Reaction>) {
  return std::make_tuple(json::field("id", &Reaction::id), json::field("message_id", &Reaction::messageId),
                         json::field("user_id", &Reaction::userId), json::field("emoji", &Reaction::emoji),
                         json::field("created", &Reaction::created));
}

struct File {
  std::string id;
  std::string workspaceId;
  std::string channelId;
  std::string messageId;
  std::string userId;
  std::string fileName;
  // Integers like the others here, so a size or dimension given with a fraction or as text fails
  // the whole message.
  int64_t fileSize = 0;
  std::string fileType;
  std::string mimeType;
  std::string storagePath;
  std::string url;
  std::string thumbnailUrl;
  int64_t width = 0;
  int64_t height = 0;
  std::string created;
  bool operator==(const File&) const = default;
};
constexpr auto recordFields(std::type_identity<File>) {
  return std::make_tuple(json::field("id", &File::id), json::field("workspace_id", &File::workspaceId),
                         json::field("channel_id", &File::channelId), json::field("message_id", &File::messageId),
                         json::field("user_id", &File::userId), json::field("file_name", &File::fileName),
                         json::field("file_size", &File::fileSize), json::field("file_type", &File::fileType),
                         json::field("mime_type", &File::mimeType), json::field("storage_path", &File::storagePath),
                         json::field("url", &File::url), json::field("thumbnail_url", &File::thumbnailUrl),
                         json::field("width", &File::width), json::field("height", &File::height),
                         json::field("created", &File::created));
}

struct LinkPreview {
  std::string id;
  std::string url;
  std::string title;
  std::string description;
  std::string imageUrl;
  std::string siteName;
  // Kept as text; no set of values is checked here.
  std::string fetchStatus;
  bool operator==(const LinkPreview&) const = default;
};
constexpr auto recordFields(std::type_identity<LinkPreview>) {
  return std::make_tuple(
      json::field("id", &LinkPreview::id), json::field("url", &LinkPreview::url),
      json::field("title", &LinkPreview::title), json::field("description", &LinkPreview::description),
      json::field("image_url", &LinkPreview::imageUrl), json::field("site_name", &LinkPreview::siteName),
      json::field("fetch_status", &LinkPreview::fetchStatus));
}

// Optional strings keep null apart from "". edited_at, edited_by, parent_id, latest_reply_at and
// bot_app_id are written as null when the reply lacks them, while the plain strings become "".
struct Message {
  std::string id;
  std::string channelId;
  std::string userId;
  std::string content;  // ciphertext when encrypted
  std::string type;
  std::string created;
  std::string modified;
  std::optional<std::string> editedAt;
  std::optional<std::string> editedBy;
  std::optional<std::string> parentId;  // the thread's root; absent for a top-level message
  bool isDeleted = false;
  bool encrypted = false;
  // EditMessage sends this together with encrypted, and a plain edit sends 0.
  int64_t keyVersion = 0;
  // The platform's figure; nothing in this record ties it to how many replies have been loaded.
  int64_t replyCount = 0;
  std::optional<std::string> latestReplyAt;
  std::optional<std::string> botAppId;
  // The only Message member with omitEmpty. When it is absent, the output has no user key at all,
  // unlike the lists below, which are written as null.
  std::optional<User> user;
  std::optional<std::vector<Reaction>> reactions;
  std::optional<std::vector<File>> files;
  std::optional<std::vector<LinkPreview>> linkPreviews;
  bool operator==(const Message&) const = default;
};
// This order is the member order of the UI output. The message() helper in messages_test spells it
// out in full and must change with it.
constexpr auto recordFields(std::type_identity<Message>) {
  return std::make_tuple(
      json::field("id", &Message::id), json::field("channel_id", &Message::channelId),
      json::field("user_id", &Message::userId), json::field("content", &Message::content),
      json::field("type", &Message::type), json::field("created", &Message::created),
      json::field("modified", &Message::modified), json::field("edited_at", &Message::editedAt),
      json::field("edited_by", &Message::editedBy), json::field("parent_id", &Message::parentId),
      json::field("is_deleted", &Message::isDeleted), json::field("encrypted", &Message::encrypted),
      json::field("key_version", &Message::keyVersion), json::field("reply_count", &Message::replyCount),
      json::field("latest_reply_at", &Message::latestReplyAt), json::field("bot_app_id", &Message::botAppId),
      json::field("user", &Message::user, json::omitEmpty), json::field("reactions", &Message::reactions),
      json::field("files", &Message::files), json::field("link_previews", &Message::linkPreviews));
}

struct ChannelMember {
  std::string id;
  std::string userId;
  std::string email;
  std::string displayName;
  std::string avatarUrl;
  std::string joinedAt;
  std::string lastReadAt;
  bool isMuted = false;
  // Held as a string, so a reply giving a number here fails to decode.
  std::string notifySettings;
  bool operator==(const ChannelMember&) const = default;
};
constexpr auto recordFields(std::type_identity<ChannelMember>) {
  return std::make_tuple(
      json::field("id", &ChannelMember::id), json::field("user_id", &ChannelMember::userId),
      json::field("email", &ChannelMember::email), json::field("display_name", &ChannelMember::displayName),
      json::field("avatar_url", &ChannelMember::avatarUrl), json::field("joined_at", &ChannelMember::joinedAt),
      json::field("last_read_at", &ChannelMember::lastReadAt), json::field("is_muted", &ChannelMember::isMuted),
      json::field("notify_settings", &ChannelMember::notifySettings));
}

// One page of a channel or a thread.
struct GetMessagesResponse {
  // Null when the reply has no messages member, and GetMessages counts that as 0 messages.
  std::optional<std::vector<Message>> messages;
  // Taken from the platform, not from messages: a reply with count 7 and no messages keeps 7.
  int64_t count = 0;
  bool operator==(const GetMessagesResponse&) const = default;
};
// Only these two members are read; any other member of the page reply is dropped.
constexpr auto recordFields(std::type_identity<GetMessagesResponse>) {
  return std::make_tuple(json::field("messages", &GetMessagesResponse::messages),
                         json::field("count", &GetMessagesResponse::count));
}

// ---------------------------------------------------------------- search

// A member object of a quick-search hit; null elements stay null.
using GenericObject = std::optional<std::map<std::string, json::Value>>;

// Unlike the other records, most text members are optional, so an absent icon, avatar_url, status
// or subtitle stays null rather than becoming "".
struct QuickSearchItem {
  std::string type;
  std::string id;
  std::string name;
  std::optional<std::string> icon;
  std::optional<std::string> avatarUrl;
  std::optional<std::string> status;
  std::optional<std::string> subtitle;
  // Elements are GenericObject, so each member object is kept whole as a map of JSON values, and a
  // null element stays null instead of failing.
  std::optional<std::vector<GenericObject>> members;
  bool operator==(const QuickSearchItem&) const = default;
};
constexpr auto recordFields(std::type_identity<QuickSearchItem>) {
  return std::make_tuple(
      json::field("type", &QuickSearchItem::type), json::field("id", &QuickSearchItem::id),
      json::field("name", &QuickSearchItem::name), json::field("icon", &QuickSearchItem::icon),
      json::field("avatar_url", &QuickSearchItem::avatarUrl), json::field("status", &QuickSearchItem::status),
      json::field("subtitle", &QuickSearchItem::subtitle), json::field("members", &QuickSearchItem::members));
}

struct QuickSearchResponse {
  // A reply without results gives null, which the UI receives as null rather than [].
  std::optional<std::vector<QuickSearchItem>> results;
  bool operator==(const QuickSearchResponse&) const = default;
};
constexpr auto recordFields(std::type_identity<QuickSearchResponse>) {
  return std::make_tuple(json::field("results", &QuickSearchResponse::results));
}

struct ChannelSearchResult {
  Channel channel;
  // A double, so fractional ranks are accepted, unlike the integer members.
  double rank = 0;
  bool operator==(const ChannelSearchResult&) const = default;
};
constexpr auto recordFields(std::type_identity<ChannelSearchResult>) {
  return std::make_tuple(json::field("channel", &ChannelSearchResult::channel),
                         json::field("rank", &ChannelSearchResult::rank));
}

struct UserSearchResult {
  // Nests the same User record that the profile bindings return.
  User user;
  double rank = 0;
  bool operator==(const UserSearchResult&) const = default;
};
constexpr auto recordFields(std::type_identity<UserSearchResult>) {
  return std::make_tuple(json::field("user", &UserSearchResult::user), json::field("rank", &UserSearchResult::rank));
}

struct MessageSearchResult {
  Message message;
  std::string highlight;
  double rank = 0;
  bool operator==(const MessageSearchResult&) const = default;
};
constexpr auto recordFields(std::type_identity<MessageSearchResult>) {
  return std::make_tuple(json::field("message", &MessageSearchResult::message),
                         json::field("highlight", &MessageSearchResult::highlight),
                         json::field("rank", &MessageSearchResult::rank));
}

struct SearchMessagesResponse {
  std::optional<std::vector<MessageSearchResult>> results;
  // total, limit and offset are paging numbers as the platform reports them, and each is 0 when
  // missing.
  int64_t total = 0;
  int64_t limit = 0;
  int64_t offset = 0;
  bool operator==(const SearchMessagesResponse&) const = default;
};
constexpr auto recordFields(std::type_identity<SearchMessagesResponse>) {
  return std::make_tuple(
      json::field("results", &SearchMessagesResponse::results), json::field("total", &SearchMessagesResponse::total),
      json::field("limit", &SearchMessagesResponse::limit), json::field("offset", &SearchMessagesResponse::offset));
}

struct SearchChannelsResponse {
  // Has no paging numbers, unlike the message and user search responses.
  std::optional<std::vector<ChannelSearchResult>> results;
  bool operator==(const SearchChannelsResponse&) const = default;
};
constexpr auto recordFields(std::type_identity<SearchChannelsResponse>) {
  return std::make_tuple(json::field("results", &SearchChannelsResponse::results));
}

struct SearchWorkspaceUsersResponse {
  // Same paging shape as SearchMessagesResponse, here around user hits.
  std::optional<std::vector<UserSearchResult>> results;
  int64_t total = 0;
  int64_t limit = 0;
  int64_t offset = 0;
  bool operator==(const SearchWorkspaceUsersResponse&) const = default;
};
constexpr auto recordFields(std::type_identity<SearchWorkspaceUsersResponse>) {
  return std::make_tuple(json::field("results", &SearchWorkspaceUsersResponse::results),
                         json::field("total", &SearchWorkspaceUsersResponse::total),
                         json::field("limit", &SearchWorkspaceUsersResponse::limit),
                         json::field("offset", &SearchWorkspaceUsersResponse::offset));
}

}  // namespace zv
