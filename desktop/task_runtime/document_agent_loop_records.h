#pragma once
// The two records one step of a document-agent task carries across the IPC
// boundary: the action the step starts with, read strictly (the tag once and
// exactly one of four, each variant exactly its members, every member a
// string, used as sent), and the step's result, written as one compact
// object in its fixed member order.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/agent_run/agent_run_state.h"
#include "core/json/json_error.h"
#include "core/tasks/task_detail.h"

namespace orvo::core::json {
struct Node;
}

namespace orvo::desktop::task_runtime {

namespace loop_action {
struct Begin {
  std::string task_id;
  friend bool operator==(const Begin&, const Begin&) = default;
};
struct Resume {
  std::string run_id;
  friend bool operator==(const Resume&, const Resume&) = default;
};
struct ResumeWithGuidance {
  std::string run_id;
  std::string guidance;
  friend bool operator==(const ResumeWithGuidance&, const ResumeWithGuidance&) = default;
};
struct AbandonUncertainResponse {
  std::string run_id;
  friend bool operator==(const AbandonUncertainResponse&, const AbandonUncertainResponse&) = default;
};
}  // namespace loop_action

using DocumentAgentLoopAction =
    std::variant<loop_action::Begin, loop_action::Resume, loop_action::ResumeWithGuidance,
                 loop_action::AbandonUncertainResponse>;

// {"action":"begin","taskId"}, {"action":"resume","runId"},
// {"action":"resumeWithGuidance","runId","guidance"} or
// {"action":"abandonUncertainResponse","runId"}; anything else is refused
// with the reader's message.
[[nodiscard]] core::json::JsonResult<DocumentAgentLoopAction> read_document_agent_loop_action(
    const core::json::Node& node);

struct DocumentAgentLoopResult {
  core::task::AgentTaskDetail task;
  std::string run_id;
  core::agent_run::AgentRunState run_state = core::agent_run::AgentRunState::Preparing;
  std::uint32_t model_calls = 0;
  std::uint32_t tool_calls = 0;
  std::string outcome;
};

// {"task","runId","runState","modelCalls","toolCalls","outcome"}, compact,
// in that order; the task's own writer decides its failure.
[[nodiscard]] core::json::JsonResult<std::string> write_document_agent_loop_result(
    const DocumentAgentLoopResult& result);

}  // namespace orvo::desktop::task_runtime
