/*
 * Runs the browser sign-in. startOAuthLogin opens a loopback listener on a system-chosen port,
 * stores it in app.oauthServer under app.oauthMu, and opens the provider's sign-in URL with the
 * callback address passed as desktop_redirect. onCallback answers the browser, emits oauth:success
 * or oauth:error, and schedules the close. A lifetime timer, a cancel, a new login or a failed
 * browser launch can also end the listener. Listeners are taken and closed under oauthMu, but
 * their last reference is dropped only after the lock is released, because the destructor joins
 * tasks that take that lock.
 */
#include "identity/oauth.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

#include "core/text.h"
#include "host/bindings.h"
#include "host/startup.h"
#include "identity/loopback_listener.h"
#include "shell/window_shell.h"

namespace zv {

namespace {

constexpr const char* kHtml = "text/html; charset=utf-8";

// Builds a whole page by splicing the five values, unescaped, between fixed HTML and CSS. The
// callers pass only constant text.
std::string page(std::string_view title, std::string_view heading, std::string_view message, std::string_view tint,
                 std::string_view icon) {
  std::string p;
  p += R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>)";
  p += title;
  p += R"(</title>
<link rel="preconnect" href="https://fonts.googleapis.com">
<link rel="preconnect" href="https://fonts.gstatic.com" crossorigin>
<link rel="stylesheet" href="https://fonts.googleapis.com/css2?family=Inter:wght@400;600&family=JetBrains+Mono:wght@500&display=swap">
<style>
*{box-sizing:border-box;margin:0;padding:0}
html,body{height:100%}
body{display:flex;align-items:center;justify-content:center;padding:24px;font-family:"Inter",system-ui,-apple-system,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif;background-color:#F6F5F1;background-image:radial-gradient(circle at 12% 18%,rgba(42,111,219,.07),transparent 42%),radial-gradient(circle at 88% 14%,rgba(214,160,60,.07),transparent 40%),radial-gradient(circle at 55% 92%,rgba(64,160,110,.06),transparent 45%)}
.card{width:100%;max-width:400px;background:#FFFFFF;border:1px solid rgba(20,20,15,.08);border-radius:10px;box-shadow:0 10px 30px rgba(20,20,15,.07),0 1px 3px rgba(20,20,15,.04);padding:40px 32px 22px;text-align:center}
.icon{width:56px;height:56px;border-radius:50%;margin:0 auto 20px;display:flex;align-items:center;justify-content:center;background:)";
  p += tint;
  p += R"(}
h1{font-size:1.25rem;font-weight:600;color:#14140F;margin-bottom:8px}
p{font-size:0.9rem;color:#5C5A52;line-height:1.5}
hr{border:0;border-top:1px solid rgba(20,20,15,.08);margin:28px 0 14px}
.brand{font-family:"JetBrains Mono",ui-monospace,SFMono-Regular,Menlo,Consolas,"Liberation Mono",monospace;font-size:0.85rem;color:#14140F}
.brand span{color:#2A6FDB}
</style>
</head>
<body>
<main class="card">
<div class="icon">)";
  p += icon;
  p += R"(</div>
<h1>)";
  p += heading;
  p += R"(</h1>
<p>)";
  p += message;
  p += R"(</p>
<hr>
<div class="brand">zv<span>_</span></div>
</main>
</body>
</html>
)";
  return p;
}

// The reason is sent JSON-quoted as the event payload.
void emitError(App& app, std::string_view reason) { app.emit("oauth:error", json::quoteString(reason)); }

// Takes the listener out of oauthServer and closes it when it is still the current one. The caller
// holds oauthMu and drops the returned reference after releasing it: the listener's destructor
// waits for its tasks, which may be waiting for that lock.
std::shared_ptr<LoopbackListener> takeIfCurrent(App& app, const LoopbackListener* which) {
  // A timer whose listener has since been replaced or cancelled finds a different or empty
  // oauthServer here, and does nothing.
  if (!app.oauthServer || app.oauthServer.get() != which) return nullptr;
  auto current = std::move(app.oauthServer);
  current->close();
  return current;
}

// When the API base uses the shell page scheme, the warning is printed with user info removed from
// the base, and kDefaultAPIBase is used instead.
std::string signInBase(App& app) {
  std::string base = app.apiBase();
  if (text::startsWith(base, std::string(kShellPageScheme) + "://")) {
    std::fprintf(stderr, "%s sign-in: API base %s is in the shell page scheme; using the default API base %s\n",
                 stderrStamp().c_str(), text::quote(text::withoutUserInfo(base)).c_str(), kDefaultAPIBase);
    return kDefaultAPIBase;
  }
  return base;
}

// `used` is raised by the first complete callback, which ends the flow: a repeated callback (a reload,
// a second tab, a replay by another local program) gets a page saying so and emits nothing.
LoopbackReply onCallback(App& app, const std::weak_ptr<LoopbackListener>& self, std::chrono::milliseconds closeDelay,
                         std::atomic<bool>& used, const LoopbackRequest& req) {
  // This early check answers repeats cheaply. The exchange below decides between concurrent
  // callbacks, so only one of them emits success.
  if (used.load()) return {409, kHtml, oauthUsedPage()};
  // Only the two tokens come from the query; 900 and "Bearer" are fixed.
  OAuthResult result{req.param("access_token"), req.param("refresh_token"), 900, "Bearer"};
  // A callback missing either token reports an error but leaves used unset, so a later complete
  // callback can still succeed.
  if (result.accessToken.empty() || result.refreshToken.empty()) {
    emitError(app, "Missing tokens in callback");
    return {400, kHtml, oauthFailurePage()};
  }
  if (used.exchange(true)) return {409, kHtml, oauthUsedPage()};
  app.emit("oauth:success", json::encodeText(result));
  // self is weak so the handler does not keep its own listener alive. The close goes through
  // after() because a handler must not close its listener itself.
  if (auto listener = self.lock()) {
    // The raw pointer is used only for the comparison in takeIfCurrent, so a newer login's
    // listener is left alone.
    listener->after(closeDelay, [&app, raw = listener.get()] {
      std::shared_ptr<LoopbackListener> gone;
      std::lock_guard lock(app.oauthMu);
      gone = takeIfCurrent(app, raw);
    });
  }
  return {200, kHtml, oauthSuccessPage()};
}

}  // namespace

// Built once on first use and kept for the rest of the program, so callers may hold the returned
// reference.
const std::string& oauthSuccessPage() {
  static const std::string p = page(
      "zv - Sign In Successful", "Sign in successful", "You can close this tab and return to zv.",
      "rgba(42,111,219,.12)",
      R"(<svg width="28" height="28" viewBox="0 0 24 24" fill="none" stroke="#2A6FDB" stroke-width="2.5" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="M5 12.5l4.5 4.5L19 7.5"/></svg>)");
  return p;
}

const std::string& oauthFailurePage() {
  static const std::string p = page(
      "zv - Sign In Failed", "Sign in failed", "Something went wrong. Please close this tab and try again in zv.",
      "rgba(192,51,51,.12)",
      R"(<svg width="28" height="28" viewBox="0 0 24 24" fill="none" stroke="#C03333" stroke-width="2.5" stroke-linecap="round" aria-hidden="true"><path d="M7 7l10 10M17 7L7 17"/></svg>)");
  return p;
}

const std::string& oauthUsedPage() {
  static const std::string p = page(
      "zv - Sign-In Link Already Used", "Sign-in link already used",
      "This sign-in link has already been used. You can close this tab; to sign in again, start over in zv.",
      "rgba(183,121,31,.12)",
      R"(<svg width="28" height="28" viewBox="0 0 24 24" fill="none" stroke="#B7791F" stroke-width="2.5" stroke-linecap="round" aria-hidden="true"><path d="M12 6.5v7"/><path d="M12 17.5h.01"/></svg>)");
  return p;
}

Result<void> startOAuthLogin(App& app, const std::string& provider, const OAuthTimings& timings) {
  std::shared_ptr<LoopbackListener> previous;  // released after the lock, see takeIfCurrent
  std::shared_ptr<LoopbackListener> listener;
  {
    std::lock_guard lock(app.oauthMu);
    // A new login replaces any running one. The old listener is closed here and released after the
    // lock.
    if (app.oauthServer) {
      previous = std::move(app.oauthServer);
      previous->close();
    }
    auto opened = LoopbackListener::open(0);
    if (!opened) return failWrap("failed to find free port", opened.error());
    listener = std::move(*opened);
    app.oauthServer = listener;

    std::weak_ptr<LoopbackListener> self = listener;
    // One used flag is shared by every handler call of this listener, so a repeat on another
    // connection still sees it.
    listener->serve(
        LoopbackListener::Options{std::string(kOAuthCallbackPath), timings.headerTimeout},
        [&app, self, closeDelay = timings.closeDelay, used = std::make_shared<std::atomic<bool>>(false)](
            const LoopbackRequest& req) { return onCallback(app, self, closeDelay, *used, req); },
        [&app](const Error& e) { emitError(app, e.text()); });
    // Ends the flow with a time-out error only while this listener is current. Once it is closed,
    // close() cancels this wait.
    listener->after(timings.lifetime, [&app, raw = listener.get()] {
      std::shared_ptr<LoopbackListener> gone;
      std::lock_guard lock(app.oauthMu);
      gone = takeIfCurrent(app, raw);
      // Under the lock: this task may end up detached, and whoever takes the lock next (a cancel,
      // the shutdown hook) then knows that it is done with the App.
      if (gone) emitError(app, "OAuth login timed out");
    });
  }
  // Dropping the old listener outside oauthMu lets its destructor join tasks that may be waiting
  // on the lock.
  previous.reset();

  // The callback address on the chosen port, query-escaped into desktop_redirect below.
  std::string redirect = "http://127.0.0.1:" + std::to_string(listener->port()) + std::string(kOAuthCallbackPath);
  std::string url = signInBase(app) + "/auth/oauth/" + text::pathSegment(provider) +
                    "?desktop_redirect=" + text::queryEscape(redirect);
  // Uses the shell's opener when a shell app exists, and the system opener otherwise.
  auto shown = app.shellApp ? app.shellApp->openURL(url) : openURLWithSystem(url);
  if (!shown) {
    std::shared_ptr<LoopbackListener> gone;
    {
      std::lock_guard lock(app.oauthMu);
      // The listener is removed only if it is still current, since a newer login may have replaced
      // it meanwhile. Both references are dropped after the lock.
      listener->close();
      if (app.oauthServer == listener) gone = std::move(app.oauthServer);
    }
    listener.reset();
    return failWrap("failed to open browser", shown.error());
  }
  return {};
}

// The binding always uses the default timings.
Result<void> StartOAuthLogin(App& app, std::string provider) { return startOAuthLogin(app, provider, OAuthTimings{}); }

// Succeeds even when no login is running.
Result<void> CancelOAuthLogin(App& app) {
  std::shared_ptr<LoopbackListener> gone;
  {
    std::lock_guard lock(app.oauthMu);
    gone = std::move(app.oauthServer);
    if (gone) gone->close();
  }
  return {};
}

void registerOAuthBindings(Bindings& b) {
  b.add("StartOAuthLogin", &StartOAuthLogin);
  b.add("CancelOAuthLogin", &CancelOAuthLogin);
}

}  // namespace zv
