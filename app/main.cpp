// zavik: start-up, shell choice and the event loop.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "app/startup.h"
#include "desktop/spelling.h"
#include "host/app.h"
#include "host/bindings.h"
#include "host/startup.h"
#include "identity/credentials.h"
#include "shell/web_handler.h"
#if HAVE_ZV_SHELL_BROWSER
#include "shell/browser/browser_shell.h"
#endif
#if HAVE_ZV_WEB_FRONT
#include "host/web/web_front.h"
#endif
#if HAVE_ZV_SHELL_GTK
#include "shell/gtk/gtk_shell.h"
#endif
#if HAVE_ZV_ASSETS
#include "host/web/assets.h"
#endif

namespace {

// The command line's choices; fields not named on the command line keep these defaults.
struct Options {
  std::string shell;  // "", "gtk" or "browser"
  std::string listen = "127.0.0.1:0";
  bool noOpen = false;
  // Every argument that does not start with a dash lands here in order; the GTK instance check
  // reads argc and argv itself rather than this list.
  std::vector<std::string> open;  // addresses or files from the launcher, handed to a running instance
};

// Prints to stdout for --help and to stderr before an exit with status 2.
void usage(std::FILE* to) {
  std::fprintf(to,
               "usage: zavik [--shell=gtk|browser] [--listen=HOST:PORT] [--no-open] [--version] [--help] [ADDRESS...]\n"
               "  --shell=gtk       desktop window (default when a display is available)\n"
               "  --shell=browser   serve the UI on a loopback address for any browser\n"
               "  --listen=H:P      browser shell address (default 127.0.0.1:0, the system picks the port)\n"
               "  --no-open         do not open the browser shell's address\n"
               "  --describe-bindings  print the bindings registry as JSON\n"
               "  ADDRESS...        passed on to the desktop window already running (one per user)\n"
               "Environment: DALVO_API_BASE overrides the platform's API base.\n");
}

// An empty DISPLAY or WAYLAND_DISPLAY counts as unset, so only a non-empty value of either one
// selects the desktop window.
bool haveDisplay() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

}  // namespace

// Arguments are read left to right: --help, --version and --describe-bindings end at once with
// status 0, even with later arguments still unread. An unknown shell or argument ends with status
// 2. A failed shell ends with status 1.
int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else if (a == "--version") {
      std::printf("zavik %s\n", ZAVIK_VERSION);
      return 0;
    } else if (a == "--describe-bindings") {
      zv::Bindings b;
      zv::registerAllBindings(b);
      std::printf("%s\n", b.describe().c_str());
      return 0;
    } else if (a.starts_with("--shell=")) {
      // 8 is the length of "--shell=", so "--shell=gtk" gives "gtk".
      opt.shell = a.substr(8);
      if (opt.shell != "gtk" && opt.shell != "browser") {
        std::fprintf(stderr, "zavik: unknown shell %s\n", opt.shell.c_str());
        usage(stderr);
        return 2;
      }
    } else if (a.starts_with("--listen=")) {
      // 9 is the length of "--listen="; the value is not checked here, only when the browser shell
      // is built.
      opt.listen = a.substr(9);
    } else if (a == "--no-open") {
      opt.noOpen = true;
    } else if (!a.empty() && a[0] != '-') {
      opt.open.push_back(a);
    } else {
      std::fprintf(stderr, "zavik: unknown argument %s\n", a.c_str());
      usage(stderr);
      return 2;
    }
  }
#if HAVE_ZV_SHELL_GTK
  // Without --shell, the display decides: "gtk" if one is present, otherwise "browser".
  if (opt.shell.empty()) opt.shell = haveDisplay() ? "gtk" : "browser";
#else
  // A build without GTK rejects an explicit --shell=gtk, and any other choice becomes the browser
  // shell.
  if (opt.shell == "gtk") {
    std::fprintf(stderr, "zavik: this build has no GTK shell\n");
    return 2;
  }
  opt.shell = "browser";
  (void)haveDisplay;
#endif
#if HAVE_ZV_SHELL_GTK
  // One desktop instance per user: a second start hands its arguments to the first and ends.
  if (opt.shell == "gtk")
    if (auto rc = zv::claimGtkInstance(argc, argv)) return *rc;
#endif

  // 1-2. Desktop services and the App.
  auto app = zv::startApp();

  zv::Bindings bindings;
  zv::registerAllBindings(bindings);

  // 3. The local web front over the embedded UI tree.
  zv::WebHandler front;
#if HAVE_ZV_WEB_FRONT
  // Without the web front, front stays default-constructed and is still passed to either shell.
  front = zv::makeWebFront(*app);
#endif

  // 4. The window shell.
  std::unique_ptr<zv::WindowShell> shell;
#if HAVE_ZV_SHELL_GTK
  if (opt.shell == "gtk") {
    zv::GtkShellOptions gopt;
#if HAVE_ZV_ASSETS
    gopt.iconPng = zv::appIconPng();
#endif
    gopt.windowStateFile = zv::configDir() + "/window-state.json";
    auto spelling = zv::loadSpellCheckSettings();
    gopt.spellChecking = spelling.enabled;
    gopt.spellLanguages = spelling.languages;
    shell = zv::makeGtkShell(*app, bindings, front, std::move(gopt));
    // When makeGtkShell gives nothing, shell stays null and the browser branch below takes over in
    // builds that have one.
    if (shell)
      zv::installSpellCheckApplier([s = shell.get()](bool on, std::vector<std::string> languages) {
        zv::setGtkSpellChecking(*s, on, std::move(languages));
      });
  }
#endif
#if HAVE_ZV_SHELL_BROWSER
  if (!shell) {
    // The second option opens the address unless --no-open was given.
    auto s = zv::makeBrowserShell(*app, bindings, front, zv::BrowserShellOptions{opt.listen, !opt.noOpen});
    if (!s) {
      std::fprintf(stderr, "%s %s\n", zv::stderrStamp().c_str(), s.error().text().c_str());
      return 1;
    }
    shell = std::move(*s);
  }
#endif
  if (!shell) {
    std::fprintf(stderr, "zavik: no window shell in this build\n");
    return 1;
  }
  // 5-10. Shutdown hook, main window, menu, background tasks.
  zv::wireShell(*app, *shell);

  // 11. The event loop.
  auto rc = shell->run();
  zv::installSpellCheckApplier(nullptr);
  // shell is declared after app and is destroyed first, so the App's pointer to it is cleared
  // here.
  app->shellApp = nullptr;
  if (!rc) {
    std::fprintf(stderr, "%s %s\n", zv::stderrStamp().c_str(), rc.error().text().c_str());
    return 1;
  }
  return 0;
}
