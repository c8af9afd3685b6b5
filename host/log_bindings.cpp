// Bindings over the in-memory log buffer.
#include "host/app.h"
#include "host/bindings.h"

namespace zv {

Result<std::vector<LogEntry>> GetLogs(App& app) { return app.logs(); }

std::string logsText(const App& app) {
  std::string out;
  // Each entry becomes one line, "[timestamp] level: message", ending in a newline; an empty
  // buffer gives an empty string.
  for (const auto& e : app.logs()) out += "[" + e.timestamp + "] " + e.level + ": " + e.message + "\n";
  return out;
}

Result<std::string> GetLogsText(App& app) { return logsText(app); }

Result<void> ClearLogs(App& app) {
  app.clearLogs();
  // The notice is logged after clearing, so the clear does not remove it.
  app.log("INFO", "Logs cleared");
  return {};
}

Result<void> LogFromJS(App& app, std::string level, std::string message) {
  // The level is passed as given; the "[JS] " prefix sets these lines apart from the host's own.
  app.log(level, "[JS] " + message);
  return {};
}

void registerLogBindings(Bindings& b) {
  b.add("GetLogs", &GetLogs);
  b.add("GetLogsText", &GetLogsText);
  b.add("ClearLogs", &ClearLogs);
  b.add("LogFromJS", &LogFromJS);
}

}  // namespace zv
