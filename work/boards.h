#pragma once
// Task boards: columns, tasks, comments, archive, the AI rewrite and agents' pending actions.
// Every binding is one authenticated request; the platform keeps the board, the UI its own copy.
#include <string>

#include "api/request.h"
#include "core/error.h"
#include "core/json.h"
#include "host/app.h"

namespace zv {

class Bindings;

// The request body for a raw JSON argument: none for null, else the value again as compact JSON with
// object keys ascending. Integers keep their exact digits at any size (a double would round them);
// other numbers are written as the generic value writes them.
Result<api::Body> boardBody(const json::Raw& arg);

Result<json::Raw> GetBoards(App& app, std::string accessToken, std::string workspaceID);
Result<json::Raw> GetBoardDetail(App& app, std::string accessToken, std::string workspaceID, std::string boardID);
Result<json::Raw> GetBoardMembers(App& app, std::string accessToken, std::string workspaceID, std::string boardID);
Result<json::Raw> CreateBoard(App& app, std::string accessToken, std::string workspaceID, json::Raw body);
Result<json::Raw> UpdateBoard(App& app, std::string accessToken, std::string workspaceID, std::string boardID,
                              json::Raw body);
Result<void> DeleteBoard(App& app, std::string accessToken, std::string workspaceID, std::string boardID);
Result<json::Raw> CreateBoardColumn(App& app, std::string accessToken, std::string workspaceID, std::string boardID,
                                    json::Raw body);
Result<json::Raw> UpdateBoardColumn(App& app, std::string accessToken, std::string workspaceID, std::string boardID,
                                    std::string columnID, json::Raw body);
Result<void> DeleteBoardColumn(App& app, std::string accessToken, std::string workspaceID, std::string boardID,
                               std::string columnID);
Result<json::Raw> ReorderBoardColumns(App& app, std::string accessToken, std::string workspaceID, std::string boardID,
                                      json::Raw body);
Result<json::Raw> CreateBoardTask(App& app, std::string accessToken, std::string workspaceID, std::string boardID,
                                  json::Raw body);
Result<json::Raw> UpdateBoardTask(App& app, std::string accessToken, std::string workspaceID, std::string boardID,
                                  std::string taskID, json::Raw body);
Result<void> DeleteBoardTask(App& app, std::string accessToken, std::string workspaceID, std::string boardID,
                             std::string taskID);
Result<json::Raw> MoveBoardTask(App& app, std::string accessToken, std::string workspaceID, std::string boardID,
                                std::string taskID, json::Raw body);
Result<json::Raw> AddBoardMember(App& app, std::string accessToken, std::string workspaceID, std::string boardID,
                                 json::Raw body);
Result<void> RemoveBoardMember(App& app, std::string accessToken, std::string workspaceID, std::string boardID,
                               std::string userID);
Result<json::Raw> GetArchivedBoardTasks(App& app, std::string accessToken, std::string workspaceID,
                                        std::string boardID);
Result<json::Raw> ArchiveBoardTask(App& app, std::string accessToken, std::string workspaceID, std::string boardID,
                                   std::string taskID, json::Raw body);
Result<json::Raw> AutoArchiveBoardTasks(App& app, std::string accessToken, std::string workspaceID,
                                        std::string boardID);
Result<json::Raw> GetTaskComments(App& app, std::string accessToken, std::string workspaceID, std::string boardID,
                                  std::string taskID);
Result<json::Raw> CreateTaskComment(App& app, std::string accessToken, std::string workspaceID, std::string boardID,
                                    std::string taskID, json::Raw body);
Result<json::Raw> AIImproveTask(App& app, std::string accessToken, std::string workspaceID, json::Raw body);
Result<json::Raw> ResolveBoardAction(App& app, std::string accessToken, std::string actionID, bool approved);

void registerBoardBindings(Bindings& b);

}  // namespace zv
