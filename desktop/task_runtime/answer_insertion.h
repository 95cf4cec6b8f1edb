#pragma once
// A conversation's answer put into a document without a model call: the
// answer's Markdown becomes blocks, wrapped in a new Fast Edit edit task whose
// only right is to insert after one anchor block and whose scope carries the
// conversation seed (conversation, message, SHA-256 of the answer text). The
// task is stored, begun and handed a pending proposal that inserts the answer
// word for word, so it goes straight to review. The conversation is only read.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/tasks/task_detail.h"
#include "desktop/command_error.h"

namespace orvo::desktop::state {
class AppState;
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

}  // namespace orvo::desktop::task_runtime
