/* The floor of a web page's memory for one large answer, the yardstick of
 * md_import_page_memory.mjs: a bare WebKitGTK view (the engine the
 * application embeds) loads a page that reads the answer's JSON text from a
 * file; once the text is in the page and its resident size has settled (the
 * engine's collector frees the read's own garbage within a few seconds),
 * the page parses it with a bare JSON.parse and keeps both, as any page that
 * parses an answer it holds does. Prints one JSON line: the text's length in
 * characters, the web process's resident size just before the parse and its
 * peak from then until the value is made (the peak is reset through
 * /proc/PID/clear_refs first), in MiB.
 * Usage: json_parse_floor ANSWER.json
 * Build: cc -O2 bench/json_parse_floor.c -o json_parse_floor \
 *          $(pkg-config --cflags --libs webkit2gtk-4.1) */
#include <dirent.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

static WebKitWebView* view;
static long text_chars;
static double before_mib;

/* The web process: our child whose name is WebKitWebProcess (cut to 15). */
static pid_t web_process(void) {
  DIR* proc = opendir("/proc");
  if (proc == NULL) return 0;
  pid_t found = 0;
  struct dirent* entry;
  while (found == 0 && (entry = readdir(proc)) != NULL) {
    char path[300];
    snprintf(path, sizeof path, "/proc/%s/status", entry->d_name);
    FILE* status = fopen(path, "r");
    if (status == NULL) continue;
    char line[256];
    int named = 0;
    long parent = 0;
    while (fgets(line, sizeof line, status) != NULL) {
      if (strncmp(line, "Name:", 5) == 0) named = strstr(line, "WebKitWebProces") != NULL;
      if (strncmp(line, "PPid:", 5) == 0) parent = strtol(line + 5, NULL, 10);
    }
    fclose(status);
    if (named && parent == getpid()) found = (pid_t)atol(entry->d_name);
  }
  closedir(proc);
  return found;
}

/* A field of /proc/PID/status in MiB ("VmRSS:", "VmHWM:"). */
static double status_mib(pid_t pid, const char* field) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
  FILE* status = fopen(path, "r");
  if (status == NULL) return -1;
  char line[256];
  double kib = -1;
  while (fgets(line, sizeof line, status) != NULL) {
    if (strncmp(line, field, strlen(field)) == 0) kib = strtod(line + strlen(field), NULL);
  }
  fclose(status);
  return kib / 1024.0;
}

static void reset_peak(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/clear_refs", (int)pid);
  FILE* refs = fopen(path, "w");
  if (refs == NULL) return;
  fputs("5", refs);
  fclose(refs);
}

static gboolean parse_when_settled(gpointer data) {
  static double last = -1;
  static int stable = 0;
  static int rounds = 0;
  (void)data;
  pid_t pid = web_process();
  double rss = status_mib(pid, "VmRSS:");
  /* Settled: the resident size moved less than 2 MiB over three half seconds (at most 30 s). */
  stable = last >= 0 && rss > last - 2 && rss < last + 2 ? stable + 1 : 0;
  last = rss;
  if (stable < 3 && ++rounds < 60) return G_SOURCE_CONTINUE;
  reset_peak(pid);
  before_mib = status_mib(pid, "VmRSS:");
  webkit_web_view_evaluate_javascript(view, "parse()", -1, NULL, NULL, NULL, NULL, NULL);
  return G_SOURCE_REMOVE;
}

static void on_message(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer data) {
  (void)manager;
  (void)data;
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  if (strncmp(text, "read ", 5) == 0) {
    text_chars = atol(text + 5);
    g_timeout_add(500, parse_when_settled, NULL);
  } else if (strcmp(text, "parsed") == 0) {
    pid_t pid = web_process();
    printf("{\"textChars\": %ld, \"beforeMiB\": %.0f, \"peakMiB\": %.0f, \"afterMiB\": %.0f}\n", text_chars, before_mib,
           status_mib(pid, "VmHWM:"), status_mib(pid, "VmRSS:"));
    fflush(stdout);
    gtk_main_quit();
  } else {
    fprintf(stderr, "json_parse_floor: %s\n", text);
    exit(1);
  }
  g_free(text);
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 2) {
    fprintf(stderr, "usage: json_parse_floor ANSWER.json\n");
    return 2;
  }
  char* path = realpath(argv[1], NULL);
  if (path == NULL) {
    perror(argv[1]);
    return 2;
  }
  char* directory = g_path_get_dirname(path);
  char* base = g_strconcat("file://", directory, "/", NULL);
  char* name = g_path_get_basename(path);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::floor", G_CALLBACK(on_message), NULL);
  webkit_user_content_manager_register_script_message_handler(content, "floor");
  view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  /* No memory cache: the page's text is the only copy of the file it keeps. */
  webkit_web_context_set_cache_model(webkit_web_view_get_context(view), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_allow_file_access_from_file_urls(settings, TRUE);
  GtkWidget* window = gtk_offscreen_window_new();
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);

  char* page = g_strdup_printf(
      "<!doctype html><title>floor</title><script>"
      "const post = (text) => webkit.messageHandlers.floor.postMessage(text);"
      "function parse() { window.value = JSON.parse(window.text); post('parsed'); }"
      "(() => { const request = new XMLHttpRequest();"
      " request.open('GET', '%s');"
      " request.onload = () => { window.text = request.responseText; post('read ' + window.text.length); };"
      " request.onerror = () => post('could not read the answer');"
      " request.send(); })();"
      "</script>",
      name);
  webkit_web_view_load_html(view, page, base);
  gtk_main();
  g_free(page);
  g_free(name);
  g_free(base);
  g_free(directory);
  free(path);
  return 0;
}
