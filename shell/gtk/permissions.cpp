// What the pages may use: camera, microphone, device lists and the clipboard, for the UI's own
// top-frame documents only. WebKit names no requesting frame, so the decision rests on the top
// document; frames of outside content cannot ask, as the page scheme serves them sandboxed (an
// opaque origin, which the permissions policy keeps from devices).
#include "shell/gtk/gtk_shell_impl.h"
#include "shell/gtk/policy.h"

namespace zv::gtkshell {

namespace {

gtkbridge::Permission kindOf(WebKitPermissionRequest* request) {
  using gtkbridge::Permission;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return Permission::UserMedia;
  if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) return Permission::DeviceInfo;
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) return Permission::Clipboard;
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return Permission::Notification;
  return Permission::Other;
}

gboolean onPermission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
  const auto* w = static_cast<const GtkWin*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  if (w->appDocument && uri && gtkbridge::grantPermission(kindOf(request), uri))
    webkit_permission_request_allow(request);
  else webkit_permission_request_deny(request);
  return TRUE;
}

}  // namespace

void connectPermissions(GtkWin& w) { g_signal_connect(w.view, "permission-request", G_CALLBACK(onPermission), &w); }

}  // namespace zv::gtkshell
