#pragma once
// The operations a page may call on its own window, the clipboard and the dialog queue
// ("window.Show", "clipboard.SetText", "dialog.Queue", …). One table for every shell: a shell only
// transports the call and supplies the context.
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "core/registry.h"
#include "shell/window_shell.h"

namespace zv {

struct WindowOpContext {
  WindowShell& shell;
  std::shared_ptr<Window> window;  // the calling page's window; null when it has gone
};

using WindowOps = Registry<const WindowOpContext>;

// The table itself (built once).
const WindowOps& windowOps();

// True for names under "window.", "clipboard." and "dialog." (known or not: the table answers
// unknown ones with an error).
bool isWindowOp(std::string_view name);

// Runs one operation with its JSON argument array ("" or "null" mean none) and answers the JSON text
// of its result. Arguments are decoded strictly (types, ranges, no null for a value); errors are texts.
Result<std::string> callWindowOp(const WindowOpContext& ctx, std::string_view name, std::string_view argsJson);

// The table's entries in the registry's description format (a JSON array of {name, params, result,
// returns}).
std::string describeWindowOps();
void describeWindowOps(json::Writer& w, json::RecordCatalogue& records);

}  // namespace zv
