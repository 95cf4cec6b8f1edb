// `store agent-run PATH OP`: one durable operation of a document-agent run
// on the store at PATH, its arguments as one JSON object on stdin; answers a
// one-line summary of the run as committed, or the operation's error text.
//
//   begin          {"taskId","runId","tools":[...],"checkpoint"?}
//   prepare        {"runId","requestHash","checkpoint"?}
//   dispatch       {"runId","sequence","idempotencyKey","requestHash","checkpoint"?}
//   step           {"runId","move","event"?,"payload"?,"checkpoint"?}: the stored run moved by
//                  "enter-model-waiting", "enter-tool-executing", "start-finalizing", "fail",
//                  "cancel" or "none" (the time only), with event "state_changed" unless named
//   terminate      {"runId","move":"fail"|"exhaust-context","reason"?,"checkpoint"?}
//   resume         {"runId","abandon"?,"replacementHash"?,"guidance"?,"checkpoint"?}
//   recover        {}: the start-up recovery; answers the recovered and the skipped runs

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/agent_run/run_failure_reason.h"
#include "core/json/json_writer.h"
#include "core/result.h"
#include "storage/profile_store/profile_store.h"
#include "storage/runs/agent_run_store.h"
#include "tools/devtool/agent_run_verbs.h"
#include "tools/devtool/verb_results.h"

namespace orvo::devtool {
namespace {

using core::agent_run::AgentRun;
using core::agent_run::AgentRunDetail;
using core::agent_run::AgentRunEventType;

std::string agent_run_op_summary(const AgentRunDetail& detail) {
  core::json::JsonWriter w;
  w.begin_object();
  w.key("runId").string(detail.run.contract.run_id);
  w.key("state").string(core::agent_run::agent_run_state_text(detail.run.state));
  w.key("modelTurns").unsigned_integer(detail.run.model_turns);
  w.key("toolCalls").unsigned_integer(detail.run.tool_calls);
  w.key("events").unsigned_integer(detail.events.size());
  w.key("lastEvent").string(core::agent_run::event_type_stored_name(detail.events.back().event_type));
  if (const auto& prepared = detail.checkpoint.prepared_model_call) {
    w.key("preparedSequence").integer(prepared->sequence);
    w.key("idempotencyKey").string(prepared->idempotency_key);
  }
  w.end_object();
  return w.take() + "\n";
}

std::expected<AgentRunEventType, std::string> agent_run_op_event_type(const nlohmann::json& args) {
  if (!args.contains("event")) return AgentRunEventType::StateChanged;
  const auto type = core::agent_run::event_type_from_stored_name(args.at("event").get<std::string>());
  if (!type) return std::unexpected(std::string("unknown event type"));
  return *type;
}

std::expected<void, std::string> agent_run_op_move(AgentRun& run, std::string_view move,
                                                   core::Timestamp now) {
  core::DomainResult<void> moved;
  if (move == "enter-model-waiting") {
    moved = run.enter_model_waiting(now);
  } else if (move == "enter-tool-executing") {
    moved = run.enter_tool_executing(now);
  } else if (move == "start-finalizing") {
    moved = run.start_finalizing(now);
  } else if (move == "fail") {
    moved = run.fail(now);
  } else if (move == "exhaust-context") {
    moved = run.exhaust_context(now);
  } else if (move == "cancel") {
    moved = run.cancel(now);
  } else if (move == "none") {
    run.updated_at = now;
  } else {
    return std::unexpected(fmt::format("unknown run move {}", move));
  }
  return or_message(std::move(moved));
}

std::expected<core::agent_run::DocumentAgentTaskFailureReason, std::string> agent_run_op_reason(
    std::string_view code) {
  for (std::size_t i = 0; i < core::agent_run::kDocumentAgentTaskFailureReasonCount; ++i) {
    const auto reason = static_cast<core::agent_run::DocumentAgentTaskFailureReason>(i);
    if (core::agent_run::terminal_reason_code(reason) == code) return reason;
  }
  return std::unexpected(fmt::format("unknown failure reason {}", code));
}

VerbResult agent_run_op(storage::ProfileStore& store, std::string_view op, const nlohmann::json& args,
                        std::string& out) {
  storage::AgentRunStore runs(store);
  const nlohmann::json checkpoint = args.value("checkpoint", nlohmann::json::object());
  if (op == "recover") {
    const auto report = TRY(or_message(runs.recover_interrupted_document_agent_runs()));
    nlohmann::json answer = {{"recovered", report.recovered_run_ids}, {"skipped", nlohmann::json::array()}};
    for (const auto& skipped : report.skipped) {
      answer["skipped"].push_back({{"runId", skipped.run_id}, {"error", skipped.error.message()}});
    }
    out = answer.dump() + "\n";
    return {};
  }
  const std::string run_id = args.at("runId").get<std::string>();
  AgentRunDetail detail;
  if (op == "begin") {
    detail = TRY(or_message(runs.begin_document_agent_attempt(
        args.at("taskId").get<std::string>(), run_id, args.at("tools").get<std::vector<std::string>>(),
        core::agent_run::DocumentAgentBudget::hard_limits(), checkpoint)));
  } else if (op == "prepare") {
    detail = TRY(or_message(runs.prepare_document_agent_model_call(
        run_id, args.at("requestHash").get<std::string>(), checkpoint)));
  } else if (op == "dispatch") {
    detail = TRY(or_message(runs.mark_document_agent_model_call_dispatched(
        run_id, args.at("sequence").get<std::int64_t>(), args.at("idempotencyKey").get<std::string>(),
        args.at("requestHash").get<std::string>(), checkpoint)));
  } else if (op == "step" || op == "terminate") {
    const AgentRunDetail stored = TRY(or_message(runs.get_document_agent_run(run_id)));
    AgentRun next = stored.run;
    TRY(agent_run_op_move(next, args.at("move").get<std::string>(),
                          std::max(store.clock()(), next.updated_at)));
    if (op == "step") {
      const AgentRunEventType type = TRY(agent_run_op_event_type(args));
      detail = TRY(or_message(runs.save_document_agent_run_step(
          next, type, args.value("payload", nlohmann::json::object()), checkpoint)));
    } else if (args.contains("reason")) {
      const auto reason = TRY(agent_run_op_reason(args.at("reason").get<std::string>()));
      detail =
          TRY(or_message(runs.complete_document_agent_model_call_with_failure(next, checkpoint, reason)));
    } else {
      detail = TRY(or_message(runs.complete_document_agent_model_call_and_terminate(next, checkpoint)));
    }
  } else if (op == "resume") {
    if (args.contains("guidance")) {
      detail = TRY(or_message(runs.resume_document_agent_run_with_guidance(
          run_id, args.at("guidance").get<std::string>(), checkpoint)));
    } else {
      std::optional<std::string> replacement;
      if (args.contains("replacementHash")) replacement = args.at("replacementHash").get<std::string>();
      detail = TRY(or_message(runs.resume_document_agent_run(run_id, args.value("abandon", false),
                                                             std::move(replacement), checkpoint)));
    }
  } else {
    return std::unexpected(fmt::format("unknown agent-run operation {}", op));
  }
  out = agent_run_op_summary(detail);
  return {};
}

}  // namespace

VerbResult store_agent_run_verb(storage::ProfileStore& store, std::span<const std::string_view> args,
                                std::string_view input, std::string& out) {
  if (args.size() != 1)
    return std::unexpected(std::string("agent-run takes PATH OP and its arguments on stdin"));
  const nlohmann::json parsed =
      nlohmann::json::parse(input.empty() ? std::string_view("{}") : input, nullptr, false);
  if (!parsed.is_object()) return std::unexpected(std::string("agent-run arguments must be one JSON object"));
  try {
    return agent_run_op(store, args[0], parsed, out);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(fmt::format("agent-run arguments: {}", error.what()));
  }
}

}  // namespace orvo::devtool
