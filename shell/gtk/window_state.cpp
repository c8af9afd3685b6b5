/*
 * Turns per-monitor window placements to and from JSON of the form {"last": key, "monitors": {key:
 * {x, y, width, height, maximised}}}, and computes where the window belongs on the monitors
 * present now. Decoding drops any entry with a missing, non-integer, oversized or non-positive
 * field, and keeps at most kMaxMonitors entries. restorePlacement picks the saved placement for
 * the monitor last used and clamps it into a work area with fitInto. monitorFor picks the monitor
 * with the largest overlap.
 */
#include "shell/gtk/window_state.h"

#include <algorithm>

#include "core/json.h"

namespace zv::gtkshell {

namespace {

// 1 << 20 is 1048576, so a coordinate plus a width stays far below the int limit.
constexpr int kMaxCoord = 1 << 20;  // beyond any real screen; keeps the arithmetic far from overflow
constexpr size_t kMaxMonitors = 32;

// Works in int64_t, and any non-positive extent gives 0. For {1800,0,1000,600} against right
// {1920,0,2560,1410}: w = 2800 - 1920 = 880, h = 600, area 528000.
int64_t overlap(const Rect& a, const Rect& b) {
  int64_t w = int64_t(std::min(a.x + a.width, b.x + b.width)) - std::max(a.x, b.x);
  int64_t h = int64_t(std::min(a.y + a.height, b.y + b.height)) - std::max(a.y, b.y);
  return w > 0 && h > 0 ? w * h : 0;
}

// The size is raised to the minimum first, then capped by the area, so a work area smaller than
// the minimum wins. The origin is then clamped to keep the far edge inside. Example:
// {4000,1200,1400,900} in {1920,0,2560,1410} keeps its size and gets x 3080, y 510.
Rect fitInto(Rect r, const Rect& area, int minW, int minH) {
  r.width = std::clamp(std::max(r.width, minW), 1, std::max(1, area.width));
  r.height = std::clamp(std::max(r.height, minH), 1, std::max(1, area.height));
  r.x = std::clamp(r.x, area.x, area.x + area.width - r.width);
  r.y = std::clamp(r.y, area.y, area.y + area.height - r.height);
  return r;
}

}  // namespace

std::string encodeWindowState(const WindowState& s) {
  json::Value mons = json::Value::object();
  for (auto& [key, p] : s.byMonitor)
    mons[key] = {{"x", p.rect.x},
                 {"y", p.rect.y},
                 {"width", p.rect.width},
                 {"height", p.rect.height},
                 {"maximised", p.maximised}};
  return json::dump(json::Value{{"last", s.last}, {"monitors", mons}});
}

WindowState decodeWindowState(std::string_view text) {
  WindowState s;
  auto v = json::parse(text);
  if (!v || !v->is_object()) return s;
  auto last = v->find("last");
  if (last != v->end() && last->is_string()) s.last = last->get<std::string>();
  auto mons = v->find("monitors");
  if (mons == v->end() || !mons->is_object()) return s;
  for (auto& [key, m] : mons->items()) {
    if (s.byMonitor.size() >= kMaxMonitors) break;
    if (!m.is_object()) continue;
    // Accepts only JSON integers within ±kMaxCoord. A string such as "1" or 99999999999 yields
    // nothing.
    auto num = [&](const char* name) -> std::optional<int> {
      auto it = m.find(name);
      if (it == m.end() || !it->is_number_integer()) return std::nullopt;
      auto n = it->get<int64_t>();
      if (n < -kMaxCoord || n > kMaxCoord) return std::nullopt;
      return int(n);
    };
    auto x = num("x"), y = num("y"), w = num("width"), h = num("height");
    if (!x || !y || !w || !h || *w <= 0 || *h <= 0) continue;
    auto mx = m.find("maximised");
    // maximised is true only when the field is the boolean true; "yes" or a missing field gives
    // false.
    s.byMonitor[key] = Placement{{*x, *y, *w, *h}, mx != m.end() && mx->is_boolean() && mx->get<bool>()};
  }
  return s;
}

const MonitorInfo* monitorFor(const Rect& r, std::span<const MonitorInfo> monitors) {
  const MonitorInfo* best = nullptr;
  int64_t bestArea = 0;
  for (auto& m : monitors) {
    int64_t a = overlap(r, m.workarea);
    // The comparison is strict, so on equal overlap the earlier monitor wins.
    if (a > bestArea) best = &m, bestArea = a;
  }
  if (best) return best;
  // A 1x1 rect at the centre; it can still hit a monitor when r itself has no area, such as a
  // width of 0.
  Rect centre{r.x + r.width / 2, r.y + r.height / 2, 1, 1};
  for (auto& m : monitors)
    if (overlap(centre, m.workarea) > 0) return &m;
  return nullptr;
}

std::optional<Placement> restorePlacement(const WindowState& s, std::span<const MonitorInfo> monitors, int minW,
                                          int minH) {
  if (monitors.empty() || s.byMonitor.empty()) return std::nullopt;
  auto saved = s.byMonitor.find(s.last);
  // If last names no saved entry, the first entry in key order is used.
  if (saved == s.byMonitor.end()) saved = s.byMonitor.begin();
  for (auto& m : monitors) {
    if (m.key != saved->first) continue;
    return Placement{fitInto(saved->second.rect, m.workarea, minW, minH), saved->second.maximised};
  }
  // That monitor is gone: the remembered size, centred on the primary monitor.
  const MonitorInfo* target = &monitors.front();
  // The last primary monitor found wins; with none marked primary, the first monitor is used.
  for (auto& m : monitors)
    if (m.primary) target = &m;
  const Rect& a = target->workarea;
  Rect r = saved->second.rect;
  // Centres on the work area. {1000x700} on {1366,0,1920,1050} gives x = 1366 + 460, y = 175. A
  // window wider than the area starts at a.x, and fitInto then shrinks it.
  r.x = a.x + (a.width - std::min(r.width, a.width)) / 2;
  r.y = a.y + (a.height - std::min(r.height, a.height)) / 2;
  return Placement{fitInto(r, a, minW, minH), saved->second.maximised};
}

}  // namespace zv::gtkshell
