#pragma once
// Task-store tests of the write operations around attempts, conversations,
// write-scope requests and external agents: conversations over document d2,
// their child tasks, and small SQL probes of the rows they leave.

#include <fmt/format.h>

#include <string>
#include <vector>

#include "core/hash/sha256.h"
#include "storage/tasks/task_scope_requests.h"
#include "tests/storage/tasks/task_proposal_fixture.h"

namespace orvo::storage::testing {

class TaskOperationsTest : public TaskProposalTest {
 public:
  // The case tables set tasks up through free functions.
  using TaskStoreTest::clock;
  using TaskStoreTest::store;

  // A read-only scope over the listed Blocks of d2, at the Blocks level.
  core::scope::TaskScope conversation_scope(std::string task_id,
                                            std::vector<std::string> blocks = {"d2-b0", "d2-b1", "d2-b2"},
                                            std::string_view document_id = "d2") {
    core::scope::TaskScope scope = blocks_scope(std::move(task_id), std::move(blocks), document_id);
    scope.write_scope = {};
    scope.instruction = "What does it say?";
    return scope;
  }

  // A running conversation over `scope` (its first attempt begun).
  core::task::AgentTask running_conversation(core::scope::TaskScope scope,
                                             std::string_view document_id = "d2") {
    return running_task(std::move(scope), core::task::TaskExecutionMode::FastEdit, std::string(document_id),
                        core::task::TaskPurpose::Conversation);
  }

  // The child edit task approving an editBlocks request of `parent` for
  // `blocks`, its instruction `instruction`.
  core::task::AgentTask child_task(const core::task::AgentTask& parent, std::string id,
                                   std::vector<std::string> blocks, std::string instruction) {
    core::scope::TaskScope scope = parent.scope;
    scope.task_id = id;
    scope.instruction = std::move(instruction);
    scope.write_scope.note_ids = {*parent.primary_document_id};
    scope.write_scope.block_ids = std::move(blocks);
    return MUST(core::task::AgentTask::new_with_execution_mode_and_purpose(
        parent.workspace_id, parent.primary_document_id, std::move(scope),
        core::task::TaskExecutionMode::FastEdit, core::task::TaskPurpose::Edit, clock.clock()));
  }

  core::task::TaskMessage first_message(const core::task::AgentTask& task) {
    return MUST(core::task::TaskMessage::create(task.id, 0, core::task::TaskMessageRole::User,
                                                task.scope.instruction, clock.clock()));
  }

  core::task::AgentScopeRequest blocks_request(
      std::string task_id, std::vector<std::string> blocks,
      core::task::AgentScopeRequestKind kind = core::task::AgentScopeRequestKind::EditBlocks,
      std::optional<std::string> anchor = std::nullopt, std::string document_id = "d2") {
    return MUST(core::task::AgentScopeRequest::create(std::move(task_id), kind, std::move(document_id),
                                                      std::move(blocks), std::move(anchor), "Needs an edit",
                                                      clock.clock()));
  }

  // One SQL value as text ("NULL" for null), or "absent" without a row.
  std::string probe(std::string_view sql) {
    Statement q = MUST(db().prepare(sql));
    if (!MUST(q.step())) return "absent";
    auto text = MUST(q.column_optional_text(0));
    return text ? *text : "NULL";
  }
  std::int64_t count_of(std::string_view table) {
    return std::stoll(probe(fmt::format("SELECT CAST(COUNT(*) AS TEXT) FROM {}", table)));
  }
  std::string updated_at_of(std::string_view task_id) {
    return probe(fmt::format("SELECT updated_at FROM tasks WHERE task_id = '{}'", task_id));
  }
};

}  // namespace orvo::storage::testing
