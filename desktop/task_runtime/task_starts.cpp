/*
 * Creates quick edit tasks over a block selection or at an insertion anchor, and builds the plan
 * the second kind is confirmed from. Both starts take one path: normalize the input, make the task
 * id, then in a single repository callback load the document and sources, build the scope and
 * store the task with its first message. After that callback has returned, begin_and_run picks the
 * task up by its id. Each step returns early on an error, and storing comes last in the callback,
 * so a refusal before it has written nothing.
 */
#include "desktop/task_runtime/task_starts.h"

#include "core/id/new_id.h"
#include "core/result.h"
#include "core/tasks/agent_task.h"
#include "core/tasks/task_message.h"
#include "desktop/state/app_state.h"
#include "desktop/task_runtime/scope_documents.h"
#include "desktop/task_runtime/source_contexts.h"
#include "desktop/task_runtime/task_runtime_texts.h"
#include "desktop/workspace_commands/repository_access.h"
#include "storage/profile_store/profile_store.h"
#include "storage/sources/source_store.h"
#include "storage/tasks/task_store.h"

namespace orvo::desktop::task_runtime {
namespace {

using core::scope::TaskScope;
using core::task::AgentTaskDetail;
using workspace_commands::with_repository;

// Loads in the order of the ids and stops at the first one that fails. The limits are checked on
// the loaded records together, since the ids alone only allow a check of their count.
CommandResult<std::vector<core::source::SourceFile>> load_start_sources(storage::ProfileStore& store,
                                                                        const std::vector<std::string>& ids) {
  std::vector<core::source::SourceFile> sources;
  for (const std::string& id : ids) sources.push_back(TRY(store.sources().get_source_file(id)));
  TRY(validate_task_source_limits(sources));
  return sources;
}

// The task over `scope` with the instruction as its first message, stored.
CommandResult<void> create_quick_task(storage::ProfileStore& store, const core::model::Document& document,
                                      TaskScope scope, const std::string& instruction) {
  // No task id is passed here: the only one supplied is inside the scope. The callers run the task
  // under that same id afterwards, so the scope must have been built with it.
  auto task = core::task::AgentTask::new_with_execution_mode_and_purpose(
      document.workspace_id, document.id, std::move(scope), core::task::TaskExecutionMode::FastEdit,
      core::task::TaskPurpose::Edit);
  if (!task) return std::unexpected(invalid_task());
  auto message = core::task::TaskMessage::create(task->id, 0, core::task::TaskMessageRole::User, instruction,
                                                 core::system_utc_clock());
  if (!message) return std::unexpected(invalid_task());
  TRY(store.tasks().create_task(*task, *message));
  return {};
}

}  // namespace

CommandResult<AgentTaskDetail> start_block_task(state::AppState& state,
                                                const account_runtime::GatewayContext& gateway,
                                                const QuickRunEnvironment& env, BlockTaskStart input) {
  const std::string instruction =
      TRY(normalize_task_instruction(std::move(input.instruction), texts::kBlockTaskInstructionLabel));
  // The count is refused before any source is read; load_start_sources then checks the limits that
  // need the records.
  if (input.source_file_ids.size() > kMaxTaskSourceFiles) return std::unexpected(too_many_source_files());
  // Made outside the callback, because the callback returns no value and begin_and_run needs the
  // id afterwards.
  const std::string task_id = core::new_id();
  TRY(with_repository(state, [&](storage::ProfileStore& store) -> CommandResult<void> {
    const core::model::Document document = TRY(store.get_document(input.document_id));
    const auto sources = TRY(load_start_sources(store, input.source_file_ids));
    TaskScope scope = TRY(build_selection_task_scope(task_id, instruction, document, input.selection));
    // This consumes the scope, so later changes must go to with_sources, as the read mode does on
    // the next lines.
    auto with_sources = std::move(scope).with_source_files(sources);
    if (!with_sources) return std::unexpected(invalid_task_scope());
    with_sources->read_scope.mode = input.read_mode;
    return create_quick_task(store, document, *std::move(with_sources), instruction);
  }));
  return begin_and_run(state, gateway, env, task_id);
}

CommandResult<AgentTaskDetail> start_document_task(state::AppState& state,
                                                   const account_runtime::GatewayContext& gateway,
                                                   const QuickRunEnvironment& env, DocumentTaskStart input) {
  const std::string document_id = TRY(normalize_document_id(std::move(input.document_id)));
  const std::string instruction = TRY(normalize_document_instruction(std::move(input.instruction)));
  // These checks need no document, so they run before the store is opened. The comparison with the
  // stored content follows inside the callback.
  TRY(validate_document_task_start_inputs(input.expected_revision, input.anchor_block_id,
                                          input.expected_anchor_hash, input.source_file_ids));
  const std::string task_id = core::new_id();
  TRY(with_repository(state, [&](storage::ProfileStore& store) -> CommandResult<void> {
    const core::model::Document document = TRY(load_bounded_document(store, document_id));
    // The confirmed revision and anchor hash are compared with the same loaded document the scope
    // is built from, so a plan confirmed against older content cannot be applied to newer text.
    TRY(validate_ready_document_task_plan(document, instruction, input.expected_revision,
                                          input.anchor_block_id, input.expected_anchor_hash));
    const auto sources = TRY(load_start_sources(store, input.source_file_ids));
    auto scope = TaskScope::for_document_insert(task_id, instruction, document, input.anchor_block_id);
    if (!scope) return std::unexpected(invalid_task_scope());
    // Permission to rename is derived from the document itself, not taken from the caller's input.
    // It is set before with_source_files consumes the scope.
    scope->action_scope.allow_rename = should_agent_title_document(document);
    scope->read_scope.mode = input.read_mode;
    auto with_sources = std::move(*scope).with_source_files(sources);
    if (!with_sources) return std::unexpected(invalid_task_scope());
    return create_quick_task(store, document, *std::move(with_sources), instruction);
  }));
  return begin_and_run(state, gateway, env, task_id);
}

CommandResult<DocumentTaskPlan> plan_document_task(
    state::AppState& state, std::string document_id, std::string instruction,
    const std::optional<std::string>& preferred_anchor_block_id) {
  return with_agent_task_access(
      state, [&](account_runtime::GatewayContext&) -> CommandResult<DocumentTaskPlan> {
        // Both parameters are captured by reference and moved from here, so this callback must not
        // run twice for one call.
        const std::string id = TRY(normalize_document_id(std::move(document_id)));
        const std::string normalized = TRY(normalize_document_instruction(std::move(instruction)));
        return with_repository(state, [&](storage::ProfileStore& store) -> CommandResult<DocumentTaskPlan> {
          const core::model::Document document = TRY(load_bounded_document(store, id));
          // Loading and normalizing go through the same helpers as start_document_task, so the
          // plan is built from the same form of the input that the start later checks.
          return build_document_task_plan(document, normalized, preferred_anchor_block_id);
        });
      });
}

}  // namespace orvo::desktop::task_runtime
