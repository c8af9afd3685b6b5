#include "shell/window_ops.h"

namespace zv {

namespace {

using Ctx = const WindowOpContext;

Result<int> inRange(std::string_view name, int64_t v, int64_t lo, int64_t hi) {
  if (v < lo || v > hi)
    return fail(std::string(name) + ": " + std::to_string(v) + " is outside " + std::to_string(lo) + ".." +
                std::to_string(hi));
  return int(v);
}

Result<Window*> windowOf(Ctx& c, std::string_view name) {
  if (!c.window) return fail(std::string(name) + ": no window");
  return c.window.get();
}

// An operation on the calling window without arguments.
template <void (Window::*Fn)(), const char* Name>
Result<void> onWindow(Ctx& c) {
  auto w = windowOf(c, Name);
  if (!w) return std::unexpected(w.error());
  ((*w)->*Fn)();
  return {};
}

template <void (Window::*Fn)(int, int), const char* Name>
Result<void> sized(Ctx& c, int64_t width, int64_t height) {
  auto wd = inRange(Name, width, 0, 100000);
  if (!wd) return std::unexpected(wd.error());
  auto ht = inRange(Name, height, 0, 100000);
  if (!ht) return std::unexpected(ht.error());
  auto w = windowOf(c, Name);
  if (!w) return std::unexpected(w.error());
  ((*w)->*Fn)(*wd, *ht);
  return {};
}

constexpr char kShow[] = "window.Show", kHide[] = "window.Hide", kCenter[] = "window.Center",
               kMinimise[] = "window.Minimise", kToggleMaximise[] = "window.ToggleMaximise",
               kMaximise[] = "window.Maximise", kRestore[] = "window.Restore", kSetSize[] = "window.SetSize",
               kSetMinSize[] = "window.SetMinSize";

Result<void> SetBackgroundColour(Ctx& c, int64_t r, int64_t g, int64_t b, int64_t a) {
  constexpr std::string_view name = "window.SetBackgroundColour";
  int v[4];
  int64_t in[4] = {r, g, b, a};
  for (int i = 0; i < 4; ++i) {
    auto x = inRange(name, in[i], 0, 255);
    if (!x) return std::unexpected(x.error());
    v[i] = *x;
  }
  auto w = windowOf(c, name);
  if (!w) return std::unexpected(w.error());
  (*w)->setBackgroundColour(v[0], v[1], v[2], v[3]);
  return {};
}

Result<bool> IsMaximised(Ctx& c) {
  auto w = windowOf(c, "window.IsMaximised");
  if (!w) return std::unexpected(w.error());
  return (*w)->isMaximised();
}

Result<void> SetTitle(Ctx& c, std::string title) {
  auto w = windowOf(c, "window.SetTitle");
  if (!w) return std::unexpected(w.error());
  (*w)->setTitle(std::move(title));
  return {};
}

Result<void> Quit(Ctx& c) {
  c.shell.quit();
  return {};
}

Result<void> ClipboardSetText(Ctx& c, std::string text) { return c.shell.setClipboardText(std::move(text)); }
Result<std::string> ClipboardGetText(Ctx& c) { return c.shell.clipboardText(); }
Result<void> DialogQueue(Ctx& c, std::optional<std::string> path) { return c.shell.queueDialogAnswer(std::move(path)); }

WindowOps build() {
  WindowOps t(WindowOps::Options{"", false});
  t.add(kShow, &onWindow<&Window::show, kShow>);
  t.add(kHide, &onWindow<&Window::hide, kHide>);
  t.add(kCenter, &onWindow<&Window::center, kCenter>);
  t.add(kMinimise, &onWindow<&Window::minimise, kMinimise>);
  t.add(kToggleMaximise, &onWindow<&Window::toggleMaximise, kToggleMaximise>);
  t.add(kMaximise, &onWindow<&Window::maximise, kMaximise>);
  t.add(kRestore, &onWindow<&Window::restore, kRestore>);
  t.add(kSetSize, &sized<&Window::setSize, kSetSize>);
  t.add(kSetMinSize, &sized<&Window::setMinSize, kSetMinSize>);
  t.add("window.SetBackgroundColour", &SetBackgroundColour);
  t.add("window.IsMaximised", &IsMaximised);
  t.add("window.SetTitle", &SetTitle);
  t.add("window.Quit", &Quit);
  t.add("clipboard.SetText", &ClipboardSetText);
  t.add("clipboard.GetText", &ClipboardGetText);
  t.add("dialog.Queue", &DialogQueue);
  return t;
}

}  // namespace

const WindowOps& windowOps() {
  static const WindowOps table = build();
  return table;
}

bool isWindowOp(std::string_view name) {
  return name.starts_with("window.") || name.starts_with("clipboard.") || name.starts_with("dialog.");
}

Result<std::string> callWindowOp(const WindowOpContext& ctx, std::string_view name, std::string_view argsJson) {
  return windowOps().call(ctx, name, argsJson);
}

void describeWindowOps(json::Writer& w, json::RecordCatalogue& records) { windowOps().describeEntries(w, records); }

std::string describeWindowOps() {
  json::Writer w;
  json::RecordCatalogue records;
  describeWindowOps(w, records);
  return std::move(w.out);
}

}  // namespace zv
