#pragma once
// The page side of the GTK shell's bridge and the pure rules around it: what a page may post,
// how results and events travel back as data, which pages count as our own.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace zv::gtkbridge {

// Pages live under zavik://app/; the scheme is registered secure and CORS-enabled.
inline constexpr std::string_view kScheme = "zavik";
inline constexpr std::string_view kOrigin = "zavik://app";
// Name of the script message channel the runtime posts to.
inline constexpr const char* kHandlerName = "zavik";

// True for zavik://app/ and everything below it; false for every other scheme, host or spelling.
bool isOwnPage(std::string_view uri);
// "zavik://app" followed by the page path ("/" when empty).
std::string pageUri(std::string_view path);

// A fresh random token (hex) that only the top frame's runtime knows.
std::string newToken();

// The user script that defines window.__zavik: call(name, args) -> Promise and onEvent(fn).
// Calls carry the token; results and events come back through a delivery function whose name
// also carries it.
std::string runtimeScript(std::string_view token);
// Body of the function that hands one delivery batch (parameter `batch`, a JSON text) to the page.
std::string deliveryBody(std::string_view token);

struct Call {
  int64_t id = 0;
  std::string name;
  std::string args;  // JSON array text, exactly as posted
};
// Decodes {"token","id","name","args"} in one pass (args kept as posted; absent or null is "[]");
// fails when the text is malformed, the id is not positive, the name is missing or the token differs.
Result<Call> parseCall(std::string_view message, std::string_view token);

// Items of one delivery batch, a JSON array: results to one page, events to every page.
class Batch {
 public:
  void result(int64_t id, std::string_view resultJson);
  void error(int64_t id, std::string_view message);
  void event(std::string_view name, std::string_view payloadJson);
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  // The JSON text of the batch; empties it.
  std::string take();

 private:
  void open();
  std::string text_;
  size_t count_ = 0;
};

// Local paths of the file: URIs in a text/uri-list, in order; other URIs and comments are skipped.
std::vector<std::string> filePathsFromUriList(std::string_view uriList);

// "CmdOrCtrl+Shift+l" -> "<Primary><Shift>l", "CmdOrCtrl+," -> "<Primary>comma"; empty on failure.
std::string gtkAccelerator(std::string_view accelerator);

}  // namespace zv::gtkbridge
