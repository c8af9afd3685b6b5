#include "shell/gtk/policy.h"

#include <string>
#include <vector>

#include "core/text.h"
#include "shell/gtk/bridge.h"

namespace zv::gtkbridge {

namespace {

// The first segment of the path after dot segments are resolved and empty segments dropped.
std::string firstSegment(std::string_view path) {
  std::vector<std::string_view> segs;
  size_t i = 0;
  while (i <= path.size()) {
    size_t end = path.find_first_of("/\\", i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view s = path.substr(i, end - i);
    if (s == "..") {
      if (!segs.empty()) segs.pop_back();
    } else if (!s.empty() && s != ".") {
      segs.push_back(s);
    }
    i = end + 1;
  }
  return segs.empty() ? std::string() : text::toLower(segs.front());
}

bool outsideSegment(std::string_view seg) { return seg == "api" || seg == "models" || seg.starts_with("web-proxy"); }

std::string_view pathOf(std::string_view uri) {
  constexpr std::string_view origin = "zavik://app";
  std::string_view p = uri.substr(origin.size());
  return p.substr(0, p.find_first_of("?#"));
}

}  // namespace

bool isOutsideContentPath(std::string_view path) {
  // Every decoding the path can go through (WebKit, the scheme handler, the web front) is tried;
  // the UI's own paths carry no escapes, so a repeated decode costs them nothing.
  std::string p(path);
  for (int round = 0; round < 4; ++round) {
    if (outsideSegment(firstSegment(p))) return true;
    std::string next = text::percentDecode(p);
    if (next == p) break;
    p = std::move(next);
  }
  return outsideSegment(firstSegment(p));
}

bool isAppDocument(std::string_view uri) { return isOwnPage(uri) && !isOutsideContentPath(pathOf(uri)); }

Navigation mainFrameNavigation(std::string_view uri) {
  if (isAppDocument(uri)) return Navigation::Allow;
  if (uri.starts_with("http://") || uri.starts_with("https://") || uri.starts_with("mailto:"))
    return Navigation::OpenOutside;
  return Navigation::Refuse;
}

bool grantPermission(Permission kind, std::string_view documentUri) {
  bool device = kind == Permission::UserMedia || kind == Permission::DeviceInfo || kind == Permission::Clipboard;
  return device && isAppDocument(documentUri);
}

}  // namespace zv::gtkbridge
