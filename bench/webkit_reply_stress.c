/* A bare WebKitGTK program (no code of the application) that exchanges
 * script messages the way a desktop shell's IPC bridge does: the page posts
 * messages of several megabytes with a reply expected; the native side reads
 * their string properties, keeps the reply and the message's JSCContext, and
 * answers later from the main loop (after 0 to MAX_DELAY_MS), either at once
 * or, for an answer of 16 MiB or more, by a token the page then reads in
 * pieces of 4 MiB, each answered while its own message is handled.
 *
 * Usage: webkit_reply_stress ROUNDS [MAX_DELAY_MS [current] [overlap] [pin] [text]]
 * Each answer's value is created in the context of the message it answers,
 * kept until then, or with "current" in the context of the last message
 * received (the engine's current shared context). With "overlap" each round
 * also reads an answer of 40 MB in pieces while the body is posted, as a
 * page does that opens its last large document when it starts and is given
 * a file to import meanwhile. With "pin" every message's context is kept to
 * the end (no context is ever released by this program). With "text" the
 * answers go back as the reply's message text (the page's promise rejects
 * with an Error carrying it) and no context is kept at all. Prints one line per round and "done" at the
 * end; a fault ends the process with its signal.
 * Build: cc -O2 webkit_reply_stress.c -o webkit_reply_stress \
 *   $(pkg-config --cflags --libs webkit2gtk-4.1) */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

static int g_rounds = 0;
static int g_max_delay_ms = 15000;
static gboolean g_current_mode = FALSE;
static gboolean g_overlap = FALSE;
static gboolean g_text_replies = FALSE; /* "text": answers as the reply's message text, no value */
static GPtrArray* g_pinned = NULL; /* "pin": every message's context, kept to the end */
static JSCContext* g_last_context = NULL; /* "current" mode: the last message's context */
static char* g_kept = NULL;               /* the answer read in pieces */
static size_t g_kept_size = 0;
static size_t g_kept_read = 0;

typedef struct {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  size_t answer_bytes;
} Pending;

static char* property_text(JSCValue* object, const char* name, gsize* size) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  char* text = NULL;
  *size = 0;
  if (value != NULL && jsc_value_is_string(value)) {
    GBytes* bytes = jsc_value_to_string_as_bytes(value);
    const char* data = g_bytes_get_data(bytes, size);
    text = g_malloc(*size + 1);
    if (*size > 0) memcpy(text, data, *size);
    text[*size] = '\0';
    g_bytes_unref(bytes);
  }
  if (value != NULL) g_object_unref(value);
  return text;
}

static void reply_with(WebKitScriptMessageReply* reply, JSCContext* context, const char* text) {
  if (g_text_replies) {
    /* The page's promise is rejected with an Error whose message is the text: no
       value is made in any context of this process. */
    webkit_script_message_reply_return_error_message(reply, text);
    return;
  }
  JSCContext* used = g_current_mode && g_last_context != NULL ? g_last_context : context;
  JSCValue* value = jsc_value_new_string(used, text);
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

/* A JSON-ish answer of `bytes` bytes. */
static char* make_answer(char status, size_t bytes) {
  char* text = g_malloc(bytes + 1);
  text[0] = status;
  for (size_t i = 1; i < bytes; ++i) text[i] = (char)('a' + i % 26);
  text[bytes] = '\0';
  return text;
}

static gboolean answer_later(gpointer data) {
  Pending* pending = data;
  if (pending->answer_bytes >= ((size_t)16 << 20)) {
    g_free(g_kept);
    g_kept = make_answer('x', pending->answer_bytes);
    g_kept_size = pending->answer_bytes;
    g_kept_read = 1;
    reply_with(pending->reply, pending->context, "2token");
  } else {
    char* text = make_answer('1', pending->answer_bytes);
    reply_with(pending->reply, pending->context, text);
    g_free(text);
  }
  webkit_script_message_reply_unref(pending->reply);
  if (pending->context != NULL) g_object_unref(pending->context);
  g_free(pending);
  return G_SOURCE_REMOVE;
}

static gboolean on_message(WebKitUserContentManager* manager, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  (void)manager;
  (void)data;
  if (!jsc_value_is_object(message)) return FALSE;
  JSCContext* context = jsc_value_get_context(message);
  if (g_pinned != NULL && (g_pinned->len == 0 || g_ptr_array_index(g_pinned, g_pinned->len - 1) != context))
    g_ptr_array_add(g_pinned, g_object_ref(context));
  if (g_last_context != context) {
    if (g_last_context != NULL) g_object_unref(g_last_context);
    g_last_context = g_object_ref(context);
  }
  gsize size = 0;
  char* command = property_text(message, "command", &size);
  char* json = property_text(message, "json", &size);
  char* headers = property_text(message, "headers", &size);
  if (command != NULL && strcmp(command, "read") == 0) {
    /* A piece of the kept answer, answered while this message is handled. */
    size_t left = g_kept != NULL ? g_kept_size - g_kept_read : 0;
    size_t piece = left < ((size_t)4 << 20) ? left : ((size_t)4 << 20);
    char* text = g_malloc(piece + 2);
    text[0] = piece == left ? 'e' : 'c';
    if (piece > 0) memcpy(text + 1, g_kept + g_kept_read, piece);
    text[piece + 1] = '\0';
    g_kept_read += piece;
    reply_with(reply, context, text);
    g_free(text);
  } else if (command != NULL && strcmp(command, "done") == 0) {
    printf("round %s\n", json != NULL ? json : "?");
    fflush(stdout);
    if (json != NULL && atoi(json) >= g_rounds) {
      printf("done\n");
      fflush(stdout);
      gtk_main_quit();
    }
  } else {
    Pending* pending = g_new0(Pending, 1);
    pending->reply = webkit_script_message_reply_ref(reply);
    pending->context = g_text_replies ? NULL : g_object_ref(context);
    /* A body of megabytes answers a document of eight times its size. */
    if (command != NULL && strcmp(command, "open") == 0) {
      pending->answer_bytes = 40000000;
      g_timeout_add(0, answer_later, pending);
    } else {
      /* One answer is read in pieces at a time: with "overlap" that is the opened document's. */
      pending->answer_bytes = size > 1000000 && !g_overlap ? 8 * size : 64;
      g_timeout_add(g_random_int_range(0, g_max_delay_ms + 1), answer_later, pending);
    }
  }
  g_free(command);
  g_free(json);
  g_free(headers);
  return TRUE;
}

static const char kPage[] =
    "<!doctype html><title>stress</title><body><script>\n"
    "const post = (command, json) => webkit.messageHandlers.bridge.postMessage({ key: 'k', command, json, headers: '{}' })\n"
    "  .catch((error) => { if (error instanceof Error && error.name === 'Error') return error.message; throw error; });\n"
    "async function call(command, json) {\n"
    "  let answer = await post(command, json);\n"
    "  if (answer[0] !== '2') return answer.length;\n"
    "  let total = 0;\n"
    "  for (;;) { const piece = await post('read', '{}'); total += piece.length; if (piece[0] === 'e') return total; }\n"
    "}\n"
    "const overlap = location.hash === '#overlap';\n"
    "async function run() {\n"
    "  for (let round = 1; ; round++) {\n"
    "    const parts = [];\n"
    "    for (let i = 0, size = 0; size < 5000000; i++) { const p = '## Section ' + i + ' r' + round + '\\n\\nText *x* [l](https://e/' + i + ').\\n\\n'; parts.push(p); size += p.length; }\n"
    "    const body = JSON.stringify({ title: 'Import ' + round, markdown: parts.join('') });\n"
    "    if (overlap) {\n"
    "      // A large document read in pieces while a large body is posted, as a page that opens the\n"
    "      // last document when it starts and is given a file to import meanwhile.\n"
    "      const opened = call('open', JSON.stringify({ bytes: 40000000 }));\n"
    "      await new Promise((resolve) => setTimeout(resolve, Math.random() * 50));\n"
    "      await Promise.all([opened, call('import', body)]);\n"
    "    } else {\n"
    "      const small = call('bootstrap', '{}');\n"
    "      await call('import', body);\n"
    "      await small;\n"
    "    }\n"
    "    await post('done', String(round));\n"
    "  }\n"
    "}\n"
    "run();\n"
    "</script>";

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 2) {
    fprintf(stderr, "usage: %s ROUNDS [MAX_DELAY_MS [kept|current]]\n", argv[0]);
    return 2;
  }
  g_rounds = atoi(argv[1]);
  if (argc > 2) g_max_delay_ms = atoi(argv[2]);
  for (int i = 3; i < argc; ++i) {
    if (strcmp(argv[i], "current") == 0) g_current_mode = TRUE;
    if (strcmp(argv[i], "overlap") == 0) g_overlap = TRUE;
    if (strcmp(argv[i], "text") == 0) g_text_replies = TRUE;
    if (strcmp(argv[i], "pin") == 0) g_pinned = g_ptr_array_new();
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::bridge", G_CALLBACK(on_message), NULL);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bridge", NULL);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, g_overlap ? "about:blank#overlap" : "about:blank");
  gtk_main();
  return 0;
}
