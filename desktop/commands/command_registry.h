#pragma once
// The command registry: the command lists of every subsystem joined into the
// application's one command table, and the per-window permissions derived
// from the same lines. Adding a command is one line in its subsystem's list
// (desktop/commands/<family>/<family>_commands.cpp) and its handler, and its
// arguments and answer in desktop/commands/commands.contract, from which the
// page's types and answer checks are generated; nothing here changes.
//
// Commands the permissions already name but whose subsystem has not landed
// stand on the not-built list with their windows; they are admitted and
// answered "Command {name} not found" until their spec line replaces them.

#include <span>
#include <string_view>
#include <vector>

#include "desktop/config/command_permissions.h"
#include "desktop/ipc/command_definition.h"
#include "desktop/ipc/command_table.h"

namespace orvo::desktop::commands {

// A command the windows may call that has no handler in this table.
struct CommandGrant {
  std::string_view name;
  ipc::WindowSet windows;
};

// Every subsystem's list, joined (unsorted).
[[nodiscard]] std::vector<ipc::CommandDefinition> registered_commands();
// The application's table over registered_commands(); built once.
[[nodiscard]] const ipc::CommandTable& application_command_table();

// Application commands not built yet, with the windows that will call them.
[[nodiscard]] std::span<const CommandGrant> not_built_commands();
// Commands of the shell's own facilities that windows are granted and that
// the shell serves itself (no spec line).
[[nodiscard]] std::span<const CommandGrant> shell_facility_grants();

// The permissions of `table`'s specs together with the not-built commands and
// the shell facility grants.
[[nodiscard]] config::CommandPermissions permissions_for(const ipc::CommandTable& table);
// The application's permissions: permissions_for(application_command_table()),
// built once.
[[nodiscard]] const config::CommandPermissions& compiled_permissions();

// Every name the pages may call, sorted: registered or not built yet, the
// shell facility commands included. For the front-end's contract check.
[[nodiscard]] std::vector<std::string_view> callable_command_names();

}  // namespace orvo::desktop::commands

namespace orvo::desktop::ipc {
// The name the application's invoke path has always used.
using commands::application_command_table;
}  // namespace orvo::desktop::ipc
