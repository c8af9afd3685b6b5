// Workspaces and their administration: invites, e-mail invitations, member roles, the icon.
#include <fmt/format.h>

#include "api/request.h"
#include "chat/bindings.h"
#include "chat/common.h"
#include "chat/results.h"
#include "chat/upload.h"
#include "core/text.h"
#include "host/bindings.h"

namespace zv {

using chat::logFailure;

// Wraps the platform's workspace endpoints as bindings the host calls by name. Each function logs
// an "API" line and builds its path from ids passed through text::pathSegment. It then sends one
// request with the caller's access token through api::get, post, put or del, and returns a typed
// record, the reply's raw data or nothing. Request failures go through chat::logFailure, which
// adds an ERROR line naming the operation, except in DeleteWorkspaceIcon, which returns the error
// without that line. registerWorkspaceBindings publishes every function under its own name.
Result<std::optional<std::vector<Workspace>>> GetWorkspaces(App& app, std::string accessToken) {
  app.log("API", "Fetching workspaces");
  auto data = api::get(app, "/workspaces/", accessToken);
  if (!data) return logFailure(app, "Failed to fetch workspaces", data.error());
  // unwrapList reads the "workspaces" member of the reply object. A reply without that member
  // gives an empty optional, which the binding returns as null and which countOf below logs as 0.
  // A reply that is a bare array fails with "cannot decode array into object".
  auto list = chat::unwrapList<Workspace>(*data, "workspaces");
  if (!list) {
    // Only the first 200 characters of the body go into this line, so a long reply is cut rather
    // than logged whole.
    app.log("ERROR", "Failed to parse workspaces: " + list.error().text() + " (body: " + chat::head(*data, 200) + ")");
    return std::unexpected(list.error());
  }
  app.log("API", fmt::format("Got {} workspace(s)", chat::countOf(*list)));
  return list;
}

Result<Workspace> CreateWorkspace(App& app, std::string accessToken, std::string name, std::string description) {
  app.log("API", "Creating workspace '" + name + "'");
  json::Value body = {{"name", name}, {"description", description}};
  auto data = api::post(app, "/workspaces/", chat::body(body), accessToken);
  if (!data) return logFailure(app, "Failed to create workspace", data.error());
  // recordResult decodes the reply into a Workspace, and members the reply lacks come back as
  // empty strings. On a decode error that error is returned with no "Created" line.
  auto ws = chat::recordResult<Workspace>(*data);
  if (!ws) return ws;
  app.log("API", "Created workspace: " + ws->name + " (id=" + ws->id + ")");
  return ws;
}

Result<json::Raw> JoinWorkspaceByInvite(App& app, std::string accessToken, std::string code) {
  // Only text::codePrefix of the code is logged, its first eight characters: a 40-character code
  // logs as "ABCDEFGH", while the path below carries the whole code.
  app.log("API", "Joining workspace with invite code: " + text::codePrefix(code));
  // The accept call posts an empty JSON object. The reply's data is returned as raw text, so its
  // spacing is kept as the platform sent it.
  auto data = api::post(app, "/invites/" + text::pathSegment(code) + "/accept", std::string("{}"), accessToken);
  if (!data) return logFailure(app, "Failed to join workspace", data.error());
  return chat::rawResult(*data);
}

Result<json::Raw> UploadWorkspaceIcon(App& app, std::string accessToken, std::string workspaceID) {
  // The file comes from a dialog limited to image files and is refused above upload::kFiveMB with
  // the message given here.
  upload::DialogSource source{.title = "Select Workspace Icon",
                              .filters = {upload::imagesFilter()},
                              .sizeLimit = upload::kFiveMB,
                              .sizeMessage = "file size exceeds 5 MB limit"};
  // The upload is a PUT to the workspace's icon path, and the third string is the failure text for
  // that upload.
  auto target = upload::Target::standard("PUT", "/workspaces/" + text::pathSegment(workspaceID) + "/icon",
                                         "Workspace icon upload failed");
  auto body =
      upload::fromDialog(app, accessToken, "Starting workspace icon upload for " + workspaceID, source, "icon", target);
  if (!body) return std::unexpected(body.error());
  // An empty optional from fromDialog is not an error: the binding returns an empty json::Raw
  // instead of reading a reply.
  if (!*body) return json::Raw{};
  // The reply passes through upload::takeOffEnvelope before rawResult reads it.
  return chat::rawResult(upload::takeOffEnvelope(std::move(**body)));
}

Result<json::Raw> DeleteWorkspaceIcon(App& app, std::string accessToken, std::string workspaceID) {
  app.log("API", "Deleting workspace icon for " + workspaceID);
  auto data = api::del(app, "/workspaces/" + text::pathSegment(workspaceID) + "/icon", accessToken);
  // The error goes back without chat::logFailure, so only the opening line is logged. A 500
  // plain-text reply becomes "request failed with status 500".
  if (!data) return std::unexpected(data.error());
  return chat::rawResult(*data);
}

Result<json::Raw> UpdateWorkspace(App& app, std::string accessToken, std::string workspaceID, json::Raw data) {
  // Checks, before anything is logged or sent, that the third binding argument is a JSON object or
  // null. An array is refused as "UpdateWorkspace: argument 3: expected object (...)". The
  // accepted text is sent as given, so null goes out as the body null and 1.50 keeps that form.
  auto body = chat::objectArgument("UpdateWorkspace", 3, data);
  if (!body) return std::unexpected(body.error());
  app.log("API", "Updating workspace " + workspaceID);
  auto reply = api::put(app, "/workspaces/" + text::pathSegment(workspaceID) + "/", *body, accessToken);
  if (!reply) return logFailure(app, "Failed to update workspace", reply.error());
  return chat::rawResult(*reply);
}

Result<void> LeaveWorkspace(App& app, std::string accessToken, std::string workspaceID) {
  app.log("API", "Leaving workspace " + workspaceID);
  auto data =
      api::post(app, "/workspaces/" + text::pathSegment(workspaceID) + "/leave", std::string("{}"), accessToken);
  if (!data) return logFailure(app, "Failed to leave workspace", data.error());
  return {};
}

Result<void> DeleteWorkspace(App& app, std::string accessToken, std::string workspaceID) {
  app.log("API", "Deleting workspace " + workspaceID);
  // No body is sent, and an empty 204 reply counts as success.
  auto data = api::del(app, "/workspaces/" + text::pathSegment(workspaceID) + "/", accessToken);
  if (!data) return logFailure(app, "Failed to delete workspace", data.error());
  return {};
}

// Both counts arrive as integer binding arguments. A value such as 3.0 is refused with "argument
// 3: expected integer" before this body runs, so nothing is logged.
Result<json::Raw> CreateWorkspaceInvite(App& app, std::string accessToken, std::string workspaceID, int64_t maxUses,
                                        int64_t expiresInDays) {
  app.log("API", "Creating invite for workspace " + workspaceID);
  // Zeros are sent as they are, not dropped; the body is written with expires_in_days before
  // max_uses.
  json::Value body = {{"max_uses", maxUses}, {"expires_in_days", expiresInDays}};
  auto data =
      api::post(app, "/workspaces/" + text::pathSegment(workspaceID) + "/invite", chat::body(body), accessToken);
  if (!data) return logFailure(app, "Failed to create invite", data.error());
  return chat::rawResult(*data);
}

Result<chat::RawList> GetWorkspaceInvites(App& app, std::string accessToken, std::string workspaceID) {
  app.log("API", "Fetching invites for workspace " + workspaceID);
  auto data = api::get(app, "/workspaces/" + text::pathSegment(workspaceID) + "/invites", accessToken);
  if (!data) return logFailure(app, "Failed to fetch invites", data.error());
  // Unlike GetWorkspaces, a reply that cannot be read this way is returned as an error with no
  // parse line in the log.
  return chat::unwrapList<json::Raw>(*data, "invites");
}

Result<void> RevokeWorkspaceInvite(App& app, std::string accessToken, std::string workspaceID, std::string code) {
  // The invite code is shortened by codePrefix in the log but placed whole in the path.
  app.log("API", "Revoking invite " + text::codePrefix(code) + " for workspace " + workspaceID);
  auto data = api::del(
      app, "/workspaces/" + text::pathSegment(workspaceID) + "/invites/" + text::pathSegment(code) + "/", accessToken);
  if (!data) return logFailure(app, "Failed to revoke invite", data.error());
  return {};
}

Result<json::Raw> InviteByEmail(App& app, std::string accessToken, std::string workspaceID, std::string email,
                                std::string message) {
  app.log("API", "Inviting " + email + " to workspace " + workspaceID + " by email");
  // The message is sent even when empty, as "message":"".
  json::Value body = {{"email", email}, {"message", message}};
  auto data =
      api::post(app, "/workspaces/" + text::pathSegment(workspaceID) + "/invite-email", chat::body(body), accessToken);
  if (!data) return logFailure(app, "Failed to invite by email", data.error());
  return chat::rawResult(*data);
}

Result<chat::RawList> GetEmailInvites(App& app, std::string accessToken, std::string workspaceID) {
  app.log("API", "Fetching email invites for workspace " + workspaceID);
  auto data = api::get(app, "/workspaces/" + text::pathSegment(workspaceID) + "/email-invites", accessToken);
  if (!data) return logFailure(app, "Failed to fetch email invites", data.error());
  // Email invites also sit under the "invites" key. A reply without it, such as {"total":0},
  // yields null rather than an error.
  return chat::unwrapList<json::Raw>(*data, "invites");
}

Result<void> RevokeEmailInvite(App& app, std::string accessToken, std::string workspaceID, std::string inviteID) {
  // The invite id is shortened like an invite code: "inv-0123456789" logs as "inv-0123".
  app.log("API", "Revoking email invite " + text::codePrefix(inviteID) + " for workspace " + workspaceID);
  auto data = api::del(
      app, "/workspaces/" + text::pathSegment(workspaceID) + "/email-invites/" + text::pathSegment(inviteID) + "/",
      accessToken);
  if (!data) return logFailure(app, "Failed to revoke email invite", data.error());
  return {};
}

Result<json::Raw> UpdateMemberRole(App& app, std::string accessToken, std::string workspaceID, std::string userID,
                                   std::string role) {
  app.log("API", "Updating member " + userID + " role to " + role + " in workspace " + workspaceID);
  // Only the role travels in the body; the member is named by the user id in the path.
  json::Value body = {{"role", role}};
  auto data =
      api::put(app, "/workspaces/" + text::pathSegment(workspaceID) + "/members/" + text::pathSegment(userID) + "/",
               chat::body(body), accessToken);
  if (!data) return logFailure(app, "Failed to update member role", data.error());
  return chat::rawResult(*data);
}

Result<void> RemoveWorkspaceMember(App& app, std::string accessToken, std::string workspaceID, std::string userID) {
  app.log("API", "Removing member " + userID + " from workspace " + workspaceID);
  auto data =
      api::del(app, "/workspaces/" + text::pathSegment(workspaceID) + "/members/" + text::pathSegment(userID) + "/",
               accessToken);
  if (!data) return logFailure(app, "Failed to remove member", data.error());
  return {};
}

// Each binding name is the same as its function's name. Callers reach a function only through this
// string, so renaming an entry changes what they must call.
void registerWorkspaceBindings(Bindings& b) {
  b.add("GetWorkspaces", &GetWorkspaces);
  b.add("CreateWorkspace", &CreateWorkspace);
  b.add("JoinWorkspaceByInvite", &JoinWorkspaceByInvite);
  b.add("UploadWorkspaceIcon", &UploadWorkspaceIcon);
  b.add("DeleteWorkspaceIcon", &DeleteWorkspaceIcon);
  b.add("UpdateWorkspace", &UpdateWorkspace);
  b.add("LeaveWorkspace", &LeaveWorkspace);
  b.add("DeleteWorkspace", &DeleteWorkspace);
  b.add("CreateWorkspaceInvite", &CreateWorkspaceInvite);
  b.add("GetWorkspaceInvites", &GetWorkspaceInvites);
  b.add("RevokeWorkspaceInvite", &RevokeWorkspaceInvite);
  b.add("InviteByEmail", &InviteByEmail);
  b.add("GetEmailInvites", &GetEmailInvites);
  b.add("RevokeEmailInvite", &RevokeEmailInvite);
  b.add("UpdateMemberRole", &UpdateMemberRole);
  b.add("RemoveWorkspaceMember", &RemoveWorkspaceMember);
}

}  // namespace zv
