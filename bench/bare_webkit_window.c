/* The yardstick of the start-up bench (startup_bench.py): a bare WebKitGTK
 * window that loads a small page hidden and shows itself on load-finished.
 * Prints, on standard output, the CLOCK_MONOTONIC milliseconds at which it
 * showed the window ("shown MS"), at which the window's frame clock
 * finished its first paint after that ("painted MS") and at which the page
 * had run two animation frames once visible ("frames MS": the toplevel's
 * paint does not wait for the page's content to be composited), then keeps
 * running until it is terminated. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <time.h>
#include <webkit2/webkit2.h>

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1000.0 + (double)t.tv_nsec / 1e6;
}

static void on_after_paint(GdkFrameClock* clock, gpointer data) {
  (void)data;
  printf("painted %.1f\n", now_ms());
  fflush(stdout);
  g_signal_handlers_disconnect_by_func(clock, G_CALLBACK(on_after_paint), data);
}

static void on_frames(WebKitUserContentManager* manager, JSCValue* value, gpointer data) {
  (void)manager;
  (void)value;
  (void)data;
  printf("frames %.1f\n", now_ms());
  fflush(stdout);
}

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer window) {
  (void)view;
  if (event != WEBKIT_LOAD_FINISHED) return;
  gtk_widget_show_all(GTK_WIDGET(window));
  printf("shown %.1f\n", now_ms());
  fflush(stdout);
  GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(window));
  if (clock != NULL) g_signal_connect(clock, "after-paint", G_CALLBACK(on_after_paint), NULL);
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare WebKitGTK");
  gtk_window_set_default_size(GTK_WINDOW(window), 1320, 860);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::frames", G_CALLBACK(on_frames), NULL);
  webkit_user_content_manager_register_script_message_handler(content, "frames");
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), window);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_html(
      WEBKIT_WEB_VIEW(view),
      "<!doctype html><title>bare</title><body><h1>Bare</h1><p>A small page.</p><script>"
      "function frames() { requestAnimationFrame(function () { requestAnimationFrame(function () {"
      " webkit.messageHandlers.frames.postMessage(1); }); }); }"
      "addEventListener('load', function () { if (!document.hidden) { frames(); return; }"
      " document.addEventListener('visibilitychange', frames, { once: true }); });"
      "</script>",
      "about:blank");
  gtk_main();
  return 0;
}
