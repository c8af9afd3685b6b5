#pragma once
// The window shell: everything the host needs of a windowing platform. The GTK shell, the browser
// shell and the testing shell implement it.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace zv {

struct WindowOptions {
  std::string name;
  std::string title;
  int width = 800, height = 600;
  int minWidth = 0, minHeight = 0;
  bool centred = true;
  bool frameless = false;
  int bgR = 255, bgG = 255, bgB = 255, bgA = 255;
  bool hidden = false;
  bool fileDrop = false;
  bool buttonsHidden = false;
  std::string startPath = "/";  // page path served by the local web front
  bool alwaysOnTop = false;
  bool resizable = true;
};

// Caption button states as the shell numbers them.
enum class ButtonState { Enabled = 0, Disabled = 1, Hidden = 2 };

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string name() const = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void focus() = 0;
  virtual void close() = 0;
  virtual void setAlwaysOnTop(bool on) = 0;
  virtual void setButtonStates(ButtonState minimise, ButtonState maximise, ButtonState close) = 0;
  virtual void setSize(int w, int h) = 0;
  virtual void setMinSize(int w, int h) = 0;
  virtual void center() = 0;
  virtual void setBackgroundColour(int r, int g, int b, int a) = 0;
  virtual void minimise() = 0;
  virtual void toggleMaximise() = 0;
  virtual void maximise() = 0;
  // Leaves the maximised and minimised states.
  virtual void restore() = 0;
  virtual bool isMaximised() const = 0;
  virtual void setTitle(std::string title) = 0;
  // Called once, after the window has closed, on a task of the shell's choosing.
  virtual void onClosed(std::function<void()> hook) = 0;
  // Dropped files, with their full paths in the order the platform reports them.
  virtual void onFilesDropped(std::function<void(std::vector<std::string>)> hook) = 0;
};

struct FileFilter {
  std::string displayName;  // "Images"
  std::string pattern;      // "*.jpg;*.jpeg;*.png"
};

struct DialogOptions {
  std::string title;
  std::vector<FileFilter> filters;
  std::string defaultFilename;
  std::string defaultDirectory;
};

struct MenuItem {
  enum class Kind { Action, Separator, Role } kind = Kind::Action;
  std::string label;
  std::string accelerator;  // "CmdOrCtrl+Shift+l"
  std::string role;         // "about", "services", "hide", "hideothers", "unhide", "quit", "editmenu"
  std::function<void()> action;
};

struct Menu {
  struct Submenu {
    std::string label;
    std::vector<MenuItem> items;
  };
  std::vector<Submenu> submenus;
};

class WindowShell {
 public:
  virtual ~WindowShell() = default;

  virtual std::shared_ptr<Window> createWindow(const WindowOptions& opts) = 0;
  // Delivers the event to every page, in order, without blocking the caller.
  // payloadJson is one JSON value ("null" when the event has none).
  virtual void emit(std::string_view name, std::string payloadJson) = 0;
  virtual Result<void> setClipboardText(std::string text) = 0;
  virtual Result<std::string> clipboardText() = 0;
  // nullopt when the user cancelled. Callable from any thread.
  virtual Result<std::optional<std::string>> openFileDialog(const DialogOptions& opts) = 0;
  virtual Result<std::optional<std::string>> saveFileDialog(const DialogOptions& opts) = 0;
  // Opens an address in the user's browser.
  virtual Result<void> openURL(const std::string& url) = 0;
  virtual void setMenu(Menu menu) = 0;
  // Runs the event loop until quit; the shutdown hook runs before it returns.
  virtual Result<void> run() = 0;
  virtual void quit() = 0;
  virtual void setShutdownHook(std::function<void()> hook) = 0;
  // Shows the shell's about box.
  virtual void showAbout() {}
  // Queues the answer of the next open or save dialog (nullopt answers "cancelled"). Only shells
  // without real dialogs (browser, testing) take answers this way.
  virtual Result<void> queueDialogAnswer(std::optional<std::string> path) {
    (void)path;
    return fail("dialog.Queue: this shell shows real file dialogs");
  }
};

// $BROWSER (its first entry) when set, else xdg-open. Fails when the opener cannot be started or
// exits with an error.
Result<void> openURLWithSystem(const std::string& url);
// The opener's check alone: only absolute http, https and mailto addresses, never one starting with "-".
Result<void> checkOpenableURL(const std::string& url);

}  // namespace zv
