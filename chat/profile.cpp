// The signed-in user's profile, status and avatar.
#include "api/request.h"
#include "chat/bindings.h"
#include "chat/common.h"
#include "chat/results.h"
#include "chat/upload.h"
#include "host/bindings.h"

namespace zv {

// Unlike the message bindings, the profile calls log no failure line of their own. A request error
// comes back as is, and GetCurrentUser logs nothing on success.
Result<User> GetCurrentUser(App& app, std::string accessToken) {
  auto data = api::get(app, "/users/me", accessToken);
  if (!data) return std::unexpected(data.error());
  return chat::recordResult<User>(*data);
}

Result<User> UpdateProfile(App& app, std::string accessToken, json::Raw updates) {
  // Only a JSON object or null passes objectArgument, and it is then sent unchanged (null as the
  // body "null"). Text fails as argument 2, counted as in the UI's argument array, before any
  // request is made.
  auto body = chat::objectArgument("UpdateProfile", 2, updates);
  if (!body) return std::unexpected(body.error());
  auto data = api::put(app, "/users/me", *body, accessToken);
  if (!data) return std::unexpected(data.error());
  return chat::recordResult<User>(*data);
}

Result<User> UpdateStatus(App& app, std::string accessToken, std::string status) {
  json::Value body = {{"status", status}};
  auto data = api::put(app, "/users/me/status", chat::body(body), accessToken);
  if (!data) return std::unexpected(data.error());
  return chat::recordResult<User>(*data);
}

// fromDialog drives the file dialog and the upload with these limits. Its error is returned as is,
// and an empty body ends the call with an empty optional rather than an error.
Result<std::optional<User>> UploadAvatar(App& app, std::string accessToken) {
  upload::DialogSource source{.title = "Select Profile Picture",
                              .filters = {upload::imagesFilter()},
                              .sizeLimit = upload::kFiveMB,
                              .sizeMessage = "file size exceeds 5 MB limit"};
  auto target = upload::Target::standard("PUT", "/users/me/avatar", "Avatar upload failed");
  auto body = upload::fromDialog(app, accessToken, "Starting avatar upload", source, "avatar", target);
  if (!body) return std::unexpected(body.error());
  if (!*body) return std::optional<User>{};
  // The upload body goes through takeOffEnvelope before decoding, a step the api:: replies
  // elsewhere here are not given.
  auto user = chat::recordResult<User>(upload::takeOffEnvelope(std::move(**body)));
  if (!user) return std::unexpected(user.error());
  app.log("API", "Avatar uploaded: " + user->avatarUrl);
  return std::optional<User>(std::move(*user));
}

Result<User> DeleteAvatar(App& app, std::string accessToken) {
  app.log("API", "Deleting avatar");
  auto data = api::del(app, "/users/me/avatar", accessToken);
  if (!data) return std::unexpected(data.error());
  return chat::recordResult<User>(*data);
}

// The one /users/me/avatar path serves every avatar action, and the method picks which: PUT
// uploads, DELETE removes, POST with no body sets a random avatar, and PATCH generates one from a
// prompt.
Result<User> RandomAvatar(App& app, std::string accessToken) {
  app.log("API", "Generating random DiceBear avatar");
  auto data = api::post(app, "/users/me/avatar", std::nullopt, accessToken);
  if (!data) return std::unexpected(data.error());
  auto user = chat::recordResult<User>(*data);
  if (!user) return user;
  app.log("API", "Random avatar set: " + user->avatarUrl);
  return user;
}

// Only the prompt line is logged; success and failure add nothing further.
Result<User> GenerateAvatar(App& app, std::string accessToken, std::string workspaceID, std::string prompt) {
  app.log("API", "Generating AI avatar with prompt: " + prompt);
  json::Value body = {{"prompt", prompt}, {"workspace_id", workspaceID}};
  auto data = api::patch(app, "/users/me/avatar", chat::body(body), accessToken);
  if (!data) return std::unexpected(data.error());
  return chat::recordResult<User>(*data);
}

void registerProfileBindings(Bindings& b) {
  b.add("GetCurrentUser", &GetCurrentUser);
  b.add("UpdateProfile", &UpdateProfile);
  b.add("UpdateStatus", &UpdateStatus);
  b.add("UploadAvatar", &UploadAvatar);
  b.add("DeleteAvatar", &DeleteAvatar);
  b.add("RandomAvatar", &RandomAvatar);
  b.add("GenerateAvatar", &GenerateAvatar);
}

}  // namespace zv
