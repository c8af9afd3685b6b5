// The GTK shell against a real X server (xvfb-run): pages under zavik://app/ served by a test web
// front, the bridge from page to bindings and back, events, window operations, the huddle window,
// accelerators, file dialogs, and the guards that keep other frames and origins off the bridge.
// GTK lives on the main thread; the tests run on a thread of their own, as bindings do.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "core/json.h"
#include "core/testsupport/test_server.h"
#include "host/app.h"
#include "host/bindings.h"
#include "host/startup.h"
#include "shell/gtk/gtk_shell_impl.h"

using namespace zv;
using gtkshell::GtkShell;
using gtkshell::GtkWin;

namespace {

// State shared by the test thread, the binding workers and the GTK main thread, reached through
// the global env because bindings and the web front are plain functions with no context of their
// own. The counters are atomic because bindings run on workers, several at once. The released flag
// is only touched under releaseMu and is signalled through releaseCv.
struct Env {
  std::unique_ptr<App> app;
  Bindings bindings;
  std::unique_ptr<WindowShell> shell;
  GtkShell* gtk = nullptr;
  std::string dir;
  // Counts Probe calls. A test reads it first and later compares against that reading, so any call
  // that slipped through a frame or a guessed token shows up as a difference.
  std::atomic<int> probes{0};
  // Rises each time the front serves kOutside, so a test can tell that a navigation really asked
  // for the outside document before the shell refused it.
  std::atomic<int> outsideServed{0};
  // Counts runs of the shutdown hook; main fails the run unless it ends at exactly 1.
  std::atomic<int> shutdowns{0};
  std::mutex releaseMu;
  std::condition_variable releaseCv;
  // Set by the Release binding and cleared by the streaming test before its fetch. The /stream
  // producer waits on it before writing its second chunk.
  bool released = false;
  // A second server on a different http origin, serving the intruder frame and the page the main
  // frame tries to leave for.
  std::unique_ptr<zv::testing::TestServer> outside;
};
// Set in main before the shell exists, and never reset, so bindings and the front can reach it on
// any thread.
Env* env = nullptr;

// The default waitFor deadline and the limit for waiting on dialog futures.
constexpr auto kWait = std::chrono::seconds(20);

// ------------------------------------------------------------ test bindings

Result<json::Value> EchoJson(App&, json::Value v) { return v; }
// Rejects with the caller's text, so the page should see "rejected: " followed by exactly that
// text.
Result<void> Fail(App&, std::string message) { return fail(message); }
// Answers the new count, so the first Probe call in the run answers 1.
Result<int64_t> Probe(App&) { return ++env->probes; }
// Sleeps on the worker before answering v. Twenty 300 ms calls would take 6 s one after another,
// so finishing in under 4 s shows that they overlapped.
Result<int64_t> Slow(App&, int64_t ms, int64_t v) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return v;
}
// Wakes the /stream producer. notify_all is called while the lock is held, so the waiter sees
// released set whenever it wakes.
Result<void> Release(App&) {
  std::lock_guard l(env->releaseMu);
  env->released = true;
  env->releaseCv.notify_all();
  return {};
}

// ------------------------------------------------------------ test web front

constexpr std::string_view kPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>t</title></head><body>
<script>
window.__events = [];
window.__frames = [];
if (window.__zavik) window.__zavik.onEvent((n, d) => window.__events.push([n, d]));
window.addEventListener('message', (e) => { if (e.data && e.data.from) window.__frames.push(e.data); });
</script></body></html>)";

// What an outside page would try: post to the message channel with guessed tokens, reach the parent.
constexpr std::string_view kIntruder = R"(<script>
const tries = [];
const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zavik;
for (const token of ['', 'guess', '0'.repeat(48)]) {
  try { h.postMessage(JSON.stringify({ token, id: 1, name: 'main.App.Probe', args: [] })); tries.push('posted'); }
  catch (e) { tries.push('no channel'); }
}
let parentBridge;
try { parentBridge = typeof parent.__zavik; } catch (e) { parentBridge = 'blocked'; }
parent.postMessage({ from: FROM, tries, ownBridge: typeof window.__zavik, parentBridge }, '*');
</script>)";

// A document of outside content (an API reply, a model file, a fetched page) that tries everything a
// page of ours may do: the runtime, the message channel, the parent's runtime, devices, notifications.
constexpr std::string_view kOutside = R"(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
(async () => {
  const tries = [];
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zavik;
  for (const token of ['', '0'.repeat(48)]) {
    try { h.postMessage(JSON.stringify({ token, id: 1, name: 'main.App.Probe', args: [] })); tries.push('posted'); }
    catch (e) { tries.push('no channel'); }
  }
  let parentBridge;
  try { parentBridge = typeof parent.__zavik; } catch (e) { parentBridge = 'blocked'; }
  let media;
  try { (await navigator.mediaDevices.getUserMedia({ audio: true, video: true })).getTracks().forEach(t => t.stop()); media = 'granted'; }
  catch (e) { media = 'refused: ' + e.name; }
  let notification;
  try { notification = await Notification.requestPermission(); } catch (e) { notification = 'refused: ' + e.name; }
  parent.postMessage({ from: location.pathname, tries, ownBridge: typeof window.__zavik, parentBridge, media, notification }, '*');
})();
</script></body></html>)";

// The test's web front, mapping the page-scheme paths to replies. Branch order matters: the exact
// /api/v1/bare.html path is tested before the general api/ substring, so it is the one outside
// document served without a policy of its own. The /echo branch shows that req.path arrives
// percent-decoded ("a%20b" becomes "a b") while rawQuery keeps its escapes.
WebResponse front(WebRequest& req) {
  WebResponse r;
  // Replaces the headers with a single Content-Type, so branches must call it before adding any
  // policy headers with emplace_back.
  auto html = [&](std::string_view body) {
    r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    r.staticBody = body;
  };
  // The main window, the huddle window and the root all get kPage, which records runtime events
  // and frame reports.
  if (req.path == "/main.html" || req.path == "/huddle-window" || req.path == "/") {
    html(kPage);
  } else if (req.path == "/api/v1/bare.html") {
    // No policy of its own: the shell sandboxes it.
    ++env->outsideServed;
    // Served with no header other than Content-Type; the test expects the shell itself to add
    // sandbox and nosniff on the way to WebKit.
    html(kOutside);
  } else if (req.path.find("api/") != std::string::npos || req.path.find("models/") != std::string::npos ||
             req.path.starts_with("/web-proxy")) {
    // Sandboxed with scripts allowed, as the web front serves fetched pages: the worst case.
    ++env->outsideServed;
    html(kOutside);
    // Appended after html() has reset the headers, so the reply carries both Content-Type and the
    // sandbox policy.
    r.headers.emplace_back("Content-Security-Policy", "sandbox allow-scripts allow-forms allow-popups");
  } else if (req.path == "/isolated.html") {
    html(kPage);
    r.headers.emplace_back("Cross-Origin-Opener-Policy", "same-origin");
    r.headers.emplace_back("Cross-Origin-Embedder-Policy", "require-corp");
  } else if (req.path == "/echo/a b") {
    std::string body;
    char buf[4096];
    // A GET may have no body reader. The reader is drained in 4096-byte pieces until it answers 0.
    if (req.body)
      for (size_t n; (n = req.body(buf, sizeof buf)) > 0;) body.append(buf, n);
    // Echoes what reached the front; a missing header becomes "" through value_or rather than
    // failing.
    json::Value v{{"method", req.method},
                  {"path", req.path},
                  {"query", req.rawQuery},
                  {"type", http::findHeader(req.headers, "Content-Type").value_or("")},
                  {"test", http::findHeader(req.headers, "X-Test").value_or("")},
                  {"body", body}};
    r.headers = {{"Content-Type", "application/json"}};
    r.body = json::dump(v);
  } else if (req.path == "/stream") {
    r.headers = {{"Content-Type", "text/plain"}};
    // Writes "first", then waits at most 5 s for Release, then writes "second". Using wait_for
    // with a predicate means a Release that arrives before the wait begins still counts.
    r.stream = [](BodySink& sink) {
      sink.write("first");
      std::unique_lock l(env->releaseMu);
      env->releaseCv.wait_for(l, std::chrono::seconds(5), [] { return env->released; });
      // Unlocked before the second write, so the mutex is not held while the body is sent.
      l.unlock();
      sink.write("second");
    };
  } else if (req.path == "/status/418") {
    r.status = 418;
    r.body = "teapot";
  } else {
    // Any other path is a 404 with a text body; the page-scheme test expects 404 for /nothing.
    r.status = 404;
    r.body = "not found";
  }
  return r;
}

// ------------------------------------------------------------ helpers

template <class T>
T onMain(std::function<T()> fn) {
  // fn is captured by value because it runs later on the GTK thread. await hands back its Result
  // to the test thread.
  auto r = env->gtk->await<T>([fn](std::function<void(Result<T>)> done) { done(fn()); });
  // A failure is recorded as a test failure, but the helper still returns a default T, such as
  // false, 0 or "", so the caller can carry on.
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  return r ? *r : T{};
}

// Returns the last window with that name whose widget still exists. A null widget marks a window
// that is gone, which is how the close tests detect the end of a window. Callers use it only
// inside onMain or await lambdas, where GTK state is read on its own thread.
GtkWin* windowNamed(const std::string& name) {
  GtkWin* found = nullptr;
  for (auto& w : env->gtk->windows())
    if (w->options().name == name && w->widget) found = w.get();
  return found;
}

// Runs an async function body in the named window's page; answers the JSON of its value or
// "ERROR: message".
std::string js(const std::string& window, const std::string& body) {
  // The body becomes the body of an async function that WebKit calls. Racing it against a 15 s
  // timer turns a promise that never settles into the rejection "timed out", which then comes back
  // as "ERROR: timed out".
  std::string wrapped = "return await Promise.race([(async () => {" + body +
                        "})(), new Promise((_, no) => setTimeout(() => no(new Error('timed out')), 15000))]);";
  auto r = env->gtk->await<std::string>([window, wrapped](std::function<void(Result<std::string>)> done) {
    GtkWin* w = windowNamed(window);
    if (!w || !w->view) return done(fail("no window " + window));
    auto* d = new std::function<void(Result<std::string>)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        w->view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* res, gpointer data) {
          std::unique_ptr<std::function<void(Result<std::string>)>> done(
              static_cast<std::function<void(Result<std::string>)>*>(data));
          GError* err = nullptr;
          // A null value means the script threw or its promise rejected; the text is then "ERROR:
          // " followed by the JavaScript message.
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &err);
          if (!v) {
            std::string msg = err ? err->message : "unknown";
            g_clear_error(&err);
            return (*done)(std::string("ERROR: ") + msg);
          }
          // undefined has no JSON form, so it is reported as the bare word undefined. Anything
          // else is JSON without indentation, so true reads as true and a string keeps its quotes.
          gchar* json = jsc_value_is_undefined(v) ? nullptr : jsc_value_to_json(v, 0);
          (*done)(std::string(json ? json : "undefined"));
          g_free(json);
          g_object_unref(v);
        },
        d);
  });
  return r ? *r : "ERROR: " + r.error().text();
}

// Polls every 50 ms on the calling thread. pred runs once more after the deadline, so a condition
// that became true during the last sleep still passes. Each poll may itself run page script
// through js.
bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kWait) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

bool pageReady(const std::string& window) {
  // Ready means the document has loaded and the runtime object has been injected. While the window
  // does not exist yet, js answers "ERROR: ...", which is not "true", so polling continues.
  return waitFor([&] { return js(window, "return document.readyState === 'complete' && !!window.__zavik") == "true"; });
}

// The JSON text of a call's result as the page got it, or "rejected: message" as a JSON string.
std::string call(const std::string& name, const std::string& argsJs = "[]", const std::string& window = "main") {
  auto out = js(window, "try { return JSON.stringify(await window.__zavik.call(" + json::quoteString(name) + ", " +
                            argsJs + ")); } catch (e) { return JSON.stringify('rejected: ' + e.message); }");
  auto v = json::parse(out);
  // Anything that is not a JSON string, such as an ERROR answer from js, is marked unreadable
  // together with the raw text.
  return v && v->is_string() ? v->get<std::string>() : "unreadable: " + out;
}

int countEvents(const std::string& window, const std::string& name) {
  auto n = js(window, "return window.__events.filter(e => e[0] === " + json::quoteString(name) + ").length");
  // atoi gives 0 for an ERROR answer, so a failed count reads as no events and waitFor keeps
  // polling.
  return std::atoi(n.c_str());
}

// Builds a synthetic key press on the main window and dispatches it through GTK on the main
// thread. The hardware keycode is looked up for the lower-case keyval, so Ctrl+Shift+L uses the
// same physical key as Ctrl+L. If the keymap has no entry for the key, the keycode and group stay
// 0.
void pressKey(guint keyval, GdkModifierType state) {
  onMain<bool>([keyval, state] {
    GtkWin* w = windowNamed("main");
    GdkDisplay* display = gtk_widget_get_display(w->widget);
    GdkKeymapKey* keys = nullptr;
    gint n = 0;
    gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), gdk_keyval_to_lower(keyval), &keys, &n);
    GdkEvent* ev = gdk_event_new(GDK_KEY_PRESS);
    // The window is referenced because gdk_event_free drops the event's reference on its window.
    ev->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(w->widget)));
    ev->key.send_event = TRUE;
    ev->key.time = GDK_CURRENT_TIME;
    ev->key.state = state;
    ev->key.keyval = keyval;
    if (n > 0) {
      ev->key.hardware_keycode = guint16(keys[0].keycode);
      ev->key.group = guint8(keys[0].group);
    }
    g_free(keys);
    // Gives the event the seat's keyboard as its device, as a real key press would carry.
    gdk_event_set_device(ev, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    // Dispatches synchronously on the GTK thread; only a press is sent, no release.
    gtk_main_do_event(ev);
    gdk_event_free(ev);
    return true;
  });
}

// Finds the visible file chooser among GTK's toplevels, or null if none is showing yet. The save
// and open tests poll it until the dialog appears. Only the list is freed, not the windows in it.
GtkWidget* findDialog() {
  GtkWidget* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
  g_list_free(tops);
  return found;
}

}  // namespace

// ------------------------------------------------------------ tests

TEST(GtkShell, BindingResultsArriveAsExactData) {
  ASSERT_TRUE(pageReady("main"));
  // Each value goes to EchoJson and back, and the two are compared as JSON text. The values
  // include strings that would break out of a script tag or a quoted literal, line and paragraph
  // separators, a surrogate pair and a 1 MiB string. Mismatches are kept as their first 80
  // characters, and __pwned being set would show that injected script ran. "[]" means every value
  // came back unchanged.
  auto same = js("main", R"(
    const values = ["plain", "quote \" and \\ backslash", "</script><script>window.__pwned = 1</script>",
      "'); window.__pwned = 1; ('", "line\u2028sep\u2029", "emoji \ud83d\ude00", 12.5, -3, true, null,
      {"empty": {}, "nested": [1, {"k": "v"}]}, "x".repeat(1 << 20)];
    const out = [];
    for (const v of values) {
      const back = await window.__zavik.call('main.App.EchoJson', [v]);
      if (JSON.stringify(back) !== JSON.stringify(v)) out.push(JSON.stringify(back).slice(0, 80));
    }
    if (window.__pwned !== undefined) out.push('script ran');
    return out;)");
  EXPECT_EQ(same, "[]");
}

TEST(GtkShell, FailuresRejectWithTheErrorText) {
  ASSERT_TRUE(pageReady("main"));
  // The page receives exactly the text that the binding failed with.
  EXPECT_EQ(call("main.App.Fail", R"(["no such channel: 404"])"), R"("rejected: no such channel: 404")");
  EXPECT_EQ(call("main.App.NoSuchBinding"), R"("rejected: unknown binding: main.App.NoSuchBinding")");
  // Names are looked up only under main.App., so a bare binding name is unknown.
  EXPECT_EQ(call("Probe"), R"("rejected: unknown binding: Probe")") << "bindings are called under main.App. only";
  // Slow is given a string where its first argument should be an integer, and rejects before
  // running.
  EXPECT_TRUE(call("main.App.Slow", R"(["one", 2])").starts_with(R"("rejected: Slow: argument 1: expected integer)"));
  // Window operations decode strictly through the shared table: count, type and range.
  for (const char* bad : {"[1]", "[1.5, 600]", "[\"800\", 600]", "[-1, 600]", "[800, 100001]", "[800, null]"})
    EXPECT_TRUE(call("window.SetSize", bad).starts_with(R"("rejected: window.SetSize: )")) << bad;
  EXPECT_TRUE(
      call("window.SetBackgroundColour", "[256, 0, 0, 255]").starts_with(R"("rejected: window.SetBackgroundColour: )"));
  EXPECT_TRUE(call("window.SetTitle", "[1]").starts_with(R"("rejected: window.SetTitle: )"));
  EXPECT_TRUE(call("window.Fly").starts_with(R"("rejected: )")) << call("window.Fly");
  EXPECT_NE(call("window.Fly").find("window.Fly"), std::string::npos);
  // Queuing dialog answers is refused here, because this shell opens real GTK dialogs.
  EXPECT_TRUE(call("dialog.Queue", R"(["/tmp/x"])").starts_with(R"("rejected: )")) << "this shell shows real dialogs";
}

TEST(GtkShell, CallsRunConcurrentlyOnWorkers) {
  ASSERT_TRUE(pageReady("main"));
  auto start = std::chrono::steady_clock::now();
  // Promise.all keeps the order of the calls, so the joined list is in order no matter which
  // worker finished first.
  auto out = js("main", R"(
    const calls = [];
    for (let i = 0; i < 20; ++i) calls.push(window.__zavik.call('main.App.Slow', [300, i]));
    return (await Promise.all(calls)).join(',');)");
  EXPECT_EQ(out, R"("0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19")");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4))
      << "20 calls of 300 ms each ran one by one";
}

TEST(GtkShell, EventsReachThePageInOrder) {
  ASSERT_TRUE(pageReady("main"));
  js("main", "window.__events = []; return 0;");
  // Emitting from a separate thread checks that events crossing threads keep their order. Each
  // payload carries "</script>" to catch any text being spliced into script.
  std::thread emitter([] {
    for (int i = 0; i < 300; ++i) env->app->emit("test:tick", "{\"i\":" + std::to_string(i) + ",\"s\":\"</script>\"}");
  });
  // An event with no payload and one with invalid JSON both reach the page with null as their
  // data. Because they race with the emitter thread, only their presence is checked, not their
  // position.
  env->app->emit("test:none");
  env->app->emit("test:bad", "{oops");
  emitter.join();
  ASSERT_TRUE(waitFor([] { return countEvents("main", "test:tick") == 300; }));
  EXPECT_EQ(js("main", R"(
    const ticks = window.__events.filter(e => e[0] === 'test:tick');
    return ticks.every((e, i) => e[1].i === i && e[1].s === '</script>');)"),
            "true");
  EXPECT_EQ(js("main", "return window.__events.find(e => e[0] === 'test:none')[1]"), "null");
  EXPECT_EQ(js("main", "return window.__events.find(e => e[0] === 'test:bad')[1]"), "null");
}

TEST(GtkShell, PageSchemeCarriesMethodsBodiesHeadersAndStatus) {
  ASSERT_TRUE(pageReady("main"));
  // The path is sent encoded as "a%20b" and must reach the front decoded. The query must reach it
  // untouched, including its %20 and the bare "z".
  auto echo = js("main", R"(
    const r = await fetch('/echo/a%20b?x=%20y&z', { method: 'POST', headers: { 'Content-Type': 'text/plain', 'X-Test': 'yes' }, body: 'hello body' });
    return await r.json();)");
  auto v = json::parse(echo);
  ASSERT_TRUE(v) << echo;
  EXPECT_EQ((*v)["method"], "POST");
  EXPECT_EQ((*v)["path"], "/echo/a b");
  EXPECT_EQ((*v)["query"], "x=%20y&z");
  EXPECT_EQ((*v)["type"], "text/plain");
  EXPECT_EQ((*v)["test"], "yes");
  EXPECT_EQ((*v)["body"], "hello body");
  EXPECT_EQ(js("main", "const r = await fetch('/status/418'); return r.status + ' ' + await r.text()"),
            R"("418 teapot")");
  EXPECT_EQ(js("main", "return (await fetch('/nothing')).status"), "404");
}

TEST(GtkShell, StreamedRepliesArriveWhileTheyAreWritten) {
  ASSERT_TRUE(pageReady("main"));
  {
    // Cleared before the fetch, so a Release left over from an earlier run cannot let the second
    // chunk out early.
    std::lock_guard l(env->releaseMu);
    env->released = false;
  }
  // The producer holds back the second chunk until the page, having read the first, says so.
  auto out = js("main", R"(
    const r = await fetch('/stream');
    const reader = r.body.getReader();
    const dec = new TextDecoder();
    const first = dec.decode((await reader.read()).value);
    await window.__zavik.call('main.App.Release', []);
    let rest = '';
    for (;;) { const { done, value } = await reader.read(); if (done) break; rest += dec.decode(value); }
    return first + '|' + rest;)");
  // If the first chunk were held back until the body ended, the page would never call Release. The
  // producer would then write "second" after 5 s and both chunks would be read together as
  // "firstsecond|". "first|second" shows that the chunks arrived as they were written.
  EXPECT_EQ(out, R"("first|second")");
}

// The local web front's isolation headers reach WebKit with the document. (WebKitGTK 2.50 grants
// cross-origin isolation to http(s) documents only, so under the page scheme crossOriginIsolated
// stays false whatever the headers say; the page is still a secure context.)
TEST(GtkShell, IsolationHeadersReachThePage) {
  // Opened hidden because only the headers and the origin are examined, not anything on screen.
  WindowOptions o;
  o.name = "iso";
  o.startPath = "/isolated.html";
  o.hidden = true;
  auto w = env->shell->createWindow(o);
  ASSERT_TRUE(pageReady("iso"));
  EXPECT_EQ(js("iso", R"(const r = await fetch(location.href);
    return [r.headers.get('cross-origin-opener-policy'), r.headers.get('cross-origin-embedder-policy'), isSecureContext, location.origin].join(' ');)"),
            R"("same-origin require-corp true zavik://app")");
  // Printed for information only; the value is not asserted, because of the WebKitGTK behaviour
  // described above.
  std::printf("note: crossOriginIsolated under zavik:// is %s\n", js("iso", "return self.crossOriginIsolated").c_str());
  w->close();
  // Closing is asynchronous, so the test waits until no live widget carries the name, which keeps
  // later windowNamed lookups unambiguous.
  ASSERT_TRUE(waitFor([] { return onMain<bool>([] { return windowNamed("iso") == nullptr; }); }));
}

// Agents' widgets embed outside pages; none of them may reach the bridge, whatever they guess.
TEST(GtkShell, InlineFramesAndOtherOriginsNeverReachTheBridge) {
  ASSERT_TRUE(pageReady("main"));
  int before = env->probes;
  std::string intruder(kIntruder);
  // Puts a quoted JavaScript string where FROM stands in kIntruder, so each frame's report says
  // which kind of frame sent it.
  auto frame = [&](const char* from) {
    std::string s = intruder;
    s.replace(s.find("FROM"), 4, json::quoteString(from));
    return s;
  };
  env->outside->on("GET", "/evil.html", zv::testing::Reply{200, frame("http"), "text/html"});
  // Adds three frames: a data: URL, a srcdoc frame sandboxed with scripts allowed, and a page from
  // the outside server on another origin.
  std::string setup =
      "window.__frames = [];"
      "const a = document.createElement('iframe'); a.src = 'data:text/html,' + encodeURIComponent(" +
      json::quoteString(frame("data")) +
      "); document.body.appendChild(a);"
      "const b = document.createElement('iframe'); b.sandbox = 'allow-scripts'; b.srcdoc = " +
      json::quoteString(frame("srcdoc")) +
      "; document.body.appendChild(b);"
      "const c = document.createElement('iframe'); c.src = " +
      json::quoteString(env->outside->url() + "/evil.html") +
      "; document.body.appendChild(c);"
      "return 0;";
  js("main", setup);
  // Waits for two reports, then gives a further second for any others before reading them all.
  ASSERT_TRUE(waitFor([] { return js("main", "return window.__frames.length >= 2") == "true"; }));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto frames = json::parse(js("main", "return window.__frames"));
  ASSERT_TRUE(frames);
  bool channelReachable = false;
  for (const auto& f : *frames) {
    SCOPED_TRACE(json::dump(f));
    EXPECT_EQ(f["ownBridge"], "undefined");
    EXPECT_NE(f["parentBridge"], "object");
    for (const auto& t : f["tries"]) channelReachable |= t == "posted";
  }
  // WebKit offers the message channel to every frame: the token is what keeps them out.
  EXPECT_TRUE(channelReachable) << json::dump(*frames);
  // A message from the top frame without the token is dropped as well.
  js("main",
     "window.webkit.messageHandlers.zavik.postMessage(JSON.stringify({token: 'x', id: 1, name: 'main.App.Probe', args: "
     "[]})); return 0;");
  // Waits a moment for any stray message to reach a worker before Probe's count is compared.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(env->probes, before) << "a guessed token reached a binding";
  // Probe answers the next count, which shows that only the bridge's own call moved it.
  EXPECT_EQ(call("main.App.Probe"), std::to_string(before + 1)) << "the page's own runtime still works";
  // Removes the frames so that later tests start with an empty page.
  js("main", "document.querySelectorAll('iframe').forEach(f => f.remove()); return 0;");
}

TEST(GtkShell, TheMainFrameStaysOnOwnPages) {
  ASSERT_TRUE(pageReady("main"));
  // The outside server's address, so leaving the page is a real cross-origin navigation.
  std::string target = env->outside->url() + "/away.html";
  env->outside->on("GET", "/away.html", zv::testing::Reply{200, "<p>away</p>", "text/html"});
  js("main", "location.href = " + json::quoteString(target) + "; return 0;");
  // The BROWSER script from main appends each address it is given as a line to this file.
  std::string opened = env->dir + "/opened";
  // Matching the target followed by a newline checks for the whole address, not merely a prefix of
  // it.
  ASSERT_TRUE(waitFor([&] {
    std::ifstream f(opened);
    std::string all((std::istreambuf_iterator<char>(f)), {});
    return all.find(target + "\n") != std::string::npos;
  })) << "the address opens in the user's browser; the outside server saw "
      << env->outside->requests().size() << " request(s); page now at " << js("main", "return location.href");
  ASSERT_TRUE(pageReady("main"));
  // After handing the address to the browser, the window is back on its own page, with a working
  // runtime.
  EXPECT_EQ(js("main", "return location.href"), R"("zavik://app/main.html")");
  EXPECT_EQ(call("main.App.EchoJson", "[1]"), "1");
}

TEST(GtkShell, WindowOperationsOfThePage) {
  ASSERT_TRUE(pageReady("main"));
  EXPECT_EQ(call("window.Hide"), "null");
  EXPECT_FALSE(onMain<bool>([] { return gtk_widget_get_visible(windowNamed("main")->widget); }));
  EXPECT_EQ(call("window.Show"), "null");
  EXPECT_TRUE(onMain<bool>([] { return gtk_widget_get_visible(windowNamed("main")->widget); }));
  EXPECT_EQ(call("window.SetBackgroundColour", "[63, 14, 64, 255]"), "null");
  EXPECT_EQ(call("window.SetMinSize", "[800, 600]"), "null");
  EXPECT_EQ(call("window.SetSize", "[1000, 700]"), "null");
  EXPECT_EQ(call("window.Center"), "null");
  using Geo = std::array<int, 4>;
  // Worked example: (1600 - 1000) / 2 = 300 and (1000 - 700) / 2 = 150.
  Geo want{300, 150, 1000, 700};  // centred on the 1600 x 1000 screen
  Geo got{};
  // Geometry changes reach X asynchronously, so the position and size are polled until they match.
  EXPECT_TRUE(waitFor([&] {
    got = onMain<Geo>([] {
      GtkWindow* gw = GTK_WINDOW(windowNamed("main")->widget);
      Geo g{};
      gtk_window_get_position(gw, &g[0], &g[1]);
      gtk_window_get_size(gw, &g[2], &g[3]);
      return g;
    });
    return got == want;
  })) << got[0]
      << "," << got[1] << " " << got[2] << "x" << got[3];
  EXPECT_EQ(onMain<std::string>([] {
              const GdkRGBA& c = windowNamed("main")->background;
              // Each component is scaled back to 0 to 255 and truncated with int, to compare with
              // the values the page sent.
              return std::to_string(int(c.red * 255)) + "," + std::to_string(int(c.green * 255)) + "," +
                     std::to_string(int(c.blue * 255)) + "," + std::to_string(int(c.alpha * 255));
            }),
            "63,14,64,255");
  EXPECT_EQ(call("window.ToggleMaximise"), "null");
  EXPECT_EQ(call("window.ToggleMaximise"), "null");
  EXPECT_EQ(call("window.Maximise"), "null");
  EXPECT_EQ(call("window.Restore"), "null");
  // ToggleMaximise, Maximise and Restore are checked only to answer null; with no window manager,
  // the state stays unmaximised.
  EXPECT_EQ(call("window.IsMaximised"), "false");  // Xvfb has no window manager to maximise with
  EXPECT_EQ(call("window.SetTitle", R"(["zavik \u2013 t\u00e9st"])"), "null");
  EXPECT_TRUE(waitFor([] {
    return onMain<std::string>([] {
             // The expected title is the UTF-8 bytes of an en dash and é.
             return std::string(gtk_window_get_title(GTK_WINDOW(windowNamed("main")->widget)));
           }) == "zavik \xE2\x80\x93 t\xC3\xA9st";
  }));
  // A lone surrogate from the page reaches GTK as valid UTF-8.
  EXPECT_EQ(call("window.SetTitle", R"(["a\ud800b"])"), "null");
  // The page's lone surrogate must become some valid UTF-8 between "a" and "b". Only the validity
  // and the surrounding letters are checked, not which replacement is used.
  EXPECT_TRUE(waitFor([] {
    return onMain<bool>([] {
      std::string t = gtk_window_get_title(GTK_WINDOW(windowNamed("main")->widget));
      return t.starts_with("a") && t.ends_with("b") && t.size() > 2 &&
             g_utf8_validate(t.data(), gssize(t.size()), nullptr);
    });
  }));
  // Resets the title so that later windows and messages start from a plain value.
  EXPECT_EQ(call("window.SetTitle", R"(["zavik"])"), "null");
  EXPECT_EQ(call("window.Minimise"), "null");
  EXPECT_EQ(call("window.Show"), "null");

  EXPECT_EQ(call("clipboard.SetText", R"(["copied \u00e9 text"])"), "null");
  EXPECT_EQ(call("clipboard.GetText"), R"("copied é text")");
  // The clipboard reads the same whether read through the page or through the shell.
  EXPECT_EQ(env->shell->clipboardText(), Result<std::string>("copied é text"));
}

// Outside content under our own origin, framed by an app page: no runtime, no answered message,
// no devices, no notifications, no reach into the page; and the shell sandboxes it when its reply
// says nothing. The app page itself keeps its devices (mock capture devices stand in for a camera).
TEST(GtkShell, OutsideContentInFramesGetsNothing) {
  ASSERT_TRUE(pageReady("main"));
  // Mock devices let the app page's own getUserMedia succeed, so the frames' refusals below cannot
  // be put down to there being no devices.
  onMain<bool>([] {
    webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(windowNamed("main")->view), TRUE);
    return true;
  });
  EXPECT_EQ(js("main", R"(try { const s = await navigator.mediaDevices.getUserMedia({ audio: true });
      s.getTracks().forEach(t => t.stop()); return 'granted'; } catch (e) { return 'refused: ' + e.name; })"),
            R"("granted")");
  int before = env->probes;
  // The last two paths reach the api/ and models/ rules only once decoded, through an escaped
  // letter and an escaped "..".
  const char* paths[] = {"/api/v1/files/evil.html", "/models/parakeet/evil.html",
                         "/web-proxy?url=https%3A%2F%2Fx.test%2F", "/%61pi/v1/evil.html", "/x/%2e%2e/models/evil.html"};
  std::string setup = "window.__frames = [];";
  for (const char* p : paths)
    setup += "{ const f = document.createElement('iframe'); f.src = " + json::quoteString(p) +
             "; document.body.appendChild(f); }";
  // The bare frame is added last. Since the shell sandboxes it without scripts, it never reports,
  // so the wait below expects exactly the size of paths (5) reports, not 6.
  setup +=
      "{ const f = document.createElement('iframe'); f.id = 'bare'; f.src = '/api/v1/bare.html'; "
      "document.body.appendChild(f); }";
  js("main", setup + "return 0;");
  ASSERT_TRUE(waitFor([&] { return js("main", "return window.__frames.length") == std::to_string(std::size(paths)); }))
      << js("main", "return window.__frames");
  // Gives any late report half a second more, so all of them are checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto frames = json::parse(js("main", "return window.__frames"));
  ASSERT_TRUE(frames);
  for (const auto& f : *frames) {
    SCOPED_TRACE(json::dump(f));
    EXPECT_EQ(f["ownBridge"], "undefined");
    EXPECT_NE(f["parentBridge"], "object");
    EXPECT_NE(f["media"], "granted");
    EXPECT_NE(f["notification"], "granted");
  }
  // Without a policy of its own the reply is sandboxed by the shell: an opaque origin, no script.
  EXPECT_EQ(js("main", R"(const r = await fetch('/api/v1/bare.html');
      return [r.headers.get('content-security-policy'), r.headers.get('x-content-type-options'),
              document.getElementById('bare').contentDocument === null].join(' ');)"),
            R"("sandbox nosniff true")");
  EXPECT_EQ(env->probes, before) << "outside content reached a binding";
  EXPECT_EQ(call("main.App.Probe"), std::to_string(before + 1)) << "the page's own runtime still works";
  js("main", "document.querySelectorAll('iframe').forEach(f => f.remove()); return 0;");
}

// The main frame never shows outside content under our origin, in any spelling; the request is
// made and refused, the page stays with its runtime, nothing goes to the user's browser.
TEST(GtkShell, TheMainFrameRefusesOutsideContent) {
  ASSERT_TRUE(pageReady("main"));
  const char* targets[] = {
      "/api/v1/files/evil.html", "/models/parakeet/evil.html", "/web-proxy?url=https%3A%2F%2Fx.test%2F",
      "/%61pi/v1/evil.html",     "/x/%2e%2e/api/v1/evil.html", "/x/..%2fapi/v1/evil.html"};
  for (const char* t : targets) {
    SCOPED_TRACE(t);
    // Read before the navigation, so the wait below shows that this target in particular was
    // requested.
    int served = env->outsideServed;
    js("main", std::string("location.href = ") + json::quoteString(t) + "; return 0;");
    // The request has to be made and then refused; a target that was never asked for would prove
    // nothing about refusal.
    EXPECT_TRUE(waitFor([&] { return env->outsideServed > served; })) << "the navigation never asked for the document";
    // Lets any refused or partial load settle before checking that the page is back.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(pageReady("main"));
    EXPECT_EQ(js("main", "return location.href"), R"("zavik://app/main.html")");
    EXPECT_EQ(call("main.App.EchoJson", "[1]"), "1");
  }
  // None of the refused targets may have been handed to the user's browser.
  std::ifstream f(env->dir + "/opened");
  std::string opened((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(opened.find("evil"), std::string::npos) << opened;
  EXPECT_EQ(opened.find("web-proxy"), std::string::npos) << opened;
}

TEST(GtkShell, HuddleWindowOpensClosesAndReportsEachClose) {
  ASSERT_TRUE(pageReady("main"));
  js("main", "window.__events = []; return 0;");
  // The arguments, in order, are room, display name, video flag, channel and label.
  // GetHuddleJoinInfo later answers them under their field names.
  EXPECT_EQ(call("main.App.OpenHuddleWindow", R"(["room", "Ann", true, "c1", "Standup"])"), "null");
  ASSERT_TRUE(pageReady("huddle"));
  auto info = onMain<std::string>([] {
    GtkWin* w = windowNamed("huddle");
    GtkWindow* gw = GTK_WINDOW(w->widget);
    std::string s = gtk_window_get_title(gw);
    s += gtk_window_get_decorated(gw) ? " framed" : " frameless";
    // "no-buttons" requires a header bar that exists and hides its close button.
    s += w->header && !gtk_header_bar_get_show_close_button(GTK_HEADER_BAR(w->header)) ? " no-buttons" : " buttons";
    s += std::string(" ") + webkit_web_view_get_uri(w->view);
    return s;
  });
  EXPECT_EQ(info, "zavik \xE2\x80\x93 Huddle framed no-buttons zavik://app/huddle-window");
  EXPECT_EQ(call("main.App.GetHuddleJoinInfo", "[]", "huddle"),
            R"({"room_name":"room","display_name":"Ann","with_video":true,"channel_id":"c1","label":"Standup"})");

  // A second open replaces the window: one huddle window stays, one close is reported.
  EXPECT_EQ(call("main.App.OpenHuddleWindow", R"(["room2", "Ann", false, "c2", ""])"), "null");
  ASSERT_TRUE(waitFor([] { return countEvents("main", "huddle:window-closed") == 1; }));
  EXPECT_EQ(onMain<int>([] {
              int n = 0;
              // Adds the bool, so each live window named huddle counts as 1.
              for (auto& w : env->gtk->windows()) n += w->options().name == "huddle" && w->widget;
              return n;
            }),
            1);
  EXPECT_EQ(call("main.App.IsHuddleWindowOpen"), "true");

  EXPECT_EQ(call("main.App.CloseHuddleWindow"), "null");
  ASSERT_TRUE(waitFor([] { return countEvents("main", "huddle:window-closed") == 2; }));
  EXPECT_EQ(call("main.App.IsHuddleWindowOpen"), "false");
  EXPECT_TRUE(onMain<bool>([] { return windowNamed("huddle") == nullptr; }));

  // Closed from outside (the window manager, the user): reported too, once.
  EXPECT_EQ(call("main.App.OpenHuddleWindow", R"(["room3", "Ann", false, "", ""])"), "null");
  ASSERT_TRUE(waitFor([] { return onMain<bool>([] { return windowNamed("huddle") != nullptr; }); }));
  onMain<bool>([] {
    // Destroying the widget directly stands in for the window manager or the user closing it.
    gtk_widget_destroy(windowNamed("huddle")->widget);
    return true;
  });
  ASSERT_TRUE(waitFor([] { return countEvents("main", "huddle:window-closed") == 3; }));
  EXPECT_EQ(call("main.App.IsHuddleWindowOpen"), "false");
  // Waits a little longer to show that the outside close is reported once, not twice.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(countEvents("main", "huddle:window-closed"), 3);
}

TEST(GtkShell, MenuAcceleratorsActOnTheApplication) {
  ASSERT_TRUE(pageReady("main"));
  js("main", "window.__events = []; return 0;");
  // Ctrl+L emits toggle-logs to the page, and Ctrl+comma emits settings:open.
  pressKey(GDK_KEY_l, GDK_CONTROL_MASK);
  ASSERT_TRUE(waitFor([] { return countEvents("main", "toggle-logs") == 1; }));
  pressKey(GDK_KEY_comma, GDK_CONTROL_MASK);
  ASSERT_TRUE(waitFor([] { return countEvents("main", "settings:open") == 1; }));

  env->app->log("INFO", "marker line");
  // Ctrl+Shift+L copies the logs; the last log line confirming the copy marks when the clipboard
  // is ready to read.
  pressKey(GDK_KEY_L, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK));
  ASSERT_TRUE(waitFor([] { return env->app->logs().back().message == "Logs copied to clipboard"; }));
  auto clip = env->shell->clipboardText();
  ASSERT_TRUE(clip);
  // The log line above appears in the copied text as "] INFO: marker line" followed by a newline.
  EXPECT_NE(clip->find("] INFO: marker line\n"), std::string::npos) << *clip;
  // Ctrl+X is no accelerator of the menu, so toggle-logs stays at 1.
  pressKey(GDK_KEY_x, GDK_CONTROL_MASK);  // not ours: nothing happens
  EXPECT_EQ(countEvents("main", "toggle-logs"), 1);
}

// The Edit items leave the keys to the page and act on its selection through WebKit.
TEST(GtkShell, EditItemsActOnThePage) {
  ASSERT_TRUE(pageReady("main"));
  js("main", R"(const i = document.createElement('input'); i.id = 'edit'; i.value = 'edit me';
                document.body.appendChild(i); i.focus(); i.select(); return 0;)");
  // The clipboard is preset, so finding "edit me" shows that the copy action replaced it.
  env->shell->setClipboardText("before");
  onMain<bool>([] {
    // Activates the application's action directly rather than by key, so it is the menu item's
    // action that acts on the page's selection.
    g_action_group_activate_action(G_ACTION_GROUP(env->gtk->application()), "copy", nullptr);
    return true;
  });
  EXPECT_TRUE(waitFor([] { return env->shell->clipboardText() == Result<std::string>("edit me"); }));
  onMain<bool>([] {
    // select-all followed by delete must empty the input.
    g_action_group_activate_action(G_ACTION_GROUP(env->gtk->application()), "select-all", nullptr);
    g_action_group_activate_action(G_ACTION_GROUP(env->gtk->application()), "delete", nullptr);
    return true;
  });
  EXPECT_TRUE(waitFor([] { return js("main", "return document.getElementById('edit').value") == R"("")"; }));
  js("main", "document.getElementById('edit').remove(); return 0;");
}

TEST(GtkShell, SaveDialogFromAWorkerWithTitleFiltersAndName) {
  DialogOptions o;
  o.title = "Save report";
  o.filters = {{"Images", "*.png;*.jpg"}, {"All files", "*"}};
  o.defaultFilename = "report.png";
  o.defaultDirectory = env->dir;
  // The dialog call runs on a separate thread, as it would from a binding, while this thread
  // drives the dialog on the GTK thread and later takes the answer.
  auto answer = std::async(std::launch::async, [o] { return env->shell->saveFileDialog(o); });
  std::string seen;
  // Polls until the dialog is showing. Then, in a single main-thread step, it reads the title, the
  // suggested name and the filter names, renames the file to out.png and accepts.
  ASSERT_TRUE(waitFor([&] {
    seen = onMain<std::string>([] {
      GtkWidget* d = findDialog();
      if (!d) return std::string();
      std::string s = gtk_window_get_title(GTK_WINDOW(d));
      gchar* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(d));
      s += std::string("|") + (name ? name : "");
      g_free(name);
      GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(d));
      for (GSList* f = filters; f; f = f->next)
        s += std::string("|") + gtk_file_filter_get_name(GTK_FILE_FILTER(f->data));
      g_slist_free(filters);
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(d), "out.png");
      gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
      return s;
    });
    return !seen.empty();
  }));
  EXPECT_EQ(seen, "Save report|report.png|Images|All files");
  ASSERT_EQ(answer.wait_for(kWait), std::future_status::ready);
  auto r = answer.get();
  ASSERT_TRUE(r) << r.error().text();
  // The answer is an optional path, so value_or("cancelled") would show up a cancel. An accept
  // gives the default directory joined with the name typed.
  EXPECT_EQ(r->value_or("cancelled"), env->dir + "/out.png");
}

TEST(GtkShell, CancelledOpenDialogAnswersNothing) {
  auto answer = std::async(std::launch::async, [] {
    // Only a title is set; the remaining options are empty.
    return env->shell->openFileDialog({"Choose a file", {}, "", ""});
  });
  ASSERT_TRUE(waitFor([] {
    return onMain<bool>([] {
      GtkWidget* d = findDialog();
      // Cancels as soon as a dialog is found, and reports whether one was.
      if (d) gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
      return d != nullptr;
    });
  }));
  ASSERT_EQ(answer.wait_for(kWait), std::future_status::ready);
  auto r = answer.get();
  ASSERT_TRUE(r);
  // A cancel is a successful answer with no path, not an error.
  EXPECT_FALSE(r->has_value());
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // mkdtemp fills in the X characters to create a fresh directory. The XDG data, cache and config
  // homes then all point into it, so the shell's files stay out of the user's own.
  char tmpl[] = "/tmp/zv-gtk-shell-test-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  for (const char* v : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) setenv(v, dir.c_str(), 1);
  // Addresses the shell hands to the user's browser are written down instead.
  std::string opener = dir + "/browser";
  {
    std::ofstream f(opener);
    f << "#!/bin/sh\necho \"$1\" >> " << dir << "/opened\n";
  }
  chmod(opener.c_str(), 0755);
  setenv("BROWSER", opener.c_str(), 1);
  // Turns off the accessibility bridge. Unsetting the session bus address keeps the run off any
  // user session bus.
  setenv("NO_AT_BRIDGE", "1", 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");

  Env e;
  // Set before any binding or the front can run, since both reach state through env.
  env = &e;
  e.dir = dir;
  e.app = NewApp(nullptr, nullptr);
  registerAllBindings(e.bindings);
  // The test bindings are registered under bare names and called from the page as
  // main.App.EchoJson and so on.
  e.bindings.add("EchoJson", &EchoJson);
  e.bindings.add("Fail", &Fail);
  e.bindings.add("Probe", &Probe);
  e.bindings.add("Slow", &Slow);
  e.bindings.add("Release", &Release);
  e.shell = makeGtkShell(*e.app, e.bindings, front);
  // makeGtkShell answers null when no display is available.
  if (!e.shell) {
    std::fprintf(stderr, "no display: the GTK shell tests need one (run them under xvfb-run)\n");
    return 1;
  }
  // The GTK-specific handle is needed for await, windows() and application() in the helpers.
  e.gtk = dynamic_cast<GtkShell*>(e.shell.get());
  e.outside = std::make_unique<zv::testing::TestServer>();
  e.app->shellApp = e.shell.get();
  e.shell->setShutdownHook([] { ++env->shutdowns; });
  // The main window is shown at /main.html, and the menu supplies the accelerators and Edit
  // actions that the tests use.
  WindowOptions main = mainWindowOptions();
  main.startPath = "/main.html";
  main.hidden = false;
  e.app->window = e.shell->createWindow(main);
  e.shell->setMenu(buildAppMenu(*e.app));

  int rc = 1;
  // Tests run off the main thread because run() below keeps the GTK loop on it. After the last
  // test, the page's own Quit is what ends the loop.
  std::thread tests([&] {
    rc = RUN_ALL_TESTS();
    // The page's own Quit ends the loop, as the caption's close button does.
    js("main", "window.__zavik.call('window.Quit', []); return 0;");
  });
  std::atomic<bool> over{false};
  // Once the tests finish, it gives the loop 15 s (150 times 100 ms) to end after Quit; if it is
  // still running, the run fails and the loop is stopped directly.
  std::thread watchdog([&] {
    tests.join();
    for (int i = 0; i < 150 && !over; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!over) {
      std::fprintf(stderr, "window.Quit did not end the event loop\n");
      rc = 1;
      env->shell->quit();
    }
  });
  // Runs the GTK loop until Quit, or until the watchdog stops it; its failure fails the run.
  auto ran = e.shell->run();
  over = true;
  if (!ran) rc = 1;
  // Quit must have run the shutdown hook exactly once.
  if (e.shutdowns != 1) {
    std::fprintf(stderr, "the shutdown hook ran %d times\n", int(e.shutdowns));
    rc = 1;
  }
  e.app->shellApp = nullptr;
  // Detached because the watchdog may still be sleeping, and _exit ends the process without
  // joining it.
  watchdog.detach();
  std::fflush(nullptr);
  _exit(rc);  // WebKit's processes and GTK's state end with the process
}
