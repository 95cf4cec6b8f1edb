#pragma once
// CommandTable: the application's named commands and their handlers. The
// invoke handler selects a command by its exact name (byte for byte, no
// allocation) and runs it by its kind: a synchronous command on the calling
// (dispatch) thread before invoke returns, an asynchronous one as a task on
// the shell's worker pool, with invoke returning at once. A name it does not
// know is left unanswered so that the shell answers "Command {name} not found".
// An ordered command runs on the worker pool too, after every ordered call
// that came before it has answered (one line for all of them, drained by one
// worker at a time). Built once; apart from that line read-only afterwards,
// so any thread may use it.
//
// Before a command runs, its body is checked against the command's size
// limit (refused with "IPC_BODY_TOO_LARGE" without being parsed), then read
// once; the handler decodes its inputs in order, and the first failure or
// the body's result is answered through answer_of.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/command_error.h"
#include "desktop/ipc/command_arguments.h"
#include "desktop/ipc/command_definition.h"
#include "desktop/platform/shell/shell.h"

namespace orvo::desktop::ipc {

class CommandTable {
 public:
  explicit CommandTable(std::vector<CommandDefinition> specs);

  // The invoke handler: false (the call untouched) when the name is unknown.
  // A read command (CommandKind::Read) that reaches it runs as an
  // asynchronous one.
  [[nodiscard]] bool invoke(platform::shell::Invocation& invocation) const;
  // The beside-line handler: starts a read command (CommandKind::Read) on the
  // worker pool, or answers its body-size refusal, and answers true; false
  // (the call untouched) for every other call.
  [[nodiscard]] bool invoke_beside_line(platform::shell::Invocation& invocation) const;
  [[nodiscard]] bool contains(std::string_view name) const;
  // The commands, sorted by name.
  [[nodiscard]] const std::vector<CommandDefinition>& specs() const { return m_specs; }

 private:
  [[nodiscard]] const CommandDefinition* find(std::string_view name) const;
  // The call answered IPC_BODY_TOO_LARGE when its body is over the limit.
  [[nodiscard]] static bool refused_for_size(const CommandDefinition& spec,
                                             platform::shell::Invocation& invocation);
  static void spawn(const CommandDefinition& spec, platform::shell::Invocation& invocation);
  void enqueue_ordered(const CommandDefinition& spec, platform::shell::Invocation& invocation) const;

  std::vector<CommandDefinition> m_specs;  // sorted by name
  struct OrderedLine;
  std::shared_ptr<OrderedLine> m_ordered;  // shared with the worker draining it
};

// The managed state of type T, or the managed-state error naming `key`.
template <class T>
[[nodiscard]] ArgumentResult<std::shared_ptr<T>> managed(platform::shell::Shell& shell,
                                                         const CommandArguments& arguments,
                                                         std::string_view key) {
  std::shared_ptr<T> state = shell.state<T>();
  if (!state) return std::unexpected(arguments.state_not_managed(key));
  return state;
}

}  // namespace orvo::desktop::ipc
