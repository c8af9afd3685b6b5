/*
 * Records how the program drives the shell and its windows so tests can inspect it, and lets tests
 * script the shell's answers. Each window keeps its own visible, closed and maximised state under
 * its own mutex, and reports every call to the shell as a "name.Call" string. The shell keeps the
 * call log, emitted events, clipboard, dialog options and queued answers, opened URLs and the quit
 * flag under one mutex. The condition variable on that mutex wakes both run() and waitForEvent():
 * run() on quit, waitForEvent() on each emit.
 */
#include "shell/testing/testing_shell.h"

#include <algorithm>

namespace zv {

// Callers invoke this with the window's mutex released, so the window's lock is never held while
// the shell's is taken.
void TestingWindow::record(std::string call) { shell_.recordCall(opts_.name + "." + call); }
void TestingWindow::show() {
  {
    std::lock_guard l(mu_);
    visible_ = true;
  }
  record("Show");
}
void TestingWindow::hide() {
  {
    std::lock_guard l(mu_);
    visible_ = false;
  }
  record("Hide");
}
void TestingWindow::focus() { record("Focus"); }
// Only the first close records "Close" and fires the hook. The hook is copied under the lock and
// called after it is released, so it can call back into this window (closed(), visible()) without
// deadlocking on the non-recursive mutex.
void TestingWindow::close() {
  std::function<void()> hook;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    closed_ = true;
    visible_ = false;
    hook = closedHook_;
  }
  record("Close");
  if (hook) hook();
}
void TestingWindow::setAlwaysOnTop(bool on) { record(std::string("SetAlwaysOnTop(") + (on ? "true" : "false") + ")"); }
void TestingWindow::setButtonStates(ButtonState a, ButtonState b, ButtonState c) {
  record("SetButtonStates(" + std::to_string(int(a)) + "," + std::to_string(int(b)) + "," + std::to_string(int(c)) +
         ")");
}
void TestingWindow::setSize(int w, int h) { record("SetSize(" + std::to_string(w) + "," + std::to_string(h) + ")"); }
void TestingWindow::setMinSize(int w, int h) {
  record("SetMinSize(" + std::to_string(w) + "," + std::to_string(h) + ")");
}
void TestingWindow::center() { record("Center"); }
void TestingWindow::setBackgroundColour(int r, int g, int b, int a) {
  record("SetBackgroundColour(" + std::to_string(r) + "," + std::to_string(g) + "," + std::to_string(b) + "," +
         std::to_string(a) + ")");
}
void TestingWindow::minimise() { record("Minimise"); }
// The call is recorded before the flag flips, so the log shows the toggle even though
// isMaximised() only changes afterwards.
void TestingWindow::toggleMaximise() {
  record("ToggleMaximise");
  std::lock_guard l(mu_);
  maximised_ = !maximised_;
}
void TestingWindow::maximise() {
  record("Maximise");
  std::lock_guard l(mu_);
  maximised_ = true;
}
void TestingWindow::restore() {
  record("Restore");
  std::lock_guard l(mu_);
  maximised_ = false;
}
bool TestingWindow::isMaximised() const {
  std::lock_guard l(mu_);
  return maximised_;
}
void TestingWindow::setTitle(std::string title) { record("SetTitle(" + title + ")"); }
void TestingWindow::onClosed(std::function<void()> hook) {
  std::lock_guard l(mu_);
  closedHook_ = std::move(hook);
}
void TestingWindow::onFilesDropped(std::function<void(std::vector<std::string>)> hook) {
  std::lock_guard l(mu_);
  dropHook_ = std::move(hook);
}
// The hook runs outside the lock. With no hook registered, the paths are dropped.
void TestingWindow::dropFiles(std::vector<std::string> paths) {
  std::function<void(std::vector<std::string>)> hook;
  {
    std::lock_guard l(mu_);
    hook = dropHook_;
  }
  if (hook) hook(std::move(paths));
}
bool TestingWindow::visible() const {
  std::lock_guard l(mu_);
  return visible_;
}
bool TestingWindow::closed() const {
  std::lock_guard l(mu_);
  return closed_;
}

// The window is registered before show() runs, so the "Show" call lands in the log. A hidden
// window records nothing until something shows it.
std::shared_ptr<Window> TestingShell::createWindow(const WindowOptions& opts) {
  auto w = std::make_shared<TestingWindow>(*this, opts);
  {
    std::lock_guard l(mu_);
    windows_.push_back(w);
  }
  if (!opts.hidden) w->show();
  return w;
}

void TestingShell::emit(std::string_view name, std::string payloadJson) {
  std::lock_guard l(mu_);
  events_.push_back({std::string(name), std::move(payloadJson)});
  cv_.notify_all();  // under the lock, so a waiter cannot miss an event emitted while it starts waiting
}

Result<void> TestingShell::setClipboardText(std::string text) {
  std::lock_guard l(mu_);
  clipboard_ = std::move(text);
  return {};
}
Result<std::string> TestingShell::clipboardText() {
  std::lock_guard l(mu_);
  return clipboard_;
}

// The options are logged even when no answer is queued, so a test can see the attempt. Open and
// save dialogs draw from one FIFO, and a queued nullopt comes back as a successful empty result.
static Result<std::optional<std::string>> answerDialog(std::mutex& mu, std::vector<DialogOptions>& dialogs,
                                                       std::deque<std::optional<std::string>>& answers,
                                                       const DialogOptions& opts) {
  std::lock_guard l(mu);
  dialogs.push_back(opts);
  if (answers.empty()) return fail("no file dialog available");
  auto a = answers.front();
  answers.pop_front();
  return a;
}

Result<std::optional<std::string>> TestingShell::openFileDialog(const DialogOptions& opts) {
  return answerDialog(mu_, dialogs_, answers_, opts);
}
Result<std::optional<std::string>> TestingShell::saveFileDialog(const DialogOptions& opts) {
  return answerDialog(mu_, dialogs_, answers_, opts);
}

// The URL is logged whether or not the call fails. Setting an empty failure text turns the failure
// off again.
Result<void> TestingShell::openURL(const std::string& url) {
  std::lock_guard l(mu_);
  urls_.push_back(url);
  if (!openURLError_.empty()) return fail(openURLError_);
  return {};
}

void TestingShell::setMenu(Menu menu) {
  std::lock_guard l(mu_);
  menu_ = std::move(menu);
}

// If quit() came first, the wait returns at once. The shutdown hook is copied under the lock and
// run after it is released, once for each call to run().
Result<void> TestingShell::run() {
  std::function<void()> hook;
  {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return quit_; });
    hook = shutdown_;
  }
  if (hook) hook();
  return {};
}

// quit_ is set under the mutex and the predicate is checked under the same mutex, so a notify sent
// after unlocking cannot be missed.
void TestingShell::quit() {
  {
    std::lock_guard l(mu_);
    quit_ = true;
  }
  cv_.notify_all();
}

bool TestingShell::quitRequested() const {
  std::lock_guard l(mu_);
  return quit_;
}

void TestingShell::setShutdownHook(std::function<void()> hook) {
  std::lock_guard l(mu_);
  shutdown_ = std::move(hook);
}

Result<void> TestingShell::queueDialogAnswer(std::optional<std::string> path) {
  std::lock_guard l(mu_);
  answers_.push_back(std::move(path));
  return {};
}
void TestingShell::failOpenURL(std::string text) {
  std::lock_guard l(mu_);
  openURLError_ = std::move(text);
}

std::vector<TestingShell::Event> TestingShell::events() const {
  std::lock_guard l(mu_);
  return events_;
}
std::vector<TestingShell::Event> TestingShell::eventsNamed(std::string_view name) const {
  std::lock_guard l(mu_);
  std::vector<Event> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}
// The scan covers events emitted before this call and returns the earliest match. To wait for a
// new occurrence, call clearEvents() first. On timeout the result is empty.
std::optional<TestingShell::Event> TestingShell::waitForEvent(std::string_view name,
                                                              std::chrono::milliseconds timeout) {
  std::unique_lock l(mu_);
  std::optional<Event> found;
  cv_.wait_for(l, timeout, [&] {
    for (const auto& e : events_)
      if (e.name == name) {
        found = e;
        return true;
      }
    return false;
  });
  return found;
}
std::vector<std::string> TestingShell::windowCalls() const {
  std::lock_guard l(mu_);
  return calls_;
}
std::vector<DialogOptions> TestingShell::dialogs() const {
  std::lock_guard l(mu_);
  return dialogs_;
}
std::vector<std::string> TestingShell::openedURLs() const {
  std::lock_guard l(mu_);
  return urls_;
}
std::string TestingShell::clipboard() const {
  std::lock_guard l(mu_);
  return clipboard_;
}
// The search starts from the newest window, so the most recently created window with that name
// wins.
std::shared_ptr<TestingWindow> TestingShell::windowNamed(std::string_view name) const {
  std::lock_guard l(mu_);
  for (auto it = windows_.rbegin(); it != windows_.rend(); ++it)
    if ((*it)->name() == name) return *it;
  return nullptr;
}
void TestingShell::clearEvents() {
  std::lock_guard l(mu_);
  events_.clear();
}
void TestingShell::recordCall(std::string call) {
  std::lock_guard l(mu_);
  calls_.push_back(std::move(call));
}

}  // namespace zv
