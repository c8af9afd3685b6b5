// File dialogs and the about box.
#include "core/text.h"
#include "shell/gtk/gtk_shell_impl.h"
#include "shell/user_paths.h"

namespace zv::gtkshell {

// Builds the about box on the shell's thread, posting it when called from elsewhere, so a call
// from another thread returns before the box appears. The parent is the active window, else the
// first window, else none.
void GtkShell::showAbout() {
  auto show = [this] {
    GtkWindow* parent = nullptr;
    if (GtkWin* w = activeWindow()) parent = GTK_WINDOW(w->widget);
    gtk_show_about_dialog(parent, "program-name", "zavik", "version", ZAVIK_VERSION, "comments",
                          "Team collaboration with AI agents", nullptr);
  };
  if (onShellThread()) show();
  else post(show);
}

Result<std::optional<std::string>> GtkShell::openFileDialog(const DialogOptions& opts) {
  auto chosen = fileDialog(false, opts);
  // Only a picked path is granted: a cancelled dialog gives an empty optional and a failure gives
  // an error, and neither grants anything.
  if (chosen && *chosen) userpaths::grant(**chosen);  // a picked file may be uploaded from disk
  return chosen;
}
// A save dialog grants no path.
Result<std::optional<std::string>> GtkShell::saveFileDialog(const DialogOptions& opts) {
  return fileDialog(true, opts);
}

Result<std::optional<std::string>> GtkShell::fileDialog(bool save, const DialogOptions& opts) {
  using Answer = Result<std::optional<std::string>>;
  // The lambda runs on the shell's thread, and the caller waits until the dialog's response
  // handler calls done.
  return await<std::optional<std::string>>([this, save, opts](std::function<void(Answer)> done) {
    GtkWindow* parent = nullptr;
    // The parent is the last window named "main" that still has a widget. When there is none, the
    // dialog is not modal.
    for (auto& w : windows_)
      if (w->options().name == "main" && w->widget) parent = GTK_WINDOW(w->widget);
    std::string title = validUtf8(opts.title.empty() ? (save ? "Save File" : "Open File") : opts.title);
    GtkFileChooserNative* d = gtk_file_chooser_native_new(
        title.c_str(), parent, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
    for (const auto& f : opts.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, validUtf8(f.displayName).c_str());
      std::string_view patterns = f.pattern;
      // Splits on ';' and trims each piece, so "*.png; *.jpg;;" adds "*.png" and "*.jpg" and skips
      // the empty pieces.
      while (!patterns.empty()) {
        size_t semi = patterns.find(';');
        std::string p(text::trim(patterns.substr(0, semi)));
        if (!p.empty()) gtk_file_filter_add_pattern(filter, p.c_str());
        patterns = semi == std::string_view::npos ? std::string_view() : patterns.substr(semi + 1);
      }
      gtk_file_chooser_add_filter(fc, filter);  // takes the floating reference
    }
    if (!opts.defaultDirectory.empty()) gtk_file_chooser_set_current_folder(fc, opts.defaultDirectory.c_str());
    if (save) {
      gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
      if (!opts.defaultFilename.empty()) gtk_file_chooser_set_current_name(fc, validUtf8(opts.defaultFilename).c_str());
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), parent != nullptr);
    // done is moved to the heap and travels as the handler's data. The destroy notifier deletes it
    // once the handler is disconnected.
    g_signal_connect_data(
        d, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
          auto* done = static_cast<std::function<void(Answer)>*>(data);
          std::optional<std::string> path;
          // Any response but accept, such as cancelling or closing, answers with an empty optional
          // rather than an error.
          if (response == GTK_RESPONSE_ACCEPT) {
            if (gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
              path = f;
              g_free(f);
            }
          }
          (*done)(path);
          g_signal_handlers_disconnect_by_data(dialog, data);
          // Releases the reference taken by gtk_file_chooser_native_new, which kept the dialog
          // alive while it was shown.
          g_object_unref(dialog);
        }),
        new std::function<void(Answer)>(std::move(done)),
        [](gpointer data, GClosure*) { delete static_cast<std::function<void(Answer)>*>(data); }, GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
  });
}

}  // namespace zv::gtkshell
