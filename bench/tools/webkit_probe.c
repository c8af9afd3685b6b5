/* The same page in a bare WebKitGTK window, with WebKit's defaults or with the memory settings the GTK
 * shell uses (memory pressure limits for the web and network processes, document-viewer cache model, no
 * page cache), so that the settings' own effect is measured apart from everything else the host does.
 * Usage: webkit_probe URL default|tuned */
#include <string.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  gtk_init(&argc, &argv);
  gboolean tuned = strcmp(argv[2], "tuned") == 0;
  WebKitWebContext* ctx;
  if (tuned) {
    WebKitMemoryPressureSettings* net = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(net, 128);
    webkit_memory_pressure_settings_set_conservative_threshold(net, 0.5);
    webkit_memory_pressure_settings_set_strict_threshold(net, 0.75);
    webkit_website_data_manager_set_memory_pressure_settings(net);
    webkit_memory_pressure_settings_free(net);
    WebKitMemoryPressureSettings* web = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(web, 384);
    webkit_memory_pressure_settings_set_conservative_threshold(web, 0.33);
    webkit_memory_pressure_settings_set_strict_threshold(web, 0.5);
    webkit_memory_pressure_settings_set_poll_interval(web, 5);
    ctx = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", web, NULL));
    webkit_memory_pressure_settings_free(web);
    webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  } else {
    ctx = webkit_web_context_new();
  }
  WebKitSettings* settings = webkit_settings_new();
  if (tuned) webkit_settings_set_enable_page_cache(settings, FALSE);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 1280, 800);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "settings", settings, NULL));
  gtk_container_add(GTK_CONTAINER(win), view);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
