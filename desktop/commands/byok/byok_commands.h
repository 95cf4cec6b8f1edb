#pragma once
// The own-key settings commands: "get_byok_settings" (no argument; answers
// the settings view), "validate_and_save_byok_settings" ("input": the four
// fields as an object or a four-element array; answers the new view) and
// "delete_byok_settings" (no argument; answers null). Each works only on the
// signed-in account's own workspace profile and runs on the worker pool: a
// save makes two live calls to the endpoint.

#include <vector>

#include "desktop/byok/byok_runtime.h"
#include "desktop/command_error.h"
#include "desktop/ipc/command_definition.h"

namespace orvo::desktop::commands::byok {

[[nodiscard]] std::vector<ipc::CommandDefinition> byok_commands();

// The command error of an own-key failure: the error's own message with a
// code of the "BYOK_" family ("BYOK_RUNTIME_ERROR" for any other value).
[[nodiscard]] CommandError byok_error(desktop::account::AccountClientError error);
// The command error of a failed save: a compatibility check's refusal by its
// stage and kind, anything else as byok_error.
[[nodiscard]] CommandError byok_save_error(const desktop::byok::ByokSaveError& error);

}  // namespace orvo::desktop::commands::byok
