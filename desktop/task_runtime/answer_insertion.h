#pragma once
// A conversation's answer put into a document without a model call: the
// answer's Markdown becomes blocks, wrapped in a new Fast Edit edit task whose
// only right is to insert after one anchor block and whose scope carries the
// conversation seed (conversation, message, SHA-256 of the answer text). The
// task is stored, begun and handed a pending proposal that inserts the answer
// word for word, so it goes straight to review. The conversation is only read.
// Tried again, such a task proposes the same answer once more, checked as at
// its creation; no model ever writes it.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/tasks/task_detail.h"
#include "desktop/command_error.h"

namespace orvo::desktop::state {
class AppState;
}
namespace orvo::storage {
class ProfileStore;
}

namespace orvo::desktop::task_runtime {

// The arguments of create_answer_insert_task, none of them trimmed.
struct AnswerInsertInput {
  std::string conversation_task_id;
  std::string message_id;
  std::string document_id;
  std::int64_t expected_revision = 0;
  std::string anchor_block_id;
  std::string expected_anchor_hash;
};

// At most this many blocks go in at once.
inline constexpr std::size_t kMaxAnswerInsertBlockCount = 16;

// Under the account's gateway wrapper and the store mutex from first to last
// step; every refusal before the task is stored leaves the store untouched.
// Once the new task is begun, a failed preview or save fails that task with
// the error's message (so it is never left running without a proposal) and
// answers the error.
[[nodiscard]] CommandResult<core::task::AgentTaskDetail> create_answer_insert_task(
    state::AppState& state, const AnswerInsertInput& input);

// Whether `task` puts a conversation's answer into a document: an edit task
// whose scope carries the conversation seed.
[[nodiscard]] bool is_answer_insertion(const core::task::AgentTask& task);

// A failed or paused answer insertion tried again, under the store mutex the
// caller holds: the answer, the document and the anchor are checked as when
// the task was created, against the revision and the anchor's hash its scope
// froze, with the same refusals, which leave the task as it was
// ("INVALID_TASK_STATE" for a task in any other status); then a new attempt
// is begun and the answer, word for word, saved as its pending proposal
// (a failed preview or save fails the task). No model is called, nothing is
// scheduled and no event is sent.
[[nodiscard]] CommandResult<core::task::AgentTaskDetail> propose_answer_insertion_again(
    storage::ProfileStore& store, const core::task::AgentTaskDetail& insertion);

}  // namespace orvo::desktop::task_runtime
