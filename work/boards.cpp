// Task boards: 23 bindings, each one authenticated request through the request layer.
#include "work/boards.h"

#include <fmt/format.h>

#include "api/request.h"
#include "chat/common.h"
#include "chat/results.h"
#include "core/json_reencode.h"
#include "core/text.h"
#include "host/bindings.h"

namespace zv {

namespace {

// Far beyond any board body; keeps the rewriting from exhausting the stack.
constexpr int kMaxDepth = 256;

// Each caller-supplied ID goes through text::pathSegment before being joined, and the builders
// nest: task(w, b, t) yields /workspaces/{w}/boards/{b}/tasks/{t}, with each ID as pathSegment
// renders it.
std::string boards(std::string_view workspaceID) { return "/workspaces/" + text::pathSegment(workspaceID) + "/boards"; }
std::string board(std::string_view workspaceID, std::string_view boardID) {
  return boards(workspaceID) + "/" + text::pathSegment(boardID);
}
std::string task(std::string_view workspaceID, std::string_view boardID, std::string_view taskID) {
  return board(workspaceID, boardID) + "/tasks/" + text::pathSegment(taskID);
}

// Common tail for calls that return the reply. A request error is passed on unchanged and without
// logging. A reply's bytes go through chat::rawResult to become the json::Raw handed back. body is
// std::nullopt for calls that send nothing.
Result<json::Raw> send(App& app, std::string_view method, const std::string& path, const api::Body& body,
                       std::string_view token) {
  auto data = api::request(app, method, path, body, token);
  if (!data) return std::unexpected(data.error());
  return chat::rawResult(*data);
}

// The caller's JSON is rewritten by boardBody first; if that fails, its error is returned and no
// request is made.
Result<json::Raw> sendBody(App& app, std::string_view method, const std::string& path, const json::Raw& arg,
                           std::string_view token) {
  auto body = boardBody(arg);
  if (!body) return std::unexpected(body.error());
  return send(app, method, path, *body, token);
}

// Used for DELETE calls. Nothing is sent and the reply's content is dropped, so only success or
// the request error reaches the caller.
Result<void> sendNone(App& app, std::string_view method, const std::string& path, std::string_view token) {
  auto data = api::request(app, method, path, std::nullopt, token);
  if (!data) return std::unexpected(data.error());
  return {};
}

}  // namespace

// Turns caller-supplied JSON into a request body, and an empty argument gives an empty Body rather
// than an error. The text is first parsed in full, so malformed input fails with the parser's
// error before anything is written. It is then read again and rewritten through json::reencode,
// which keeps integers as integers and refuses nesting deeper than kMaxDepth. r.end() is checked
// last, so a failure from the reader's end check is returned too. Requests carry the rewritten
// bytes, never the caller's originals.
Result<api::Body> boardBody(const json::Raw& arg) {
  if (arg.empty()) return api::Body{};
  if (auto parsed = json::parse(arg.bytes); !parsed) return std::unexpected(parsed.error());
  json::Reader r(arg.bytes);
  json::Writer w;
  if (auto res = json::reencode(r, w, json::Numbers::KeepIntegers, kMaxDepth); !res)
    return std::unexpected(res.error());
  if (auto end = r.end(); !end) return std::unexpected(end.error());
  return api::Body{std::move(w.out)};
}

// Calls api::request directly rather than send, so that a failure can be logged through
// chat::logFailure and the reply size logged on success. The other bindings return errors without
// logging them. The returned value is built the same way as in send.
Result<json::Raw> GetBoards(App& app, std::string accessToken, std::string workspaceID) {
  app.log("API", "Fetching boards for workspace " + workspaceID);
  auto data = api::request(app, "GET", boards(workspaceID), std::nullopt, accessToken);
  if (!data) return chat::logFailure(app, "Failed to fetch boards", data.error());
  app.log("API", fmt::format("Got boards response ({} bytes)", data->size()));
  return chat::rawResult(*data);
}

// Logs the request, then behaves like the other plain reads through send.
Result<json::Raw> GetBoardDetail(App& app, std::string accessToken, std::string workspaceID, std::string boardID) {
  app.log("API", "Fetching board detail " + boardID);
  return send(app, "GET", board(workspaceID, boardID), std::nullopt, accessToken);
}

Result<json::Raw> GetBoardMembers(App& app, std::string accessToken, std::string workspaceID, std::string boardID) {
  return send(app, "GET", board(workspaceID, boardID) + "/members", std::nullopt, accessToken);
}

// Works like sendBody on the boards path, except that the body is checked before the log line is
// written. A malformed body therefore fails without a log entry, and the log shows only requests
// actually sent.
Result<json::Raw> CreateBoard(App& app, std::string accessToken, std::string workspaceID, json::Raw body) {
  auto path = boards(workspaceID);
  auto payload = boardBody(body);
  if (!payload) return std::unexpected(payload.error());
  app.log("API", "Creating board in workspace " + workspaceID);
  return send(app, "POST", path, *payload, accessToken);
}

Result<json::Raw> UpdateBoard(App& app, std::string accessToken, std::string workspaceID, std::string boardID,
                              json::Raw body) {
  return sendBody(app, "PUT", board(workspaceID, boardID), body, accessToken);
}

// Returns no data; success only means the request layer reported no error.
Result<void> DeleteBoard(App& app, std::string accessToken, std::string workspaceID, std::string boardID) {
  return sendNone(app, "DELETE", board(workspaceID, boardID), accessToken);
}

Result<json::Raw> CreateBoardColumn(App& app, std::string accessToken, std::string workspaceID, std::string boardID,
                                    json::Raw body) {
  return sendBody(app, "POST", board(workspaceID, boardID) + "/columns", body, accessToken);
}

Result<json::Raw> UpdateBoardColumn(App& app, std::string accessToken, std::string workspaceID, std::string boardID,
                                    std::string columnID, json::Raw body) {
  return sendBody(app, "PUT", board(workspaceID, boardID) + "/columns/" + text::pathSegment(columnID), body,
                  accessToken);
}

Result<void> DeleteBoardColumn(App& app, std::string accessToken, std::string workspaceID, std::string boardID,
                               std::string columnID) {
  return sendNone(app, "DELETE", board(workspaceID, boardID) + "/columns/" + text::pathSegment(columnID), accessToken);
}

// The whole ordering is carried in the caller's body; the path names no column.
Result<json::Raw> ReorderBoardColumns(App& app, std::string accessToken, std::string workspaceID, std::string boardID,
                                      json::Raw body) {
  return sendBody(app, "PUT", board(workspaceID, boardID) + "/columns/reorder", body, accessToken);
}

Result<json::Raw> CreateBoardTask(App& app, std::string accessToken, std::string workspaceID, std::string boardID,
                                  json::Raw body) {
  return sendBody(app, "POST", board(workspaceID, boardID) + "/tasks", body, accessToken);
}

Result<json::Raw> UpdateBoardTask(App& app, std::string accessToken, std::string workspaceID, std::string boardID,
                                  std::string taskID, json::Raw body) {
  return sendBody(app, "PUT", task(workspaceID, boardID, taskID), body, accessToken);
}

Result<void> DeleteBoardTask(App& app, std::string accessToken, std::string workspaceID, std::string boardID,
                             std::string taskID) {
  return sendNone(app, "DELETE", task(workspaceID, boardID, taskID), accessToken);
}

Result<json::Raw> MoveBoardTask(App& app, std::string accessToken, std::string workspaceID, std::string boardID,
                                std::string taskID, json::Raw body) {
  return sendBody(app, "PUT", task(workspaceID, boardID, taskID) + "/move", body, accessToken);
}

Result<json::Raw> AddBoardMember(App& app, std::string accessToken, std::string workspaceID, std::string boardID,
                                 json::Raw body) {
  return sendBody(app, "POST", board(workspaceID, boardID) + "/members", body, accessToken);
}

Result<void> RemoveBoardMember(App& app, std::string accessToken, std::string workspaceID, std::string boardID,
                               std::string userID) {
  return sendNone(app, "DELETE", board(workspaceID, boardID) + "/members/" + text::pathSegment(userID), accessToken);
}

Result<json::Raw> GetArchivedBoardTasks(App& app, std::string accessToken, std::string workspaceID,
                                        std::string boardID) {
  return send(app, "GET", board(workspaceID, boardID) + "/tasks/archived", std::nullopt, accessToken);
}

Result<json::Raw> ArchiveBoardTask(App& app, std::string accessToken, std::string workspaceID, std::string boardID,
                                   std::string taskID, json::Raw body) {
  return sendBody(app, "POST", task(workspaceID, boardID, taskID) + "/archive", body, accessToken);
}

// A POST with no body at all (std::nullopt), not an empty JSON object. The reply is returned as in
// the other reads.
Result<json::Raw> AutoArchiveBoardTasks(App& app, std::string accessToken, std::string workspaceID,
                                        std::string boardID) {
  return send(app, "POST", board(workspaceID, boardID) + "/auto-archive", std::nullopt, accessToken);
}

Result<json::Raw> GetTaskComments(App& app, std::string accessToken, std::string workspaceID, std::string boardID,
                                  std::string taskID) {
  return send(app, "GET", task(workspaceID, boardID, taskID) + "/comments", std::nullopt, accessToken);
}

Result<json::Raw> CreateTaskComment(App& app, std::string accessToken, std::string workspaceID, std::string boardID,
                                    std::string taskID, json::Raw body) {
  return sendBody(app, "POST", task(workspaceID, boardID, taskID) + "/comments", body, accessToken);
}

// Takes a workspace but no board. Unlike the other body-taking calls, it wraps a boardBody failure
// with failWrap and the text "invalid body" instead of returning it unchanged.
Result<json::Raw> AIImproveTask(App& app, std::string accessToken, std::string workspaceID, json::Raw body) {
  auto payload = boardBody(body);
  if (!payload) return failWrap("invalid body", payload.error());
  return send(app, "POST", boards(workspaceID) + "/ai/improve-task", *payload, accessToken);
}

// Builds its own body instead of taking one. The doubled braces are literal in fmt, so
// approved=true sends {"approved":true}. The path lies outside /workspaces and is keyed only by
// the action ID.
Result<json::Raw> ResolveBoardAction(App& app, std::string accessToken, std::string actionID, bool approved) {
  auto body = fmt::format(R"({{"approved":{}}})", approved ? "true" : "false");
  return send(app, "POST", "/board/pending-actions/" + text::pathSegment(actionID) + "/resolve", body, accessToken);
}

// Each binding is registered under its function's own name, one entry for every public function in
// this file except boardBody.
void registerBoardBindings(Bindings& b) {
  b.add("GetBoards", &GetBoards);
  b.add("GetBoardDetail", &GetBoardDetail);
  b.add("GetBoardMembers", &GetBoardMembers);
  b.add("CreateBoard", &CreateBoard);
  b.add("UpdateBoard", &UpdateBoard);
  b.add("DeleteBoard", &DeleteBoard);
  b.add("CreateBoardColumn", &CreateBoardColumn);
  b.add("UpdateBoardColumn", &UpdateBoardColumn);
  b.add("DeleteBoardColumn", &DeleteBoardColumn);
  b.add("ReorderBoardColumns", &ReorderBoardColumns);
  b.add("CreateBoardTask", &CreateBoardTask);
  b.add("UpdateBoardTask", &UpdateBoardTask);
  b.add("DeleteBoardTask", &DeleteBoardTask);
  b.add("MoveBoardTask", &MoveBoardTask);
  b.add("AddBoardMember", &AddBoardMember);
  b.add("RemoveBoardMember", &RemoveBoardMember);
  b.add("GetArchivedBoardTasks", &GetArchivedBoardTasks);
  b.add("ArchiveBoardTask", &ArchiveBoardTask);
  b.add("AutoArchiveBoardTasks", &AutoArchiveBoardTasks);
  b.add("GetTaskComments", &GetTaskComments);
  b.add("CreateTaskComment", &CreateTaskComment);
  b.add("AIImproveTask", &AIImproveTask);
  b.add("ResolveBoardAction", &ResolveBoardAction);
}

}  // namespace zv
