// The bridge on the host side: messages from the pages to bindings and window operations, results
// and events back to the pages in batches.
#include <cstdio>

#include "host/bindings.h"
#include "shell/gtk/gtk_shell_impl.h"
#include "shell/gtk/policy.h"
#include "shell/window_ops.h"

namespace zv::gtkshell {

namespace {

constexpr std::string_view kSmokeScript = R"JS((async () => {
  const z = window.__zavik;
  const log = (m) => z.call('main.App.LogFromJS', ['INFO', 'smoke: ' + m]);
  try {
    z.onEvent((name, data) => {
      if (name === 'notification:navigate') log('event notification:navigate ' + JSON.stringify(data));
    });
    const logs = await z.call('main.App.GetLogs', []);
    await log('bridge ok, GetLogs returned ' + (Array.isArray(logs) ? 'an array' : typeof logs));
    await log('page ' + location.href + ' crossOriginIsolated=' + self.crossOriginIsolated);
    await z.call('main.App.SetWindowFocused', [false]);
    const sent = await z.call('main.App.NotifyNewMessage', ['Smoke Tester', 'u-smoke', 'smoke', 'c-smoke', 'hello from the smoke test', false]);
    await log('NotifyNewMessage returned ' + sent);
    await z.call('main.App.SetBadgeCount', [3]);
    await log('badge set');
    try {
      await z.call('main.App.NoSuchBinding', []);
    } catch (e) {
      await log('unknown binding rejected: ' + e.message);
    }
  } catch (e) {
    await log('FAILED ' + (e && e.message ? e.message : e));
  }
})();)JS";

void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* w = static_cast<GtkWin*>(data);
  if (!w->view) return;
  JSCValue* v = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(v)) return;
  gchar* text = jsc_value_to_string(v);
  w->shell().handleMessage(*w, text ? text : "");
  g_free(text);
}

}  // namespace

// The runtime goes into top frames of our own origin only, never into outside-content paths (the
// navigation policy keeps those out of the top frame in every other spelling).
void installBridge(GtkWin& w) {
  w.content = webkit_user_content_manager_new();
  const char* allow[] = {"zavik://app/*", nullptr};
  const char* block[] = {"zavik://app/web-proxy*", "zavik://app/api/*", "zavik://app/models/*", nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(w.shell().runtimeScript().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, block);
  webkit_user_content_manager_add_script(w.content, script);
  webkit_user_script_unref(script);
  g_signal_connect(w.content, "script-message-received::zavik", G_CALLBACK(onScriptMessage), &w);
  webkit_user_content_manager_register_script_message_handler(w.content, gtkbridge::kHandlerName);
}

bool showsAppDocument(const GtkWin& w) {
  if (!w.view || !w.appDocument) return false;
  const char* uri = webkit_web_view_get_uri(w.view);
  return uri && gtkbridge::isAppDocument(uri);
}

// One delivery per page and drain: the batch is a JSON text handed over as a string argument.
void GtkShell::flush() {
  for (auto& w : windows_) {
    if (!w->view || w->outbox.empty()) continue;
    std::string batch = w->outbox.take();
    if (!showsAppDocument(*w)) continue;  // a document that is not the UI's never receives host data
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "batch", g_variant_new_string(validUtf8(std::move(batch)).c_str()));
    webkit_web_view_call_async_javascript_function(w->view, deliveryBody_.c_str(), -1, g_variant_builder_end(&args),
                                                   nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

void GtkShell::emit(std::string_view name, std::string payloadJson) {
  if (logToStderr_ && name == "log-entry") {
    std::fprintf(stderr, "zavik-log %s\n", payloadJson.c_str());
    std::fflush(stderr);
  }
  post([this, name = std::string(name), payload = std::move(payloadJson)] {
    for (auto& w : windows_)
      if (w->view) w->outbox.event(name, payload);
  });
}

void GtkShell::deliverResult(const std::weak_ptr<GtkWin>& weak, uint64_t generation, int64_t id, bool ok,
                             std::string text) {
  post([weak, generation, id, ok, text = std::move(text)] {
    auto w = weak.lock();
    if (!w || !w->view || w->generation != generation) return;
    if (ok) w->outbox.result(id, text);
    else w->outbox.error(id, text);
  });
}

void GtkShell::handleMessage(GtkWin& w, std::string_view message) {
  if (!showsAppDocument(w)) return;
  auto call = gtkbridge::parseCall(message, token_);
  if (!call) return;  // nothing to answer: without the token there is no page of ours to answer to
  if (!firstCall_.exchange(true)) {
    if (trace_) std::fprintf(stderr, "zavik-trace first-call name=%s\n", call->name.c_str());
    traceMark("first-call");
  }
  std::weak_ptr<GtkWin> weak = w.shared_from_this();
  uint64_t generation = w.generation;
  if (isWindowOp(call->name)) {
    // Run like bindings, off the GTK thread (the window's methods marshal back to it), one at a time.
    runWindowOp([this, weak, generation, c = std::move(*call)] {
      if (quitting_) return;
      auto r = callWindowOp(WindowOpContext{*this, weak.lock()}, c.name, c.args);
      if (r) deliverResult(weak, generation, c.id, true, std::move(*r));
      else deliverResult(weak, generation, c.id, false, r.error().text());
    });
    return;
  }
  if (!call->name.starts_with(kBindingPrefix)) {
    deliverResult(weak, generation, call->id, false, "unknown binding: " + call->name);
    return;
  }
  runTask([this, weak, generation, c = std::move(*call)] {
    if (quitting_) return;
    auto r = bindings_.call(app_, c.name, c.args);
    if (r) deliverResult(weak, generation, c.id, true, std::move(*r));
    else deliverResult(weak, generation, c.id, false, r.error().text());
  });
}

void GtkShell::pageLoaded(GtkWin& w) {
  if (!lastScheme_.empty() && showsAppDocument(w)) emit("theme:system", lastScheme_);
  if (!smoke_ || w.smokeRan || w.options().name != "main" || !w.view) return;
  w.smokeRan = true;
  webkit_web_view_evaluate_javascript(w.view, kSmokeScript.data(), gssize(kSmokeScript.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

}  // namespace zv::gtkshell
