#include "desktop/ipc/appearance_commands.h"

#include <nlohmann/json.hpp>

#include "desktop/appearance_runtime/appearance_session.h"
#include "desktop/appearance_runtime/window_theme.h"
#include "desktop/ipc/command_table.h"

namespace orvo::desktop::ipc {
namespace {

using appearance_runtime::AppearanceSessionError;
using appearance_runtime::AppearanceSessionSnapshot;
using appearance_runtime::AppearanceSessionState;
using platform::shell::Invocation;
using platform::shell::IpcAnswer;

void answer_text_error(Invocation& invocation, std::string_view text) {
  invocation.respond(IpcAnswer{false, nlohmann::json(std::string(text)).dump()});
}

ArgumentResult<AppearanceSessionSnapshot> snapshot_argument(const CommandArguments& arguments) {
  auto node = arguments.value("snapshot");
  if (!node) return std::unexpected(node.error());
  auto snapshot = appearance_runtime::read_appearance_snapshot(**node);
  if (!snapshot) return std::unexpected(arguments.invalid_value("snapshot", snapshot.error().message));
  return *snapshot;
}

}  // namespace

void handle_initialize_appearance_session_snapshot(Invocation& invocation) {
  CommandArguments arguments(invocation.call.command, invocation.call.body);
  auto state = managed<AppearanceSessionState>(invocation, arguments, "state");
  if (!state) return answer_argument_error(invocation, state.error());
  auto snapshot = snapshot_argument(arguments);
  if (!snapshot) return answer_argument_error(invocation, snapshot.error());
  auto update = appearance_runtime::initialize_appearance_session_snapshot(
      *invocation.shell, invocation.call.window_label, **state, *snapshot);
  if (!update) return answer_text_error(invocation, update.error().text());
  if (!*update) return answer_null(invocation);
  answer_success_json(invocation, appearance_runtime::appearance_update_json(**update));
}

void handle_set_appearance_session_snapshot(Invocation& invocation) {
  CommandArguments arguments(invocation.call.command, invocation.call.body);
  auto state = managed<AppearanceSessionState>(invocation, arguments, "state");
  if (!state) return answer_argument_error(invocation, state.error());
  auto snapshot = snapshot_argument(arguments);
  if (!snapshot) return answer_argument_error(invocation, snapshot.error());
  auto stored = appearance_runtime::set_appearance_session_snapshot(*invocation.shell, **state, *snapshot);
  if (!stored) return answer_text_error(invocation, stored.error().text());
  answer_null(invocation);
}

void handle_set_window_theme(Invocation& invocation) {
  CommandArguments arguments(invocation.call.command, invocation.call.body);
  auto label = arguments.text("label");
  if (!label) return answer_argument_error(invocation, label.error());
  auto value = arguments.optional_text("value");
  if (!value) return answer_argument_error(invocation, value.error());
  auto theme = appearance_runtime::read_window_theme(*value);
  if (!theme)
    return answer_argument_error(invocation, arguments.invalid_value("value", theme.error().message));
  auto applied = appearance_runtime::set_window_theme(*invocation.shell, *label, *theme);
  if (!applied) return answer_text_error(invocation, applied.error());
  answer_null(invocation);
}

}  // namespace orvo::desktop::ipc
