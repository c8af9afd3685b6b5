#pragma once
// The GTK shell's pure decisions about documents: which ones are the UI's own (and so may use the
// bridge, receive host data and be granted devices), where a main-frame navigation may go, and
// which replies carry outside content. No GTK here: tested without a display.
#include <string_view>

namespace zv::gtkbridge {

// True for a path of the page scheme whose reply is outside content: the page fetch (/web-proxy),
// forwarded API replies (/api/) and model files (/models/). The path is taken as it stands in a
// URI and also in every decoded spelling (percent escapes, dot segments, doubled or back slashes),
// so that no spelling the web front would route there slips past.
bool isOutsideContentPath(std::string_view path);

// A top-frame document of the UI tree itself: under zavik://app/ and not outside content.
bool isAppDocument(std::string_view uri);

enum class Navigation {
  Allow,        // an app document
  OpenOutside,  // http, https or mailto: handed to the user's browser, the page stays
  Refuse,       // anything else, including our own outside-content paths
};
// What becomes of a main-frame navigation to uri.
Navigation mainFrameNavigation(std::string_view uri);

enum class Permission { UserMedia, DeviceInfo, Clipboard, Notification, Other };
// Devices and the clipboard for app documents only; notifications go through the host, never the page.
bool grantPermission(Permission kind, std::string_view documentUri);

}  // namespace zv::gtkbridge
