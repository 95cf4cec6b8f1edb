#include <gtk/gtk.h>

#include <cstdlib>

#include "desktop/platform/dialogs/dialogs.h"
#include "desktop/platform/shell/shell.h"

namespace orvo::desktop::platform {
namespace {

enum class DialogKind { Open, Save };

// Runs on the main thread: the native chooser is modal and runs its own loop.
std::optional<DialogAnswer> run_chooser(DialogKind kind, const DialogRequest& request) {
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
    gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
    if (!request.default_name.empty()) gtk_file_chooser_set_current_name(files, request.default_name.c_str());
  }
  std::optional<DialogAnswer> answer;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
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

class GtkDialogs final : public Dialogs {
 public:
  explicit GtkDialogs(shell::Shell& shell) : m_shell(&shell) {}
  std::optional<DialogAnswer> open_file(const DialogRequest& request) override {
    return run(DialogKind::Open, request);
  }
  std::optional<DialogAnswer> save_file(const DialogRequest& request) override {
    return run(DialogKind::Save, request);
  }

 private:
  std::optional<DialogAnswer> run(DialogKind kind, const DialogRequest& request) {
    auto answer = m_shell->call_on_main<std::optional<DialogAnswer>>(
        [kind, &request]() -> shell::ShellResult<std::optional<DialogAnswer>> {
          return run_chooser(kind, request);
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
      return std::make_shared<ScriptedDialogs>(answers ? std::move(*answers) : std::vector<std::string>{});
    }
  }
  return std::make_shared<GtkDialogs>(shell);
}

}  // namespace orvo::desktop::platform
