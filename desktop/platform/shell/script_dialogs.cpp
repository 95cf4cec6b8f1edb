#include "desktop/platform/shell/script_dialogs.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <memory>
#include <utility>

namespace orvo::desktop::platform::shell {
namespace {

struct ConfirmLabel {
  std::string_view message;
  std::string_view label;
};

// The page's own questions (the close question and the removal of the
// person's own model key); their texts are the page's.
constexpr std::array<ConfirmLabel, 2> kConfirmLabels{{
    {"仍有未保存或正在处理的本地内容，确定要关闭并放弃吗？", "关闭并放弃"},
    {"删除当前账户在这台电脑上的 BYOK 配置和系统钥匙串中的 API Key？", "删除"},
}};

struct DialogContext {
  GtkWindow* parent;
  std::string title;
  OpenDialogs* dialogs;
};

// One question or message on the screen, from its showing to its end.
struct PendingDialog {
  WebKitScriptDialog* script;  // a reference of its own, released once answered
  WebKitScriptDialogType type;
  OpenDialogs* dialogs;
  std::size_t id = 0;
};

// Gives the page its answer (yes only for a confirmation chosen so) and lets
// the script go on.
void answer_script(PendingDialog& pending, bool confirmed) {
  if (pending.script == nullptr) return;
  if (pending.type == WEBKIT_SCRIPT_DIALOG_CONFIRM)
    webkit_script_dialog_confirm_set_confirmed(pending.script, confirmed ? TRUE : FALSE);
  webkit_script_dialog_close(pending.script);
  webkit_script_dialog_unref(std::exchange(pending.script, nullptr));
}

void on_response(GtkDialog* dialog, gint response, gpointer user_data) {
  auto* pending = static_cast<PendingDialog*>(user_data);
  answer_script(*pending, response == GTK_RESPONSE_ACCEPT);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// However the dialog goes (answered, dismissed, or destroyed with its window),
// the page is answered: a question it was not asked to its end is a no.
void on_dialog_destroyed(GtkWidget*, gpointer user_data) {
  std::unique_ptr<PendingDialog> pending(static_cast<PendingDialog*>(user_data));
  answer_script(*pending, false);
  pending->dialogs->closed(pending->id);
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* script, gpointer user_data) {
  const auto* context = static_cast<const DialogContext*>(user_data);
  WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(script);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  // While the application ends nobody is left to answer: a question is
  // answered no at once and a message is not shown.
  if (context->dialogs->ending()) {
    if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) webkit_script_dialog_confirm_set_confirmed(script, FALSE);
    return TRUE;
  }
  std::string_view message = webkit_script_dialog_get_message(script);
  GtkWidget* dialog = gtk_message_dialog_new(
      context->parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      type == WEBKIT_SCRIPT_DIALOG_CONFIRM ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
      std::string(message).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), context->title.c_str());
  add_layout_buttons(GTK_DIALOG(dialog), script_dialog_layout(type == WEBKIT_SCRIPT_DIALOG_CONFIRM, message));
  // The page waits for the answer while the rest of the application runs on:
  // the engine keeps the script waiting until the dialog is closed. The end
  // of the application dismisses it as "取消" does.
  auto* pending = new PendingDialog{webkit_script_dialog_ref(script), type, context->dialogs};
  pending->id =
      *context->dialogs->open([dialog] { gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL); });
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
  g_signal_connect(dialog, "destroy", G_CALLBACK(on_dialog_destroyed), pending);
  gtk_widget_show(dialog);
  return TRUE;
}

void free_context(gpointer data, GClosure*) { delete static_cast<DialogContext*>(data); }

}  // namespace

std::string_view confirm_button_label(std::string_view message) {
  for (const ConfirmLabel& known : kConfirmLabels)
    if (known.message == message) return known.label;
  return "确定";
}

ScriptDialogLayout question_layout(std::string_view confirm_label) {
  return {.buttons = {{"取消", false}, {confirm_label, true}}, .focused = 0};
}

ScriptDialogLayout script_dialog_layout(bool confirmation, std::string_view message) {
  if (!confirmation) return {.buttons = {{"好的", true}}, .focused = 0};
  return question_layout(confirm_button_label(message));
}

void add_layout_buttons(GtkDialog* dialog, const ScriptDialogLayout& layout) {
  for (std::size_t i = 0; i < layout.buttons.size(); ++i) {
    const ScriptDialogButton& button = layout.buttons[i];
    const gint response = button.confirms ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL;
    GtkWidget* widget = gtk_dialog_add_button(dialog, std::string(button.label).c_str(), response);
    if (i != layout.focused) continue;
    // A focused button takes Enter and Space itself, whatever the default
    // is. GTK moves the focus to the default only when the dialog's first
    // tab stop happens to be another of its buttons; the focus is placed
    // here so that it does not hang on that.
    gtk_dialog_set_default_response(dialog, response);
    gtk_widget_grab_focus(widget);
  }
}

void show_script_dialogs_natively(WebKitWebView* view, GtkWindow* parent, std::string title,
                                  OpenDialogs& dialogs) {
  g_signal_connect_data(view, "script-dialog", G_CALLBACK(on_script_dialog),
                        new DialogContext{parent, std::move(title), &dialogs}, free_context, GConnectFlags{});
}

}  // namespace orvo::desktop::platform::shell
