#pragma once
// In-process shell for tests: records every event, window call, dialog, URL opening and clipboard
// text, and answers dialogs from a script.
#include <condition_variable>
#include <deque>
#include <mutex>

#include "shell/window_shell.h"

namespace zv {

class TestingShell;

class TestingWindow : public Window {
 public:
  TestingWindow(TestingShell& shell, WindowOptions opts) : shell_(shell), opts_(std::move(opts)) {}
  std::string name() const override { return opts_.name; }
  void show() override;
  void hide() override;
  void focus() override;
  void close() override;
  void setAlwaysOnTop(bool on) override;
  void setButtonStates(ButtonState a, ButtonState b, ButtonState c) override;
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
  void onFilesDropped(std::function<void(std::vector<std::string>)> hook) override;

  // Test drivers.
  void dropFiles(std::vector<std::string> paths);
  const WindowOptions& options() const { return opts_; }
  bool visible() const;
  bool closed() const;

 private:
  void record(std::string call);
  TestingShell& shell_;
  WindowOptions opts_;
  mutable std::mutex mu_;
  bool visible_ = false, closed_ = false, maximised_ = false;
  std::function<void()> closedHook_;
  std::function<void(std::vector<std::string>)> dropHook_;
};

class TestingShell : public WindowShell {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };

  std::shared_ptr<Window> createWindow(const WindowOptions& opts) override;
  void emit(std::string_view name, std::string payloadJson) override;
  Result<void> setClipboardText(std::string text) override;
  Result<std::string> clipboardText() override;
  Result<std::optional<std::string>> openFileDialog(const DialogOptions& opts) override;
  Result<std::optional<std::string>> saveFileDialog(const DialogOptions& opts) override;
  Result<void> openURL(const std::string& url) override;
  void setMenu(Menu menu) override;
  Result<void> run() override;
  void quit() override;
  void setShutdownHook(std::function<void()> hook) override;
  void showAbout() override { recordCall("about"); }

  // Script: answers of the next dialogs, in order (nullopt = cancelled). Empty queue: error.
  Result<void> queueDialogAnswer(std::optional<std::string> path) override;
  // Makes openURL fail with this text (empty: succeed).
  void failOpenURL(std::string text);

  std::vector<Event> events() const;
  std::vector<Event> eventsNamed(std::string_view name) const;
  // Blocks until an event of that name arrives or the time-out passes.
  std::optional<Event> waitForEvent(std::string_view name, std::chrono::milliseconds timeout);
  std::vector<std::string> windowCalls() const;
  std::vector<DialogOptions> dialogs() const;
  std::vector<std::string> openedURLs() const;
  std::string clipboard() const;
  bool quitRequested() const;
  const Menu& menu() const { return menu_; }
  std::shared_ptr<TestingWindow> windowNamed(std::string_view name) const;
  void clearEvents();
  void recordCall(std::string call);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::vector<std::string> calls_;
  std::vector<DialogOptions> dialogs_;
  std::deque<std::optional<std::string>> answers_;
  std::vector<std::string> urls_;
  std::string openURLError_;
  std::string clipboard_;
  Menu menu_;
  std::vector<std::shared_ptr<TestingWindow>> windows_;
  std::function<void()> shutdown_;
  bool quit_ = false;
};

}  // namespace zv
