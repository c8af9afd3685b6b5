#pragma once
// Canvases: shared whiteboards with elements and members. Every binding is one authenticated request;
// the replies go back to the UI as they came.
#include <string>

#include "api/request.h"
#include "core/error.h"
#include "core/json.h"
#include "host/app.h"

namespace zv {

class Bindings;

// A body handed through as the UI wrote it, only without white space: key order, repeated keys and
// number spellings stay, so integers beyond 2^53 keep every digit. Null is sent as null; an empty or
// malformed body fails before anything is sent.
Result<api::Body> canvasBody(const json::Raw& arg);

Result<json::Raw> GetCanvases(App& app, std::string accessToken, std::string workspaceID);
Result<json::Raw> GetCanvasDetail(App& app, std::string accessToken, std::string workspaceID, std::string canvasID);
Result<json::Raw> CreateCanvas(App& app, std::string accessToken, std::string workspaceID, json::Raw body);
Result<json::Raw> UpdateCanvas(App& app, std::string accessToken, std::string workspaceID, std::string canvasID,
                               json::Raw body);
Result<void> DeleteCanvas(App& app, std::string accessToken, std::string workspaceID, std::string canvasID);
Result<json::Raw> CreateCanvasElement(App& app, std::string accessToken, std::string workspaceID, std::string canvasID,
                                      json::Raw body);
Result<json::Raw> UpdateCanvasElement(App& app, std::string accessToken, std::string workspaceID, std::string canvasID,
                                      std::string elementID, json::Raw body);
Result<void> DeleteCanvasElement(App& app, std::string accessToken, std::string workspaceID, std::string canvasID,
                                 std::string elementID);
Result<json::Raw> GetCanvasMembers(App& app, std::string accessToken, std::string workspaceID, std::string canvasID);
// The member body is decoded and written again (keys ascending); null sends no body.
Result<json::Raw> AddCanvasMember(App& app, std::string accessToken, std::string workspaceID, std::string canvasID,
                                  json::Raw body);
Result<void> RemoveCanvasMember(App& app, std::string accessToken, std::string workspaceID, std::string canvasID,
                                std::string userID);

void registerCanvasBindings(Bindings& b);

}  // namespace zv
