#pragma once
// Where the main window was, per monitor, and where it goes back to on the monitors there are now.
// Plain data and arithmetic, so that it can be tested without a display.
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zv::gtkshell {

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

struct Placement {
  Rect rect;  // the normal (not maximised) frame, in screen coordinates
  bool maximised = false;
  bool operator==(const Placement&) const = default;
};

struct MonitorInfo {
  std::string key;  // model and geometry: the same monitor gives the same key on the next start
  Rect workarea;
  bool primary = false;
};

struct WindowState {
  std::string last;  // key of the monitor the window was on when it last moved
  std::map<std::string, Placement> byMonitor;
};

std::string encodeWindowState(const WindowState& s);
// Anything malformed (wrong types, absurd sizes, not JSON) is dropped: at worst the window starts
// at its default place.
WindowState decodeWindowState(std::string_view text);

// The placement to restore on the monitors present now: the one remembered for the monitor last
// used when that monitor is still there, else the remembered size centred on the primary monitor.
// The result always lies inside the chosen monitor's work area and is at least minW x minH where
// the area allows. None when nothing is remembered or there is no monitor.
std::optional<Placement> restorePlacement(const WindowState& s, std::span<const MonitorInfo> monitors, int minW,
                                          int minH);

// The monitor holding the larger part of the rectangle (its centre when it overlaps none).
const MonitorInfo* monitorFor(const Rect& r, std::span<const MonitorInfo> monitors);

}  // namespace zv::gtkshell
