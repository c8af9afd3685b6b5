/*
 * Records what a browser-shell window was asked to do, as one State guarded by a single mutex, so
 * each setter only writes fields and state() hands back a copy of them. show and close are the
 * only methods that run callbacks: onShow fires the first time the window is shown, and close runs
 * the closed hook, then onClose, at most once. Both callbacks run after the lock is released.
 */
#include "shell/browser/browser_window.h"

namespace zv {

BrowserWindow::BrowserWindow(WindowOptions opts, std::function<void(BrowserWindow&)> onShow,
                             std::function<void(BrowserWindow&)> onClose)
    : onShow_(std::move(onShow)), onClose_(std::move(onClose)) {
  s_.options = opts;
  s_.title = opts.title;
  s_.width = opts.width, s_.height = opts.height;
  s_.minWidth = opts.minWidth, s_.minHeight = opts.minHeight;
  s_.r = opts.bgR, s_.g = opts.bgG, s_.b = opts.bgB, s_.a = opts.bgA;
  s_.alwaysOnTop = opts.alwaysOnTop;
  // Without buttonsHidden, all three buttons keep their Enabled default from State.
  if (opts.buttonsHidden) s_.buttons[0] = s_.buttons[1] = s_.buttons[2] = ButtonState::Hidden;
  // centred is a counter, so a window created centred starts at one, and each center() call adds
  // one.
  if (opts.centred) s_.centred = 1;
}

std::string BrowserWindow::name() const {
  std::lock_guard l(mu_);
  return s_.options.name;
}
void BrowserWindow::show() {
  bool first = false;
  {
    std::lock_guard l(mu_);
    // A closed window cannot be shown again, and it never fires onShow.
    if (s_.closed) return;
    s_.visible = true;
    s_.minimised = false;
    // hide leaves everShown_ set, so showing after a hide does not run onShow again.
    first = !everShown_;
    everShown_ = true;
  }
  if (first && onShow_) onShow_(*this);
}
void BrowserWindow::hide() {
  std::lock_guard l(mu_);
  s_.visible = false;
}
void BrowserWindow::focus() {
  std::lock_guard l(mu_);
  // focused counts calls rather than holding a flag.
  ++s_.focused;
}
void BrowserWindow::close() {
  std::function<void()> hook;
  {
    std::lock_guard l(mu_);
    // Marking closed before releasing the lock makes a second or concurrent close return here, so
    // neither hook runs twice.
    if (s_.closed) return;
    s_.closed = true;
    s_.visible = false;
    // The hook is copied under the lock, so a concurrent onClosed cannot swap it while it is being
    // called.
    hook = closedHook_;
  }
  if (hook) hook();
  if (onClose_) onClose_(*this);
}
void BrowserWindow::setAlwaysOnTop(bool on) {
  std::lock_guard l(mu_);
  s_.alwaysOnTop = on;
}
void BrowserWindow::setButtonStates(ButtonState a, ButtonState b, ButtonState c) {
  std::lock_guard l(mu_);
  s_.buttons[0] = a, s_.buttons[1] = b, s_.buttons[2] = c;
}
void BrowserWindow::setSize(int w, int h) {
  std::lock_guard l(mu_);
  s_.width = w, s_.height = h;
}
void BrowserWindow::setMinSize(int w, int h) {
  std::lock_guard l(mu_);
  s_.minWidth = w, s_.minHeight = h;
}
void BrowserWindow::center() {
  std::lock_guard l(mu_);
  ++s_.centred;
}
void BrowserWindow::setBackgroundColour(int r, int g, int b, int a) {
  std::lock_guard l(mu_);
  s_.r = r, s_.g = g, s_.b = b, s_.a = a;
}
void BrowserWindow::minimise() {
  std::lock_guard l(mu_);
  s_.minimised = true;
}
void BrowserWindow::toggleMaximise() {
  std::lock_guard l(mu_);
  s_.maximised = !s_.maximised;
}
void BrowserWindow::maximise() {
  std::lock_guard l(mu_);
  s_.maximised = true;
}
// restore clears both maximised and minimised, whichever was set.
void BrowserWindow::restore() {
  std::lock_guard l(mu_);
  s_.maximised = false;
  s_.minimised = false;
}
bool BrowserWindow::isMaximised() const {
  std::lock_guard l(mu_);
  return s_.maximised;
}
void BrowserWindow::setTitle(std::string title) {
  std::lock_guard l(mu_);
  s_.title = std::move(title);
}
void BrowserWindow::onClosed(std::function<void()> hook) {
  std::lock_guard l(mu_);
  closedHook_ = std::move(hook);
}
// The hook is discarded without being stored.
void BrowserWindow::onFilesDropped(std::function<void(std::vector<std::string>)>) {}
BrowserWindow::State BrowserWindow::state() const {
  std::lock_guard l(mu_);
  return s_;
}

}  // namespace zv
