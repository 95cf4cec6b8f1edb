/*
 * Converts between JSON and the records of one document-agent step. Reading takes the tag first,
 * lets it pick the variant and its members, and closes the reader last; writing serialises the
 * task first and then wraps it with the run's figures. The first failure ends either conversion.
 */
#include "desktop/task_runtime/document_agent_loop_records.h"

#include <array>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/result.h"

namespace orvo::desktop::task_runtime {

namespace json = core::json;

// The reader compares by index, so reordering these entries would map tags to the wrong variants.
constexpr std::array<std::string_view, 4> kLoopActionTags = {"begin", "resume", "resumeWithGuidance",
                                                             "abandonUncertainResponse"};

json::JsonResult<DocumentAgentLoopAction> read_document_agent_loop_action(const json::Node& node) {
  auto reader = TRY(json::ObjectReader::open(node, "internally tagged enum DocumentAgentLoopAction",
                                             json::UnknownKeys::Refuse));
  const std::string tag = TRY(reader.required_string("action"));
  DocumentAgentLoopAction action;
  if (tag == kLoopActionTags[0]) {
    action = loop_action::Begin{TRY(reader.required_string("taskId"))};
  } else if (tag == kLoopActionTags[1]) {
    action = loop_action::Resume{TRY(reader.required_string("runId"))};
  } else if (tag == kLoopActionTags[2]) {
    std::string run_id = TRY(reader.required_string("runId"));
    action = loop_action::ResumeWithGuidance{std::move(run_id), TRY(reader.required_string("guidance"))};
  } else if (tag == kLoopActionTags[3]) {
    action = loop_action::AbandonUncertainResponse{TRY(reader.required_string("runId"))};
  } else {
    return std::unexpected(json::unknown_variant(tag, kLoopActionTags));
  }
  // Must follow the member reads: only then can a leftover key, such as "guidance" sent with
  // "resume", be told apart and refused.
  TRY(reader.finish());
  return action;
}

json::JsonResult<std::string> write_document_agent_loop_result(const DocumentAgentLoopResult& result) {
  const std::string task = TRY(result.task.body());
  json::JsonWriter out;
  out.begin_object();
  // The task text is already JSON, so it goes in raw; writing it as a string would quote and
  // escape it.
  out.key("task").raw(task);
  out.key("runId").string(result.run_id);
  out.key("runState").string(core::agent_run::agent_run_state_text(result.run_state));
  out.key("modelCalls").unsigned_integer(result.model_calls);
  out.key("toolCalls").unsigned_integer(result.tool_calls);
  out.key("outcome").string(result.outcome);
  out.end_object();
  return out.text();
}

}  // namespace orvo::desktop::task_runtime
