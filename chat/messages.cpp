// Messages, threads and reactions.
#include <fmt/format.h>

#include "api/request.h"
#include "chat/bindings.h"
#include "chat/common.h"
#include "chat/results.h"
#include "core/text.h"
#include "host/bindings.h"

namespace zv {

using chat::logFailure;

// Limit and offset go into the query unchecked; the tests pass -1 and the largest int64 through
// verbatim. The channel ID is escaped by text::pathSegment first. A request failure and a decode
// failure each add their own line through logFailure and return the same error. On success the
// count line uses countOf, which reports 0 when the page has no messages list.
Result<GetMessagesResponse> GetMessages(App& app, std::string accessToken, std::string channelID, int64_t limit,
                                        int64_t offset) {
  app.log("API", fmt::format("Fetching messages for channel {} (limit={}, offset={})", channelID, limit, offset));
  auto data = api::get(
      app, fmt::format("/channels/{}/messages/?limit={}&offset={}", text::pathSegment(channelID), limit, offset),
      accessToken);
  if (!data) return logFailure(app, "Failed to fetch messages", data.error());
  auto page = chat::recordResult<GetMessagesResponse>(*data);
  if (!page) return logFailure(app, "Failed to parse messages", page.error());
  app.log("API", fmt::format("Got {} message(s)", chat::countOf(page->messages)));
  return page;
}

// The body starts as {"content": content}, and mergeMetadata then folds in metadataJSON. An
// object's members overwrite, so metadata carrying "content" replaces the argument. An empty
// string, an array or malformed JSON leave the body as it is, as the tests show.
Result<Message> SendMessage(App& app, std::string accessToken, std::string channelID, std::string content,
                            std::string metadataJSON) {
  json::Value body = json::Value::object();
  body["content"] = content;
  chat::mergeMetadata(body, metadataJSON);
  app.log("API", "Sending message to channel " + channelID);
  auto data = api::post(app, "/channels/" + text::pathSegment(channelID) + "/messages/", chat::body(body), accessToken);
  if (!data) return logFailure(app, "Failed to send message", data.error());
  auto msg = chat::recordResult<Message>(*data);
  // A decode failure returns without logFailure, so only the sending line is logged.
  if (!msg) return msg;
  app.log("API", "Message sent (id=" + msg->id + ")");
  return msg;
}

// Same flow as GetMessages, but against the parent message's thread path, which has no trailing
// slash.
Result<GetMessagesResponse> GetThreadMessages(App& app, std::string accessToken, std::string messageID, int64_t limit,
                                              int64_t offset) {
  app.log("API", fmt::format("Fetching thread for message {} (limit={}, offset={})", messageID, limit, offset));
  auto data =
      api::get(app, fmt::format("/messages/{}/thread?limit={}&offset={}", text::pathSegment(messageID), limit, offset),
               accessToken);
  if (!data) return logFailure(app, "Failed to fetch thread", data.error());
  auto page = chat::recordResult<GetMessagesResponse>(*data);
  if (!page) return logFailure(app, "Failed to parse thread messages", page.error());
  app.log("API", fmt::format("Got {} thread reply(ies)", chat::countOf(page->messages)));
  return page;
}

// Posts to the same endpoint as SendMessage. parent_id is always sent, as "" when parentID is
// empty, and no metadata is merged.
Result<Message> SendThreadReply(App& app, std::string accessToken, std::string channelID, std::string content,
                                std::string parentID) {
  app.log("API", "Sending thread reply to channel " + channelID + " (parent=" + parentID + ")");
  json::Value body = {{"content", content}, {"parent_id", parentID}};
  auto data = api::post(app, "/channels/" + text::pathSegment(channelID) + "/messages/", chat::body(body), accessToken);
  if (!data) return logFailure(app, "Failed to send thread reply", data.error());
  auto msg = chat::recordResult<Message>(*data);
  if (!msg) return msg;
  app.log("API", "Thread reply sent (id=" + msg->id + ")");
  return msg;
}

// All three members are always sent, so a plain edit still carries encrypted false and key_version
// 0.
Result<Message> EditMessage(App& app, std::string accessToken, std::string messageID, std::string content,
                            bool encrypted, int64_t keyVersion) {
  app.log("API", "Editing message " + messageID);
  json::Value body = {{"content", content}, {"encrypted", encrypted}, {"key_version", keyVersion}};
  auto data = api::put(app, "/messages/" + text::pathSegment(messageID) + "/", chat::body(body), accessToken);
  if (!data) return logFailure(app, "Failed to edit message", data.error());
  auto msg = chat::recordResult<Message>(*data);
  if (!msg) return msg;
  app.log("API", "Message edited (id=" + msg->id + ")");
  return msg;
}

// The reply body is never decoded, so an empty 204 succeeds and the UI receives null.
Result<void> DeleteMessage(App& app, std::string accessToken, std::string messageID) {
  app.log("API", "Deleting message " + messageID);
  auto data = api::del(app, "/messages/" + text::pathSegment(messageID) + "/", accessToken);
  if (!data) return logFailure(app, "Failed to delete message", data.error());
  app.log("API", "Message deleted (id=" + messageID + ")");
  return {};
}

// rawResult hands back the reply's data as received, keeping members no record declares and even
// its spacing. A reply that is not JSON fails there, and the return below skips the logged failure
// line.
Result<json::Raw> AddReaction(App& app, std::string accessToken, std::string messageID, std::string emoji) {
  app.log("API", "Adding reaction " + emoji + " to message " + messageID);
  json::Value body = {{"emoji", emoji}};
  auto data = api::post(app, "/messages/" + text::pathSegment(messageID) + "/reactions", chat::body(body), accessToken);
  if (!data) return logFailure(app, "Failed to add reaction", data.error());
  auto raw = chat::rawResult(*data);
  if (!raw) return raw;
  app.log("API", "Reaction added to message " + messageID);
  return raw;
}

Result<void> RemoveReaction(App& app, std::string accessToken, std::string messageID, std::string emoji) {
  app.log("API", "Removing reaction " + emoji + " from message " + messageID);
  // The emoji is escaped as a path segment, so a non-ASCII emoji travels percent-encoded as its
  // UTF-8 bytes.
  auto data = api::del(
      app, "/messages/" + text::pathSegment(messageID) + "/reactions/" + text::pathSegment(emoji) + "/", accessToken);
  if (!data) return logFailure(app, "Failed to remove reaction", data.error());
  app.log("API", "Reaction removed from message " + messageID);
  return {};
}

// Each name is what the UI calls. The registry decodes the UI's JSON argument array into the
// parameters after App&, counting from 1. So "50" in the third position of GetMessages is refused
// as argument 3 before any request is made.
void registerMessageBindings(Bindings& b) {
  b.add("GetMessages", &GetMessages);
  b.add("SendMessage", &SendMessage);
  b.add("GetThreadMessages", &GetThreadMessages);
  b.add("SendThreadReply", &SendThreadReply);
  b.add("EditMessage", &EditMessage);
  b.add("DeleteMessage", &DeleteMessage);
  b.add("AddReaction", &AddReaction);
  b.add("RemoveReaction", &RemoveReaction);
}

}  // namespace zv
