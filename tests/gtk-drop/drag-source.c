// A window that offers one file as text/uri-list when dragged from, for the GTK drop test.
// Usage: drag-source FILE X Y      (the window's top-left corner on the screen, 160x160 pixels)
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>

// The file URI built in main from argv[1], kept for the process's life and handed out on every
// drag.
static gchar* uri;

// Answers the drop target with a NULL-terminated list holding the one URI.
static void onDragDataGet(GtkWidget* w, GdkDragContext* ctx, GtkSelectionData* data, guint info, guint time,
                          gpointer user) {
  (void)w, (void)ctx, (void)info, (void)time, (void)user;
  gchar* uris[] = {uri, NULL};
  gtk_selection_data_set_uris(data, uris);
}

// Prints the numeric drag action the drop target chose, so the driving test can tell whether the
// drop was taken.
static void onDragEnd(GtkWidget* w, GdkDragContext* ctx, gpointer user) {
  (void)w, (void)user;
  printf("drag-end action=%d\n", (int)gdk_drag_context_get_selected_action(ctx));
  fflush(stdout);
}

// Tells the test that the window is on screen. Returning FALSE lets other map-event handlers run.
static gboolean onMapped(GtkWidget* w, GdkEvent* e, gpointer user) {
  (void)w, (void)e, (void)user;
  printf("ready\n");
  fflush(stdout);
  return FALSE;
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  // Checked after gtk_init, which removes GTK's own options from argv.
  if (argc != 4) {
    fprintf(stderr, "usage: drag-source FILE X Y\n");
    return 2;
  }
  GError* err = NULL;
  // Fails with err set when argv[1] is not an absolute path.
  uri = g_filename_to_uri(argv[1], NULL, &err);
  if (!uri) {
    fprintf(stderr, "drag-source: %s\n", err->message);
    return 2;
  }
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "zavik-drag-source");
  gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(win), 160, 160);
  gtk_window_move(GTK_WINDOW(win), atoi(argv[2]), atoi(argv[3]));
  // The label has no window of its own, so the event box is what receives the button presses that
  // start a drag.
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new("drag me"));
  gtk_container_add(GTK_CONTAINER(win), box);
  GtkTargetEntry target = {"text/uri-list", 0, 0};
  // A drag starts with the first button and offers only the copy action.
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(onDragDataGet), NULL);
  g_signal_connect(box, "drag-end", G_CALLBACK(onDragEnd), NULL);
  g_signal_connect(win, "map-event", G_CALLBACK(onMapped), NULL);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
