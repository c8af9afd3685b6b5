// The application menu as actions with accelerators, and the context menu of the pages.
#include "shell/gtk/gtk_shell_impl.h"

namespace zv::gtkshell {

namespace {

// Letters and digits are lowercased, and each run of other characters becomes a single hyphen;
// trailing hyphens are then dropped. For example, "Toggle Log Panel" becomes
// "item-toggle-log-panel", and "Preferences…" becomes "item-preferences" because the ellipsis
// bytes are not ASCII alphanumerics. An empty label gives "item". Labels that map to the same name
// share one action.
std::string actionName(std::string_view label) {
  std::string out = "item-";
  for (char ch : label) {
    if (g_ascii_isalnum(ch)) out += char(g_ascii_tolower(ch));
    else if (out.back() != '-') out += '-';
  }
  while (out.back() == '-') out.pop_back();
  return out;
}

// The callback is copied to the heap and owned by the signal connection, whose destroy notifier
// deletes it. The action map keeps its own reference, so the local one is dropped.
void addAction(GtkApplication* app, const std::string& name, std::function<void()> fn) {
  GSimpleAction* a = g_simple_action_new(name.c_str(), nullptr);
  g_signal_connect_data(
      a, "activate",
      G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }),
      new std::function<void()>(std::move(fn)),
      [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }, GConnectFlags(0));
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(a));
  g_object_unref(a);
}

void setAccel(GtkApplication* app, const std::string& action, const std::string& accel) {
  // An empty accelerator leaves any accelerators already set for the action unchanged.
  if (accel.empty()) return;
  const char* accels[] = {accel.c_str(), nullptr};
  gtk_application_set_accels_for_action(app, ("app." + action).c_str(), accels);
}

gboolean onContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer data) {
  auto* w = static_cast<GtkWin*>(data);
  // A destroyed window gets WebKit's menu unchanged.
  if (!w->widget) return FALSE;
  GtkShell* shell = &w->shell();
  // The application menu, which GTK desktops do not show for a window without a menu bar.
  WebKitContextMenu* sub = webkit_context_menu_new();
  struct Item {
    const char* action;
    const char* label;
  };
  for (auto [action, label] :
       {Item{"item-preferences", "Preferences…"}, Item{"item-toggle-log-panel", "Toggle Log Panel"},
        Item{"item-copy-logs-to-clipboard", "Copy Logs to Clipboard"}, Item{"item-clear-logs", "Clear Logs"},
        Item{"about", "About zavik"}}) {
    // Items whose action has not been installed by setMenu are skipped. The names here must match
    // what actionName produces from the menu labels.
    GAction* a = g_action_map_lookup_action(G_ACTION_MAP(shell->application()), action);
    if (a) webkit_context_menu_append(sub, webkit_context_menu_item_new_from_gaction(a, label, nullptr));
  }
  // If none of the actions exist, the page's menu is left as WebKit built it.
  if (webkit_context_menu_get_n_items(sub) == 0) {
    g_object_unref(sub);
    return FALSE;
  }
  // Editing items stay; browsing ones would take the single page of the app elsewhere.
  for (GList* l = webkit_context_menu_get_items(menu); l;) {
    auto* item = static_cast<WebKitContextMenuItem*>(l->data);
    // The next link is taken before the current item may be removed, since removal invalidates it.
    l = l->next;
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
      case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
      case WEBKIT_CONTEXT_MENU_ACTION_STOP:
      case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW: webkit_context_menu_remove(menu, item); break;
      default: break;
    }
  }
  // A separator is added only when the page's own items are still present.
  if (webkit_context_menu_get_n_items(menu) > 0)
    webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
  webkit_context_menu_append(menu, webkit_context_menu_item_new_with_submenu("zavik", sub));
  return FALSE;
}

}  // namespace

// The menu becomes application actions with accelerators, and the application's menu model.
// Items of other desktops (Services, Hide Others, Show All) have no counterpart here.
void GtkShell::setMenu(Menu menu) {
  // The menu is moved into the closure and stored in menu_ only when the install runs on the shell
  // thread.
  auto install = [this, menu = std::move(menu)]() mutable {
    menu_ = std::move(menu);
    GMenu* bar = g_menu_new();
    for (auto& sub : menu_.submenus) {
      GMenu* submenu = g_menu_new();
      GMenu* section = g_menu_new();
      // Only non-empty sections are appended, so consecutive separators or a leading separator
      // produce no empty section. A fresh section is always started afterwards.
      auto closeSection = [&] {
        if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0)
          g_menu_append_section(submenu, nullptr, G_MENU_MODEL(section));
        g_object_unref(section);
        section = g_menu_new();
      };
      for (auto& item : sub.items) {
        switch (item.kind) {
          case MenuItem::Kind::Separator: closeSection(); break;
          case MenuItem::Kind::Action: {
            std::string name = actionName(item.label);
            addAction(
                gapp_, name, item.action ? item.action : [] {});
            setAccel(gapp_, name, gtkbridge::gtkAccelerator(item.accelerator));
            g_menu_append(section, item.label.c_str(), ("app." + name).c_str());
            break;
          }
          case MenuItem::Kind::Role: {
            if (item.role == "about") {
              addAction(gapp_, "about", [this] { showAbout(); });
              g_menu_append(section, "About zavik", "app.about");
            } else if (item.role == "quit") {
              addAction(gapp_, "quit", [this] { quit(); });
              // Quit always gets <Primary>q regardless of what the menu says.
              setAccel(gapp_, "quit", "<Primary>q");
              g_menu_append(section, "Quit", "app.quit");
            } else if (item.role == "hide") {
              addAction(gapp_, "hide", [this] {
                // Every window that still has a widget is minimised.
                for (auto& w : windows_)
                  if (w->widget) gtk_window_iconify(GTK_WINDOW(w->widget));
              });
              g_menu_append(section, "Hide", "app.hide");
            } else if (item.role == "editmenu") {
              // Keys stay with the page (a terminal needs its Ctrl+C); the items act on the
              // focused page through WebKit's editing commands.
              struct Edit {
                const char* action;
                const char* label;
                const char* command;
              };
              // The null entries act as separators and close the current section.
              const Edit edits[] = {{"undo", "Undo", WEBKIT_EDITING_COMMAND_UNDO},
                                    {"redo", "Redo", WEBKIT_EDITING_COMMAND_REDO},
                                    {nullptr, nullptr, nullptr},
                                    {"cut", "Cut", WEBKIT_EDITING_COMMAND_CUT},
                                    {"copy", "Copy", WEBKIT_EDITING_COMMAND_COPY},
                                    {"paste", "Paste", WEBKIT_EDITING_COMMAND_PASTE},
                                    {"delete", "Delete", "Delete"},
                                    {nullptr, nullptr, nullptr},
                                    {"select-all", "Select All", WEBKIT_EDITING_COMMAND_SELECT_ALL}};
              for (const auto& e : edits) {
                if (!e.action) {
                  closeSection();
                  continue;
                }
                // The command is copied into the closure because the edits array does not outlive
                // this loop.
                addAction(gapp_, e.action, [this, cmd = std::string(e.command)] {
                  // The command goes to whichever window is active when the item is activated, not
                  // when the menu was built.
                  if (GtkWin* w = activeWindow(); w && w->view)
                    webkit_web_view_execute_editing_command(w->view, cmd.c_str());
                });
                g_menu_append(section, e.label, (std::string("app.") + e.action).c_str());
              }
            }
            break;
          }
        }
      }
      closeSection();
      // The last closeSection leaves a new empty section, which is released here.
      g_object_unref(section);
      g_menu_append_submenu(bar, sub.label.c_str(), G_MENU_MODEL(submenu));
      g_object_unref(submenu);
    }
    gtk_application_set_menubar(gapp_, G_MENU_MODEL(bar));
    g_object_unref(bar);
  };
  // On the shell thread the menu is installed at once; from any other thread it is posted.
  if (onShellThread()) install();
  else post(std::move(install));
}

// The window is the handler's data, so destroyed() removes this handler when it disconnects by
// data on the view.
void connectContextMenu(GtkWin& w) { g_signal_connect(w.view, "context-menu", G_CALLBACK(onContextMenu), &w); }

}  // namespace zv::gtkshell
