#include <gtk/gtk.h>

#include <cstdlib>

#include "desktop/platform/dialogs/dialogs.h"
#include "desktop/platform/shell/script_dialogs.h"
#include "desktop/platform/shell/shell.h"

namespace orvo::desktop::platform {
namespace {

enum class DialogKind { Open, Save };

// Runs on the main thread: the native chooser is modal and runs its own loop,
// which the application's end closes as a cancel (nothing chosen); once the
// end has begun nothing is shown.
std::optional<DialogAnswer> run_chooser(shell::OpenDialogs& dialogs, DialogKind kind,
                                        const DialogRequest& request) {
  if (dialogs.ending()) return std::nullopt;
  bool save = kind == DialogKind::Save;
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      save ? "保存" : "打开", nullptr, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
      save ? "保存" : "打开", "取消");
  GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
  for (const FileFilter& filter : request.filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const std::string& extension : filter.extensions)
      gtk_file_filter_add_pattern(gtk_filter, extension_glob(extension).c_str());
    gtk_file_chooser_add_filter(files, gtk_filter);  // takes the floating reference
  }
  if (save) {
    // The caller asks before anything is replaced, about the name it really
    // writes (the toolkit's own question would come first, about the name as
    // typed, with "Replace" focused).
    gtk_file_chooser_set_do_overwrite_confirmation(files, FALSE);
    if (!request.folder.empty()) gtk_file_chooser_set_current_folder(files, request.folder.c_str());
    if (!request.default_name.empty()) gtk_file_chooser_set_current_name(files, request.default_name.c_str());
  }
  std::optional<DialogAnswer> answer;
  // Hidden, the chooser's loop ends with no answer.
  const std::size_t shown = *dialogs.open([chooser] { gtk_native_dialog_hide(GTK_NATIVE_DIALOG(chooser)); });
  const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser));
  dialogs.closed(shown);
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* name = gtk_file_chooser_get_filename(files)) {
      answer = DialogAnswer(std::filesystem::path(name));
      g_free(name);
    } else if (char* uri = gtk_file_chooser_get_uri(files)) {
      answer = DialogAnswer(DialogUrl{uri});
      g_free(uri);
    }
  }
  g_object_unref(chooser);
  return answer;
}

// The window a question belongs to: the application's active one, else its
// first window on the screen (an export window draws off-screen).
GtkWindow* question_parent() {
  GList* toplevels = gtk_window_list_toplevels();
  GtkWindow* parent = nullptr;
  for (GList* node = toplevels; node != nullptr && parent == nullptr; node = node->next) {
    auto* window = GTK_WINDOW(node->data);
    if (gtk_window_is_active(window)) parent = window;
  }
  for (GList* node = toplevels; node != nullptr && parent == nullptr; node = node->next) {
    auto* window = GTK_WINDOW(node->data);
    if (!GTK_IS_OFFSCREEN_WINDOW(window) && gtk_widget_get_visible(GTK_WIDGET(window)) &&
        gtk_window_get_window_type(window) == GTK_WINDOW_TOPLEVEL &&
        gtk_window_get_transient_for(window) == nullptr)
      parent = window;
  }
  g_list_free(toplevels);
  return parent;
}

// Runs on the main thread: the question is modal and runs its own loop, which
// the application's end closes as "取消" does; once the end has begun the
// answer is no without a question.
bool ask_replace(shell::OpenDialogs& dialogs, const std::filesystem::path& path) {
  if (dialogs.ending()) return false;
  GtkWindow* parent = question_parent();
  const std::string name = path.filename().string();
  const std::string folder = path.parent_path().filename().string();
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "“%s”已存在，要替换它吗？", name.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog),
                                           "“%s”中已有同名文件，替换后它原有的内容将被覆盖。",
                                           (folder.empty() ? path.parent_path().string() : folder).c_str());
  if (parent != nullptr) gtk_window_set_title(GTK_WINDOW(dialog), gtk_window_get_title(parent));
  shell::add_layout_buttons(GTK_DIALOG(dialog), shell::question_layout("替换"));
  const std::size_t shown =
      *dialogs.open([dialog] { gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL); });
  const bool replace = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT;
  dialogs.closed(shown);
  gtk_widget_destroy(dialog);
  return replace;
}

// The question on the main thread, asked from any thread; no when the event
// loop has ended.
bool ask_replace_on_main(shell::Shell& shell, const std::filesystem::path& path) {
  auto answer = shell.call_on_main<bool>(
      [&shell, &path]() -> shell::ShellResult<bool> { return ask_replace(shell.open_dialogs(), path); });
  return answer && *answer;
}

class GtkDialogs final : public Dialogs {
 public:
  explicit GtkDialogs(shell::Shell& shell) : m_shell(&shell) {}
  std::optional<DialogAnswer> open_file(const DialogRequest& request) override {
    return run(DialogKind::Open, request);
  }
  std::optional<DialogAnswer> save_file(const DialogRequest& request) override {
    return run(DialogKind::Save, request);
  }
  bool confirm_replace(const std::filesystem::path& path) override {
    return ask_replace_on_main(*m_shell, path);
  }

 private:
  std::optional<DialogAnswer> run(DialogKind kind, const DialogRequest& request) {
    auto answer = m_shell->call_on_main<std::optional<DialogAnswer>>(
        [this, kind, &request]() -> shell::ShellResult<std::optional<DialogAnswer>> {
          return run_chooser(m_shell->open_dialogs(), kind, request);
        });
    if (!answer) return std::nullopt;  // the event loop has ended: nothing chosen
    return std::move(*answer);
  }
  shell::Shell* m_shell;
};

}  // namespace

std::shared_ptr<Dialogs> gtk_dialogs(shell::Shell& shell, bool automation) {
  if (automation) {
    if (const char* file = std::getenv("ORVO_PLEN_TEST_DIALOG_ANSWERS"); file != nullptr && *file != '\0') {
      auto answers = ScriptedDialogs::read_answers(file);
      auto scripted =
          std::make_shared<ScriptedDialogs>(answers ? std::move(*answers) : std::vector<std::string>{});
      scripted->set_replace_question(
          [&shell](const std::filesystem::path& path) { return ask_replace_on_main(shell, path); });
      return scripted;
    }
  }
  return std::make_shared<GtkDialogs>(shell);
}

}  // namespace orvo::desktop::platform
