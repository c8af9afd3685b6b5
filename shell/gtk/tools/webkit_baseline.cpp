// zv-webkit-baseline: the floor under the GTK shell's start-up. A bare GTK + WebKitGTK program
// that does what the shell must do before a page can talk to it (a hidden frameless window, a web
// view with a user script and a message channel, a page from a custom scheme) and nothing else.
// With ZAVIK_STARTUP_TRACE=1 it prints the same marks as zavik; bench/startup.sh runs both.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// Prints one trace line: wall-clock nanoseconds, resident memory in KiB, and the summed
// Private_Dirty of the process.
void mark(const char* what) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // The second field of statm is resident pages. With 4096-byte pages each page is 4 KiB, so 25000
  // resident pages print rss_kib=100000.
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  std::ifstream r("/proc/self/smaps_rollup");
  std::string line;
  long priv = 0;
  // atol skips the spaces after the 14-character "Private_Dirty:" prefix and stops at " kB", so
  // the values add up in KiB.
  while (std::getline(r, line))
    if (line.starts_with("Private_Dirty:")) priv += std::atol(line.c_str() + 14);
  std::fprintf(stderr, "zavik-trace %s realtime_ns=%lld rss_kib=%ld private_kib=%ld\n", what,
               static_cast<long long>(ts.tv_sec) * 1000000000 + ts.tv_nsec, resident * (sysconf(_SC_PAGESIZE) / 1024),
               priv);
}

// Posts "window.Show" to the "zavik" message handler as soon as the script runs.
constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=utf-8><title>baseline</title></head>"
    "<body style='background:#3F0E40'><script>window.webkit.messageHandlers.zavik.postMessage('window.Show')</script>"
    "</body></html>";

}  // namespace

int main() {
  // Exits with 1 when GTK cannot start, for example with no display.
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  mark("shell-start");
  WebKitWebContext* ctx = webkit_web_context_new();
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(ctx), "zavik");
  // Every request on the scheme gets kPage, whatever its host or path.
  webkit_web_context_register_uri_scheme(
      ctx, "zavik",
      [](WebKitURISchemeRequest* req, gpointer) {
        GInputStream* s = g_memory_input_stream_new_from_data(kPage, gssize(std::strlen(kPage)), nullptr);
        webkit_uri_scheme_request_finish(req, s, gint64(std::strlen(kPage)), "text/html");
        g_object_unref(s);
      },
      nullptr, nullptr);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 600, 600);
  // The window is frameless and is not shown here. Only the page's first message makes it appear.
  gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
  gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // Defines window.__zavik in the top frame before any page script runs.
  WebKitUserScript* us = webkit_user_script_new("window.__zavik = {};", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);
  // The unary + turns the captureless lambda into a plain function pointer for G_CALLBACK.
  g_signal_connect(ucm, "script-message-received::zavik",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer w) {
                     // Only the first message is marked. Every message shows the window again.
                     static bool first = true;
                     if (first) {
                       first = false;
                       std::fprintf(stderr, "zavik-trace first-call name=window.Show\n");
                       mark("first-call");
                     }
                     gtk_widget_show(GTK_WIDGET(w));
                   }),
                   win);
  // The handler name must match both the signal detail and window.webkit.messageHandlers.zavik in
  // kPage.
  webkit_user_content_manager_register_script_message_handler(ucm, "zavik");
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
  gtk_container_add(GTK_CONTAINER(win), view);
  gtk_widget_show(view);
  mark("shell-ready");
  // The load-start mark comes straight after shell-ready, so the gap to first-call measures page
  // load and script alone.
  mark("page-load-start");
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "zavik://app/");
  // SIGTERM and SIGINT leave the main loop, and main then returns 0.
  auto quit = [](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  };
  g_unix_signal_add(SIGTERM, quit, nullptr);
  g_unix_signal_add(SIGINT, quit, nullptr);
  gtk_main();
  return 0;
}
