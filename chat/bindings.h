/*
 * Declares the chat operations that are exposed as bindings: messages, channels and DMs,
 * workspaces, profile and devices. Each one takes the App and an access token first, with its
 * other arguments as plain values taken by value. Each returns a Result holding a typed record, a
 * json::Raw, a chat::RawList or nothing. The declarations fall into five groups, and each group
 * ends with a register function that takes a Bindings registry. In the dispatch bench, such a
 * registry is called by a qualified name with a JSON argument array, so "[40,2]" fills two int64_t
 * parameters in order.
 */
#pragma once
// The chat bindings: messages, channels and DMs, workspaces, profile and devices.
#include <cstdint>
#include <optional>
#include <string>

#include "chat/records.h"
#include "chat/results.h"
#include "core/error.h"
#include "core/json.h"
#include "host/app.h"

namespace zv {

// The register functions only take it by reference, so a declaration is enough here.
class Bindings;

// ---------------------------------------------------------------- messages, threads, reactions
Result<GetMessagesResponse> GetMessages(App& app, std::string accessToken, std::string channelID, int64_t limit,
                                        int64_t offset);
// metadataJSON arrives as text in a std::string, not as a json::Raw like the JSON arguments of
// CreateDM or UpdateWorkspace.
Result<Message> SendMessage(App& app, std::string accessToken, std::string channelID, std::string content,
                            std::string metadataJSON);
// Uses the same limit and offset paging as GetMessages, but is keyed by the parent messageID
// instead of a channel.
Result<GetMessagesResponse> GetThreadMessages(App& app, std::string accessToken, std::string messageID, int64_t limit,
                                              int64_t offset);
Result<Message> SendThreadReply(App& app, std::string accessToken, std::string channelID, std::string content,
                                std::string parentID);
// encrypted and keyVersion travel with the new content, as they do in SendEncryptedDMMessage.
Result<Message> EditMessage(App& app, std::string accessToken, std::string messageID, std::string content,
                            bool encrypted, int64_t keyVersion);
Result<void> DeleteMessage(App& app, std::string accessToken, std::string messageID);
// Adding a reaction returns a json::Raw, while removing one returns nothing on success.
Result<json::Raw> AddReaction(App& app, std::string accessToken, std::string messageID, std::string emoji);
Result<void> RemoveReaction(App& app, std::string accessToken, std::string messageID, std::string emoji);
void registerMessageBindings(Bindings& b);

// ---------------------------------------------------------------- channels, DMs, unread state
Result<std::optional<std::vector<Channel>>> GetChannels(App& app, std::string accessToken, std::string workspaceID);
Result<Channel> CreateChannel(App& app, std::string accessToken, std::string workspaceID, std::string name,
                              std::string description, std::string channelType);
Result<void> JoinChannel(App& app, std::string accessToken, std::string channelID);
Result<void> LeaveChannel(App& app, std::string accessToken, std::string channelID);
Result<std::optional<std::vector<ChannelMember>>> GetChannelMembers(App& app, std::string accessToken,
                                                                    std::string channelID);
Result<ChannelMember> AddChannelMember(App& app, std::string accessToken, std::string channelID, std::string userID);
Result<void> RemoveChannelMember(App& app, std::string accessToken, std::string channelID, std::string userID);
// GetDMs and the other list calls below return a chat::RawList rather than a vector of typed
// records.
Result<chat::RawList> GetDMs(App& app, std::string accessToken, std::string workspaceID);
// userIDs: a JSON array of texts, or null (sent as null).
Result<json::Raw> CreateDM(App& app, std::string accessToken, std::string workspaceID, json::Raw userIDs);
Result<void> CloseDM(App& app, std::string accessToken, std::string dmID);
Result<chat::RawList> GetWorkspaceMembers(App& app, std::string accessToken, std::string workspaceID);
Result<chat::RawList> GetWorkspaceUnreadSummary(App& app, std::string accessToken);
Result<chat::RawList> GetChannelUnreadSummary(App& app, std::string accessToken, std::string workspaceID);
Result<void> MarkChannelRead(App& app, std::string accessToken, std::string channelID);
void registerChannelBindings(Bindings& b);

// ---------------------------------------------------------------- workspaces and administration
Result<std::optional<std::vector<Workspace>>> GetWorkspaces(App& app, std::string accessToken);
Result<Workspace> CreateWorkspace(App& app, std::string accessToken, std::string name, std::string description);
// Joining by code returns a json::Raw, while creating a workspace returns a typed Workspace.
Result<json::Raw> JoinWorkspaceByInvite(App& app, std::string accessToken, std::string code);
// Null when the user cancels the dialog.
Result<json::Raw> UploadWorkspaceIcon(App& app, std::string accessToken, std::string workspaceID);
Result<json::Raw> DeleteWorkspaceIcon(App& app, std::string accessToken, std::string workspaceID);
// data: a JSON object sent unchanged, or null.
Result<json::Raw> UpdateWorkspace(App& app, std::string accessToken, std::string workspaceID, json::Raw data);
Result<void> LeaveWorkspace(App& app, std::string accessToken, std::string workspaceID);
Result<void> DeleteWorkspace(App& app, std::string accessToken, std::string workspaceID);
// maxUses and expiresInDays are plain int64_t values, and the declaration sets no range on them.
Result<json::Raw> CreateWorkspaceInvite(App& app, std::string accessToken, std::string workspaceID, int64_t maxUses,
                                        int64_t expiresInDays);
Result<chat::RawList> GetWorkspaceInvites(App& app, std::string accessToken, std::string workspaceID);
Result<void> RevokeWorkspaceInvite(App& app, std::string accessToken, std::string workspaceID, std::string code);
// Email invites are listed by GetEmailInvites and revoked by inviteID, while code invites are
// revoked by their code.
Result<json::Raw> InviteByEmail(App& app, std::string accessToken, std::string workspaceID, std::string email,
                                std::string message);
Result<chat::RawList> GetEmailInvites(App& app, std::string accessToken, std::string workspaceID);
Result<void> RevokeEmailInvite(App& app, std::string accessToken, std::string workspaceID, std::string inviteID);
Result<json::Raw> UpdateMemberRole(App& app, std::string accessToken, std::string workspaceID, std::string userID,
                                   std::string role);
Result<void> RemoveWorkspaceMember(App& app, std::string accessToken, std::string workspaceID, std::string userID);
void registerWorkspaceBindings(Bindings& b);

// ---------------------------------------------------------------- profile and avatar
Result<User> GetCurrentUser(App& app, std::string accessToken);
// updates: a JSON object sent unchanged, or null.
Result<User> UpdateProfile(App& app, std::string accessToken, json::Raw updates);
// status is a single text, unlike the JSON object that UpdateProfile takes.
Result<User> UpdateStatus(App& app, std::string accessToken, std::string status);
// None when the user cancels the dialog.
Result<std::optional<User>> UploadAvatar(App& app, std::string accessToken);
// DeleteAvatar, RandomAvatar and GenerateAvatar each return the updated User record, as
// UpdateProfile does.
Result<User> DeleteAvatar(App& app, std::string accessToken);
Result<User> RandomAvatar(App& app, std::string accessToken);
Result<User> GenerateAvatar(App& app, std::string accessToken, std::string workspaceID, std::string prompt);
void registerProfileBindings(Bindings& b);

// ---------------------------------------------------------------- devices and encrypted DMs (relayed)
Result<json::Raw> RegisterDevice(App& app, std::string accessToken, std::string deviceName, std::string deviceType,
                                 std::string publicKey);
Result<chat::RawList> GetMyDevices(App& app, std::string accessToken);
Result<void> RevokeDevice(App& app, std::string accessToken, std::string deviceID);
Result<chat::RawList> GetUserDevices(App& app, std::string accessToken, std::string userID);
// Keyed by both the DM and the device, the same pair that StoreDMSessionKeys takes.
Result<json::Raw> GetDMSessionKey(App& app, std::string accessToken, std::string dmID, std::string deviceID);
// keys: a JSON array of objects with text members, or null (sent as null).
Result<void> StoreDMSessionKeys(App& app, std::string accessToken, std::string dmID, std::string deviceID,
                                json::Raw keys, int64_t keyVersion);
// parentID and metadataJSON are plain std::string values, as they are in SendThreadReply and
// SendMessage.
Result<Message> SendEncryptedDMMessage(App& app, std::string accessToken, std::string dmID, std::string content,
                                       bool encrypted, int64_t keyVersion, std::string parentID,
                                       std::string metadataJSON);
void registerDeviceBindings(Bindings& b);

}  // namespace zv
