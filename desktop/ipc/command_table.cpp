#include "desktop/ipc/command_table.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "desktop/diagnostic_sink.h"
#include "desktop/ipc/ipc_texts.h"

namespace orvo::desktop::ipc {

using platform::shell::Invocation;
using platform::shell::IpcAnswer;
using platform::shell::IpcBody;

namespace {

IpcAnswer json_string_answer(const std::string& text) {
  // An argument error quotes what it could not read, which need not be
  // UTF-8: its bad bytes are written as U+FFFD.
  return IpcAnswer{false,
                   nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

IpcAnswer failed_unexpectedly(std::string_view command) {
  (void)record_diagnostic(DiagnosticReport{texts::kFailedUnexpectedlyCategory,
                                           texts::kFailedUnexpectedlyEvent, kSourceNativeCommand,
                                           kSeverityError, DiagnosticFacts{}});
  return json_string_answer(std::string(texts::kFailedUnexpectedlyPrefix) + std::string(command) +
                            std::string(texts::kFailedUnexpectedlySuffix));
}

}  // namespace

IpcAnswer answer_of(CommandOutcome outcome) {
  // Moved, not copied: an answer may be the JSON of a whole large document.
  if (outcome) return IpcAnswer{true, *std::move(outcome)};
  return std::visit(
      [](const auto& failure) -> IpcAnswer {
        using Failure = std::decay_t<decltype(failure)>;
        if constexpr (std::is_same_v<Failure, ArgumentError>) {
          return json_string_answer(failure.text);
        } else {
          return IpcAnswer{false, failure.to_json()};
        }
      },
      outcome.error());
}

// The calls of ordered commands waiting for their turn, and whether a worker
// is draining them.
struct CommandTable::OrderedLine {
  struct Entry {
    const CommandDefinition* spec = nullptr;  // into m_specs, which never changes after construction
    std::shared_ptr<Invocation> task;
  };
  std::mutex mutex;
  std::deque<Entry> waiting;
  bool draining = false;
};

CommandTable::CommandTable(std::vector<CommandDefinition> specs)
    : m_specs(std::move(specs)), m_ordered(std::make_shared<OrderedLine>()) {
  std::sort(m_specs.begin(), m_specs.end(),
            [](const CommandDefinition& a, const CommandDefinition& b) { return a.name < b.name; });
}

const CommandDefinition* CommandTable::find(std::string_view name) const {
  auto it = std::lower_bound(m_specs.begin(), m_specs.end(), name,
                             [](const CommandDefinition& spec, std::string_view n) { return spec.name < n; });
  if (it == m_specs.end() || it->name != name) return nullptr;
  return &*it;
}

bool CommandTable::contains(std::string_view name) const { return find(name) != nullptr; }

namespace {

// Runs one command on the calling thread and answers it (the body limit
// already checked).
void run_command(const CommandDefinition& spec, Invocation& invocation, std::stop_token stop) {
  const IpcBody& body = invocation.call.body;
  // Raw bodies are handed over as they came; named arguments are read once.
  CommandArguments arguments(invocation.call.command,
                             spec.kind == CommandKind::RawBody ? IpcBody{IpcBody::Kind::Raw, {}} : body);
  // Read once into the arguments, the body's text is not needed again: a
  // large body is not held twice while its command runs.
  if (spec.kind != CommandKind::RawBody) std::string().swap(invocation.call.body.bytes);
  CommandCall call{*invocation.shell, invocation.call, arguments, std::move(stop)};
  invocation.respond(answer_of(spec.run(call)));
}

// run_command off the dispatch thread: a broken invariant inside the command
// still answers the call.
void run_guarded(const CommandDefinition& spec, Invocation& task, std::stop_token stop) {
  try {
    run_command(spec, task, std::move(stop));
  } catch (const std::exception&) {
    if (task.respond) task.respond(failed_unexpectedly(task.call.command));
  }
}

void answer_shell_stopping(Invocation& task) {
  if (!task.respond) return;
  task.respond(answer_of(std::unexpected(
      CommandFailure(CommandError::make(texts::kShellStoppingCode, texts::kShellStoppingMessage)))));
}

}  // namespace

bool CommandTable::refused_for_size(const CommandDefinition& spec, Invocation& invocation) {
  if (invocation.call.body.bytes.size() <= spec.body_limit) return false;
  invocation.respond(answer_of(std::unexpected(
      CommandFailure(CommandError::make(texts::kBodyTooLargeCode, texts::kBodyTooLargeMessage)))));
  return true;
}

void CommandTable::spawn(const CommandDefinition& spec, Invocation& invocation) {
  // The task owns the call from here on; the caller goes on at once.
  auto task = std::make_shared<Invocation>(std::move(invocation));
  platform::shell::Shell& shell = *task->shell;
  bool spawned = shell.spawn(std::string(spec.name), [spec, task](std::stop_token stop) {
    run_guarded(spec, *task, std::move(stop));
  });
  if (!spawned) answer_shell_stopping(*task);
}

bool CommandTable::invoke(Invocation& invocation) const {
  const CommandDefinition* found = find(invocation.call.command);
  if (found == nullptr) return false;
  const CommandDefinition& spec = *found;
  if (refused_for_size(spec, invocation)) return true;
  if (spec.kind == CommandKind::Synchronous || spec.kind == CommandKind::RawBody) {
    run_command(spec, invocation, {});
    return true;
  }
  if (spec.kind == CommandKind::Ordered) {
    enqueue_ordered(spec, invocation);
    return true;
  }
  spawn(spec, invocation);
  return true;
}

bool CommandTable::invoke_beside_line(Invocation& invocation) const {
  const CommandDefinition* found = find(invocation.call.command);
  if (found == nullptr || found->kind != CommandKind::Read) return false;
  if (!refused_for_size(*found, invocation)) spawn(*found, invocation);
  return true;
}

void CommandTable::enqueue_ordered(const CommandDefinition& spec, Invocation& invocation) const {
  auto task = std::make_shared<Invocation>(std::move(invocation));
  platform::shell::Shell& shell = *task->shell;
  {
    std::lock_guard lock(m_ordered->mutex);
    m_ordered->waiting.push_back(OrderedLine::Entry{&spec, std::move(task)});
    if (m_ordered->draining) return;
    m_ordered->draining = true;
  }
  std::shared_ptr<OrderedLine> line = m_ordered;
  bool spawned = shell.spawn(std::string(spec.name), [line](std::stop_token stop) {
    for (;;) {
      OrderedLine::Entry entry;
      {
        std::lock_guard lock(line->mutex);
        if (line->waiting.empty()) {
          line->draining = false;
          return;
        }
        entry = std::move(line->waiting.front());
        line->waiting.pop_front();
      }
      run_guarded(*entry.spec, *entry.task, stop);
    }
  });
  if (spawned) return;
  std::deque<OrderedLine::Entry> refused;
  {
    std::lock_guard lock(m_ordered->mutex);
    refused.swap(m_ordered->waiting);
    m_ordered->draining = false;
  }
  for (OrderedLine::Entry& entry : refused) answer_shell_stopping(*entry.task);
}

}  // namespace orvo::desktop::ipc
