#pragma once
// A window of the browser shell: no screen, only the state the page and the host asked for.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "shell/window_shell.h"

namespace zv {

// A window of the browser shell has no screen; it records what the page and the host asked of it.
class BrowserWindow : public Window {
 public:
  struct State {
    WindowOptions options;
    bool visible = false;
    bool closed = false;
    int width = 0, height = 0;
    int minWidth = 0, minHeight = 0;
    int r = 0, g = 0, b = 0, a = 0;
    bool minimised = false;
    bool maximised = false;
    bool alwaysOnTop = false;
    int centred = 0;  // times centred
    int focused = 0;  // times focused
    ButtonState buttons[3] = {ButtonState::Enabled, ButtonState::Enabled, ButtonState::Enabled};
    std::string title;
  };

  BrowserWindow(WindowOptions opts, std::function<void(BrowserWindow&)> onShow,
                std::function<void(BrowserWindow&)> onClose);
  std::string name() const override;
  void show() override;
  void hide() override;
  void focus() override;
  void close() override;
  void setAlwaysOnTop(bool on) override;
  void setButtonStates(ButtonState minimise, ButtonState maximise, ButtonState close) override;
  void setSize(int w, int h) override;
  void setMinSize(int w, int h) override;
  void center() override;
  void setBackgroundColour(int r, int g, int b, int a) override;
  void minimise() override;
  void toggleMaximise() override;
  void maximise() override;
  void restore() override;
  bool isMaximised() const override;
  void setTitle(std::string title) override;
  void onClosed(std::function<void()> hook) override;
  // A browser cannot hand over dropped files' paths: this hook never fires in this shell.
  void onFilesDropped(std::function<void(std::vector<std::string>)> hook) override;

  State state() const;

 private:
  mutable std::mutex mu_;
  State s_;
  bool everShown_ = false;
  std::function<void()> closedHook_;
  std::function<void(BrowserWindow&)> onShow_, onClose_;
};

}  // namespace zv
