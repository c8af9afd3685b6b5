// Where the pages may go: the policy decisions of the web view, page loads and web process ends.
#include <cstdio>

#include "shell/gtk/gtk_shell_impl.h"
#include "shell/gtk/policy.h"

namespace zv::gtkshell {

namespace {

void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<GtkWin*>(data);
  if (!w->widget) return;
  if (event == WEBKIT_LOAD_COMMITTED) {
    ++w->generation;
    w->outbox.take();
    const char* uri = webkit_web_view_get_uri(view);
    w->appDocument = uri && gtkbridge::isAppDocument(uri);
  } else if (event == WEBKIT_LOAD_FINISHED) {
    w->shell().pageLoaded(*w);
  }
}

gboolean onWebProcessGone(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  std::fprintf(stderr, "zavik: the page's web process ended (%s); reloading\n",
               reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory");
  webkit_web_view_reload(view);
  return FALSE;
}

void openOutside(GtkWin& w, const char* uri) {
  if (uri && gtkbridge::mainFrameNavigation(uri) == gtkbridge::Navigation::OpenOutside)
    w.shell().runTask([u = std::string(uri)] { (void)openURLWithSystem(u); });
}

// The main frame stays on the UI's own documents: web addresses open in the user's browser, and
// our own outside-content paths (page fetch, API replies, model files) are refused. Inline frames may
// show outside pages; they never get the runtime, and the scheme serves those paths sandboxed.
// The check runs on the response, the one decision WebKit marks as the main frame's; the request
// and the response address (after redirects) must both pass.
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* w = static_cast<GtkWin*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      auto* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      openOutside(*w, webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_main_frame_main_resource(rd)) return FALSE;
      const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(rd));
      const char* final = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(rd));
      auto decided = uri ? gtkbridge::mainFrameNavigation(uri) : gtkbridge::Navigation::Refuse;
      if (decided == gtkbridge::Navigation::Allow && (!final || gtkbridge::isAppDocument(final))) return FALSE;
      if (decided == gtkbridge::Navigation::Refuse && w->shell().smoke())
        std::fprintf(stderr, "zavik: refused a main-frame navigation to %s\n", uri ? uri : "(none)");
      if (w->widget && decided == gtkbridge::Navigation::OpenOutside) openOutside(*w, uri);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    default: return FALSE;
  }
}

}  // namespace

void connectNavigation(GtkWin& w) {
  g_signal_connect(w.view, "load-changed", G_CALLBACK(onLoadChanged), &w);
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(onDecidePolicy), &w);
  g_signal_connect(w.view, "web-process-terminated", G_CALLBACK(onWebProcessGone), &w);
}

}  // namespace zv::gtkshell
