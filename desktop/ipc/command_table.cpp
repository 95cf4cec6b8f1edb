#include "desktop/ipc/command_table.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace orvo::desktop::ipc {

using platform::shell::Invocation;
using platform::shell::IpcAnswer;

CommandTable::CommandTable(std::vector<CommandEntry> entries) : m_entries(std::move(entries)) {
  std::sort(m_entries.begin(), m_entries.end(),
            [](const CommandEntry& a, const CommandEntry& b) { return a.name < b.name; });
}

bool CommandTable::contains(std::string_view name) const {
  auto it = std::lower_bound(m_entries.begin(), m_entries.end(), name,
                             [](const CommandEntry& entry, std::string_view n) { return entry.name < n; });
  return it != m_entries.end() && it->name == name;
}

bool CommandTable::invoke(Invocation& invocation) const {
  std::string_view name = invocation.call.command;
  auto it = std::lower_bound(m_entries.begin(), m_entries.end(), name,
                             [](const CommandEntry& entry, std::string_view n) { return entry.name < n; });
  if (it == m_entries.end() || it->name != name) return false;
  it->handler(invocation);
  return true;
}

void answer_success_json(Invocation& invocation, std::string json) {
  invocation.respond(IpcAnswer{true, std::move(json)});
}

void answer_null(Invocation& invocation) { answer_success_json(invocation, "null"); }

void answer_command_error(Invocation& invocation, const CommandError& error) {
  invocation.respond(IpcAnswer{false, error.to_json()});
}

void answer_argument_error(Invocation& invocation, const ArgumentError& error) {
  invocation.respond(IpcAnswer{false, nlohmann::json(error.text).dump()});
}

void answer_result(Invocation& invocation, const CommandResult<void>& result) {
  if (result) {
    answer_null(invocation);
  } else {
    answer_command_error(invocation, result.error());
  }
}

}  // namespace orvo::desktop::ipc
