#pragma once
// POST /__zavik/call: {"name": "...", "args": [...]} in, {"result": ...} or {"error": "..."} out.
// The body is read once, into the name and the raw span of the arguments; binding names go to the
// registry, window, clipboard and dialog operations to the shared window-operation table.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "shell/web_handler.h"
#include "shell/window_ops.h"

namespace zv {
class App;
class Bindings;
}  // namespace zv

namespace zv::browser {

// Files cross the call as base64 text in the body. The largest the UI sends through a call:
inline constexpr uint64_t kLargestUpload = uint64_t(64) << 20;
// Its base64 text plus room for the rest of the call.
inline constexpr uint64_t kMaxCallBody = (kLargestUpload + 2) / 3 * 4 + (uint64_t(1) << 20);

struct Call {
  std::string name;
  std::string_view args;  // raw JSON, a span of the body; empty when the member is absent
};

// One pass over the body. The error is the text of a 400 answer.
Result<Call> decodeCall(std::string_view body);

struct CallReply {
  int status = 200;
  std::string body;
};
using CallRunner = std::function<Result<std::string>(const std::string& name, std::string_view args)>;

// 400 with {"error"} for a body that is no call; else 200 with the result or the call's error.
CallReply answerCall(std::string_view body, const CallRunner& run);

// The runner of the shell: "main.App." names to the bindings, window operations to their table.
Result<std::string> dispatchCall(App& app, const Bindings& bindings, const WindowOpContext& ctx,
                                 const std::string& name, std::string_view args);

// The whole request body; fails when the client went away before its end.
Result<std::string> readWholeBody(WebRequest& req);

}  // namespace zv::browser
