#pragma once
// DocumentAgentTerminalAction: what a terminal tool call decided about its
// run (hand over a proposal, deliver an answer, complete without changes or
// pause for lack of context). The run keeps it beside the call that made it
// until it acts on it, and re-derives it from that call when a stored run is
// read back. Plain values; safe to copy between threads.
//
// JSON: one object whose "kind" holds the variant's camelCase name, with the
// variant's fields beside it under snake_case keys; keys in ascending byte
// order. The reader takes "kind" anywhere in the object, refuses any other
// key, a repeated key and a missing field, and also takes the positional form
// [kind, field...], which the writer never produces.

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/agent_tools/tool_arguments.h"
#include "core/json/json_error.h"
#include "core/patch/patch_operation.h"
#include "core/time/timestamp.h"

namespace orvo::core::json {
struct Node;
}

namespace orvo::desktop::document_agent_runtime {

namespace terminal_action {
struct SubmitProposal {
  std::string proposal_id;
  core::Timestamp proposal_created_at;
  std::string summary;
  std::vector<std::string> citation_ids;
  core::patch::PatchOperations operations;
  friend bool operator==(const SubmitProposal&, const SubmitProposal&) = default;
};
struct SubmitAnswer {
  std::string answer;
  std::vector<core::agent_tools::DocumentAgentAnswerCitation> citations;
  friend bool operator==(const SubmitAnswer&, const SubmitAnswer&) = default;
};
struct CompleteNoChanges {
  std::string reason;
  friend bool operator==(const CompleteNoChanges&, const CompleteNoChanges&) = default;
};
struct PauseInsufficientContext {
  std::string reason;
  friend bool operator==(const PauseInsufficientContext&, const PauseInsufficientContext&) = default;
};
}  // namespace terminal_action

// Declaration order is part of the stored form's contract.
using DocumentAgentTerminalAction =
    std::variant<terminal_action::SubmitProposal, terminal_action::SubmitAnswer,
                 terminal_action::CompleteNoChanges, terminal_action::PauseInsufficientContext>;

// "submitProposal", "submitAnswer", "completeNoChanges",
// "pauseInsufficientContext".
[[nodiscard]] std::string_view terminal_action_kind(const DocumentAgentTerminalAction& action);

// The key-sorted value; "proposal_created_at" as RFC 3339 UTC text with 0, 3,
// 6 or 9 fraction digits.
[[nodiscard]] nlohmann::json terminal_action_value(const DocumentAgentTerminalAction& action);
// Its compact text.
[[nodiscard]] std::string terminal_action_json(const DocumentAgentTerminalAction& action);

[[nodiscard]] core::json::JsonResult<DocumentAgentTerminalAction> read_terminal_action(
    const core::json::Node& node);
[[nodiscard]] core::json::JsonResult<DocumentAgentTerminalAction> parse_terminal_action(
    std::string_view text);

}  // namespace orvo::desktop::document_agent_runtime
