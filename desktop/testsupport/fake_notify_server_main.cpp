// zv-fake-notify-server: a notification server on the session bus for the desktop smoke test.
// Prints one line per notification, badge signal and click, flushed, until SIGTERM or SIGINT.
//   --click-after-ms=N   click every notification that offers a default action, N ms after it arrived
//   --markup             advertise body markup
#include <glib-unix.h>
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "desktop/testsupport/fake_notification_server.h"

using zv::testing::FakeNotificationServer;

int main(int argc, char** argv) {
  FakeNotificationServer::Options opts;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--click-after-ms=")) opts.clickAfterMs = std::atoi(a.c_str() + 17);
    else if (a == "--markup") opts.bodyMarkup = true;
    else {
      std::fprintf(stderr, "usage: zv-fake-notify-server [--click-after-ms=N] [--markup]\n");
      return 2;
    }
  }
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!addr || !*addr) {
    std::fprintf(stderr, "zv-fake-notify-server: DBUS_SESSION_BUS_ADDRESS is not set\n");
    return 1;
  }
  auto server = FakeNotificationServer::start(addr, opts);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().text().c_str());
    return 1;
  }
  (*server)->onNotification([](const FakeNotificationServer::Notification& n) {
    std::string actions;
    for (const auto& a : n.actions) actions += (actions.empty() ? "" : ",") + a;
    std::printf("notify id=%u app=%s summary=%s body=%s actions=%s\n", n.id, n.appName.c_str(), n.summary.c_str(),
                n.body.c_str(), actions.c_str());
    std::fflush(stdout);
  });
  (*server)->onBadge([](const FakeNotificationServer::Badge& b) {
    std::printf("badge app=%s count=%lld visible=%s\n", b.appUri.c_str(), static_cast<long long>(b.count),
                b.visible ? "true" : "false");
    std::fflush(stdout);
  });
  (*server)->onClick([](uint32_t id) {
    std::printf("clicked id=%u\n", id);
    std::fflush(stdout);
  });
  std::printf("ready\n");
  std::fflush(stdout);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  auto quit = [](gpointer l) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(l));
    return G_SOURCE_REMOVE;
  };
  g_unix_signal_add(SIGTERM, quit, loop);
  g_unix_signal_add(SIGINT, quit, loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return 0;
}
