#pragma once
// CommandTable: the application's named commands and their handlers. The
// invoke handler selects a handler by the exact command name (byte for byte,
// no allocation) and hands the invocation over; a name it does not know is
// left unanswered so that the shell answers "Command {name} not found".
// Built once; read-only afterwards, so any thread may use it.
//
// A handler decodes its inputs in the order of the body's parameters,
// answers the first failure as a JSON string, calls the body and answers its
// result as JSON or its CommandError as the command error object.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/command_error.h"
#include "desktop/ipc/command_arguments.h"
#include "desktop/platform/shell/shell.h"

namespace orvo::desktop::ipc {

enum class CommandKind : std::uint8_t {
  // Runs to its end on the shell's dispatch thread before the invoke handler returns.
  Synchronous,
};

using CommandHandler = std::function<void(platform::shell::Invocation&)>;

struct CommandEntry {
  std::string_view name;
  CommandKind kind = CommandKind::Synchronous;
  CommandHandler handler;
};

class CommandTable {
 public:
  explicit CommandTable(std::vector<CommandEntry> entries);

  // The invoke handler: false (the call untouched) when the name is unknown.
  [[nodiscard]] bool invoke(platform::shell::Invocation& invocation) const;
  [[nodiscard]] bool contains(std::string_view name) const;

 private:
  std::vector<CommandEntry> m_entries;  // sorted by name
};

// Answers helpers for handlers.
void answer_success_json(platform::shell::Invocation& invocation, std::string json);
void answer_null(platform::shell::Invocation& invocation);
void answer_command_error(platform::shell::Invocation& invocation, const CommandError& error);
void answer_argument_error(platform::shell::Invocation& invocation, const ArgumentError& error);
// null on success, the command error object on failure.
void answer_result(platform::shell::Invocation& invocation, const CommandResult<void>& result);

// The managed state of type T, or the managed-state error naming `key`.
template <class T>
[[nodiscard]] ArgumentResult<std::shared_ptr<T>> managed(platform::shell::Invocation& invocation,
                                                         const CommandArguments& arguments,
                                                         std::string_view key) {
  std::shared_ptr<T> state = invocation.shell->state<T>();
  if (!state) return std::unexpected(arguments.state_not_managed(key));
  return state;
}

}  // namespace orvo::desktop::ipc
