/*
 * Tests the GTK shell's document policy with no display: which zavik URIs count as the UI's own
 * documents, where a main-frame navigation goes, and which permission kinds a document gets. Each
 * test walks a table of cases through one policy function and puts the URI in the failure message,
 * so a failing row names itself.
 */
#include "shell/gtk/policy.h"

#include <gtest/gtest.h>

using namespace zv::gtkbridge;

// Outside content in every spelling the web front would still route there.
TEST(GtkPolicy, DocumentsOfTheUiTree) {
  // One row: a URI and whether isAppDocument must accept it.
  struct Case {
    const char* uri;
    bool app;
  } cases[] = {
      {"zavik://app/", true},
      {"zavik://app/index.html", true},
      {"zavik://app/huddle-window", true},
      {"zavik://app/assets/index-3f2a.js", true},
      {"zavik://app/channels/api", true},  // "api" deeper down is a UI route
      {"zavik://app/apis/x", true},
      {"zavik://app/modelsx", true},
      {"zavik://app/?next=/api/v1/x", true},  // the query is not the path
      {"zavik://app/#/api/", true},
      {"zavik://app/web-proxy?url=https%3A%2F%2Fexample.test%2F", false},
      {"zavik://app/web-proxy", false},
      {"zavik://app/api/v1/files/f1", false},
      {"zavik://app/api", false},
      {"zavik://app/models/parakeet/index.html", false},
      {"zavik://app/API/v1/x", false},
      {"zavik://app/%61pi/v1/x", false},
      {"zavik://app/%2561pi/v1/x", false},
      {"zavik://app/%77eb-proxy?url=x", false},
      {"zavik://app/x/../api/v1/x", false},
      {"zavik://app/x/%2e%2e/models/m", false},
      {"zavik://app/x%2f..%2fapi/v1/x", false},
      {"zavik://app/./api/v1/x", false},
      {"zavik://app//api/v1/x", false},
      {"zavik://app/%2fapi/v1/x", false},
      {"zavik://app/\\api/v1/x", false},
      {"zavik://app/..//models/m", false},
      {"zavik://app", false},
      {"zavik://apps/", false},
      {"http://app/", false},
      {"about:blank", false},
      {"", false},
  };
  // The trickier rows are undone step by step. For "x%2f..%2fapi" the raw first segment is
  // "x%2f..%2fapi"; one decode gives "/x/../api/v1/x", where ".." drops "x" and leaves "api". For
  // "%2561pi" two decodes are needed: first "%61pi", then "api".
  for (const auto& c : cases) EXPECT_EQ(isAppDocument(c.uri), c.app) << c.uri;
}

// Main-frame navigation: the UI's own documents stay, web and mail addresses leave for the
// browser, and everything else is refused, including other zavik hosts and the outside-content
// paths.
TEST(GtkPolicy, MainFrameNavigation) {
  struct Case {
    const char* uri;
    Navigation want;
  } cases[] = {
      {"zavik://app/", Navigation::Allow},
      {"zavik://app/huddle-window", Navigation::Allow},
      {"https://example.test/page", Navigation::OpenOutside},
      {"http://127.0.0.1:9/x", Navigation::OpenOutside},
      {"mailto:someone@example.test", Navigation::OpenOutside},
      {"zavik://app/web-proxy?url=https%3A%2F%2Fexample.test", Navigation::Refuse},
      {"zavik://app/api/v1/me", Navigation::Refuse},
      {"zavik://app/%6dodels/m/x.html", Navigation::Refuse},
      {"zavik://app/a/%2E%2E/api/v1/me", Navigation::Refuse},
      {"zavik://other/", Navigation::Refuse},
      {"file:///etc/passwd", Navigation::Refuse},
      {"javascript:alert(1)", Navigation::Refuse},
      {"data:text/html,x", Navigation::Refuse},
      {"about:blank", Navigation::Refuse},
  };
  // Both sides are compared as int so that a failing row prints plain numbers instead of an enum
  // class.
  for (const auto& c : cases) EXPECT_EQ(int(mainFrameNavigation(c.uri)), int(c.want)) << c.uri;
}

TEST(GtkPolicy, Permissions) {
  struct Case {
    Permission kind;
    const char* uri;
    bool granted;
  } cases[] = {
      {Permission::UserMedia, "zavik://app/huddle-window", true},
      {Permission::DeviceInfo, "zavik://app/huddle-window", true},
      {Permission::Clipboard, "zavik://app/", true},
      {Permission::Notification, "zavik://app/", false},
      {Permission::Other, "zavik://app/", false},
      {Permission::UserMedia, "zavik://app/web-proxy?url=x", false},
      {Permission::UserMedia, "zavik://app/api/v1/x", false},
      {Permission::DeviceInfo, "zavik://app/%61pi/v1/x", false},
      {Permission::Clipboard, "zavik://app/models/m", false},
      {Permission::UserMedia, "https://example.test/", false},
      {Permission::UserMedia, "", false},
  };
  // The kind is printed as its enumerator number next to the URI, which identifies the failing
  // row.
  for (const auto& c : cases) EXPECT_EQ(grantPermission(c.kind, c.uri), c.granted) << int(c.kind) << " " << c.uri;
}
