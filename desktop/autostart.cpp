#include "desktop/autostart.h"

#include <cstdlib>
#include <system_error>

#include "core/fs.h"
#include "host/app.h"
#include "host/bindings.h"

namespace zv {

namespace {

constexpr const char* kEntryName = "zavik.desktop";

// An Exec argument in double quotes: the entry format's own escapes, then its string escaping.
std::string quoteExecArgument(const std::string& arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "%%";
    else out += c;
  }
  return out;
}

}  // namespace

std::filesystem::path autostartDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg == '/') return std::filesystem::path(xdg) / "autostart";
  return fs::homeDir() / ".config" / "autostart";
}

Result<std::string> autostartEntry(const std::string& executable) {
  if (executable.empty() || executable.front() != '/')
    return fail("start at login: the program's path is not absolute");
  for (unsigned char c : executable)
    if (c < 0x20 || c == 0x7f) return fail("start at login: the program's path has control characters");
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=zavik\n"
         "Comment=Team chat, started at login\n"
         "Exec=" +
         quoteExecArgument(executable) +
         "\n"
         "Icon=zavik\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

Result<bool> GetStartAtLogin(App&) {
  std::error_code ec;
  auto path = autostartDir() / kEntryName;
  if (!std::filesystem::exists(path, ec)) return false;
  auto text = fs::readFile(path);
  if (!text) return fail("start at login: " + text.error().text());
  // An entry switched off by the desktop's own settings counts as off.
  return text->find("\nHidden=true") == std::string::npos &&
         text->find("\nX-GNOME-Autostart-enabled=false") == std::string::npos;
}

Result<void> SetStartAtLogin(App& app, bool enabled) {
  auto dir = autostartDir();
  auto path = dir / kEntryName;
  if (!enabled) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) return fail("start at login: cannot remove " + path.string() + ": " + ec.message());
    app.log("INFO", "Start at login switched off");
    return {};
  }
  auto entry = autostartEntry(fs::executablePath().string());
  if (!entry) return fail(entry.error().text());
  using P = std::filesystem::perms;
  std::error_code ec;
  // The user's existing directory keeps its mode; a new one is the user's alone.
  if (!std::filesystem::is_directory(dir, ec))
    if (auto ok = fs::ensureDir(dir, P::owner_all); !ok) return fail("start at login: " + ok.error().text());
  if (auto ok = fs::writeFileAtomic(path, *entry, P::owner_read | P::owner_write | P::group_read | P::others_read); !ok)
    return fail("start at login: " + ok.error().text());
  app.log("INFO", "Start at login switched on");
  return {};
}

void registerAutostartBindings(Bindings& b) {
  b.add("GetStartAtLogin", &GetStartAtLogin);
  b.add("SetStartAtLogin", &SetStartAtLogin);
}

}  // namespace zv
