// `store agent-run PATH drive SEND_LOG`: the kill test's driver. It plays one
// full-coverage answer run over a fixed three-unit document through the
// durable run operations only, with a scripted model whose reply depends on
// the request alone, and keeps no state of its own: every decision is read
// back from the store (run, checkpoint payload, coverage ledger). Per model
// turn it asks the coverage scheduler, prepares the call, marks it
// dispatched, appends "SEQUENCE KEY REQUEST_HASH" to SEND_LOG (fsync'd:
// what the model was sent survives the kill), stores the scripted reply,
// runs the tool batch (one ledger transition per tool call, each step with
// the new ledger) and, at the end, finalizes the answer. Started again on the
// same store it opens it with start-up recovery and goes on: an uncertain
// model call is sent again under its identity, anything else resumed.
//
// Kill points for the crash test: with ORVO_PLEN_TEST_KILL_AT_DRIVE_POINT=N
// the driver kills itself with SIGKILL at its Nth point (between two of its
// steps, and right before and after each send); ORVO_PLEN_TEST_KILL_AT_WRITE
// and ORVO_PLEN_TEST_KILL_AT_SYNC kill it inside SQLite (kill_vfs.h).
// Prints "completed RUN_ID" once the answer is stored. For a process of its
// own, not for `batch`.

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/agent_run/run_checkpoint.h"
#include "core/coverage/coverage_ledger.h"
#include "core/coverage_scheduler/coverage_scheduler.h"
#include "core/hash/sha256.h"
#include "core/model/document.h"
#include "core/resource_workspace/resource_selection.h"
#include "core/resource_workspace/resource_workspace.h"
#include "core/scope/task_scope.h"
#include "core/tasks/agent_task.h"
#include "core/tasks/document_answer.h"
#include "core/tasks/task_message.h"
#include "storage/documents/document_store.h"
#include "storage/profile_store/profile_store.h"
#include "storage/runs/agent_run_store.h"
#include "storage/tasks/task_store.h"
#include "tools/devtool/agent_run_verbs.h"
#include "tools/devtool/kill_vfs.h"
#include "tools/devtool/verb_results.h"

namespace orvo::devtool {
namespace {

using core::agent_run::AgentRun;
using core::agent_run::AgentRunDetail;
using core::agent_run::AgentRunEventType;
using core::agent_run::AgentRunState;
namespace rws = core::resource_workspace;
namespace sched = core::coverage_scheduler;

constexpr std::string_view kDriveKillAtPointVariable = "ORVO_PLEN_TEST_KILL_AT_DRIVE_POINT";
constexpr std::string_view kDriveDocumentId = "drive-document";
constexpr std::string_view kDriveTaskId = "drive-task";
constexpr std::string_view kDriveRunId = "drive-run";
constexpr std::string_view kDriveQuestion = "What does each part say?";
constexpr std::string_view kDriveAnswer = "Each of the three parts names one letter of the alphabet.";

// The fixture's own time: everything hashed into the selection, manifest and
// ledger is built at it, so every run over the fixture hashes alike.
core::Timestamp drive_fixture_time() { return core::Timestamp::from_unix(1767225600); }
core::UtcClock drive_fixture_clock() {
  return [] { return drive_fixture_time(); };
}

class DriveKillPoints {
 public:
  DriveKillPoints() {
    if (const char* text = std::getenv(std::string(kDriveKillAtPointVariable).c_str())) {
      m_target = std::strtoll(text, nullptr, 10);
    }
  }
  void point() {
    if (m_target > 0 && ++m_count == m_target) std::raise(SIGKILL);
  }

 private:
  long long m_target = 0;
  long long m_count = 0;
};

std::expected<void, std::string> drive_append_send(const std::string& log_path, std::int64_t sequence,
                                                   std::string_view key, std::string_view request_hash) {
  const std::string line = fmt::format("{} {} {}\n", sequence, key, request_hash);
  const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fmt::format("cannot open the send log {}", log_path));
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!written || !synced) return std::unexpected(std::string("cannot append to the send log"));
  return {};
}

// What the run reads, rebuilt from the store at every start.
struct DriveInputs {
  core::task::AgentTask task;
  rws::ResourceSelection selection;
  rws::ResourceWorkspace workspace;
  std::vector<sched::CoverageFragmentWork> work;
};

std::vector<sched::CoverageFragmentWork> drive_work(const rws::ResourceWorkspace& workspace) {
  std::vector<sched::CoverageFragmentWork> work;
  for (const auto& item : workspace.items) {
    for (const auto& unit : item.units) {
      for (const auto& fragment : unit.fragments) {
        work.push_back({item.resource_id, unit.unit_id, fragment.fragment_id, fragment.fragment_hash,
                        fragment.text.size()});
      }
    }
  }
  return work;
}

// The fixture, document then task with selection, each written only when
// missing, so that a kill between two of them is picked up again.
std::expected<DriveInputs, std::string> drive_fixture(storage::ProfileStore& store, DriveKillPoints& kills) {
  if (!store.get_document(kDriveDocumentId)) {
    core::model::Blocks blocks;
    // Blocks this long are one coverage unit each (two would pass the batch
    // budget together), of two fragments.
    const std::vector<std::string> words = {"Alpha opens. ", "Beta stands. ", "Gamma ends. "};
    for (std::size_t n = 0; n < words.size(); ++n) {
      core::model::BlockContent content;
      while (content.content.size() < 6500) content.content += words[n];
      blocks.push_back(TRY(or_message(
          core::model::Block::with_id(fmt::format("{}-b{}", kDriveDocumentId, n), std::move(content)))));
    }
    core::model::Document document =
        core::model::Document::create(store.bootstrap_state().workspace_id, "Drive", std::move(blocks));
    document.id = kDriveDocumentId;
    document.created_at = drive_fixture_time();
    document.updated_at = drive_fixture_time();
    TRY(or_message(store.documents().write_document(document)));
    kills.point();
  }
  const core::model::Document document = TRY(or_message(store.get_document(kDriveDocumentId)));
  const core::UtcClock clock = drive_fixture_clock();

  // The task and its frozen selection in one transaction: start-up recovery
  // pauses a queued task, and a selection is frozen with the queued task
  // only (a paused one still begins its first run).
  if (!store.tasks().get_task(kDriveTaskId)) {
    auto scope = TRY(or_message(core::scope::TaskScope::for_document_read(
        std::string(kDriveTaskId), std::string(kDriveQuestion), document, clock)));
    const auto made_task = TRY(or_message(core::task::AgentTask::new_with_execution_mode_and_purpose(
        store.bootstrap_state().workspace_id, std::string(kDriveDocumentId), std::move(scope),
        core::task::TaskExecutionMode::DocumentLoopV1, core::task::TaskPurpose::Conversation, clock)));
    const auto message = TRY(or_message(core::task::TaskMessage::create(
        made_task.id, 0, core::task::TaskMessageRole::User, made_task.scope.instruction, clock)));
    const auto made_selection = TRY(or_message(rws::ResourceSelection::create(
        made_task.scope, std::string(kDriveDocumentId), rws::ResourceRetrievalPolicy::CoverageFirst,
        rws::CoverageSchemaRef{rws::CoverageSchemaId::DocumentQaV1, 1}, {}, clock)));
    TRY(or_message(store.tasks().create_document_agent_task(made_task, message, made_selection)));
    kills.point();
  }
  const core::task::AgentTask task = TRY(or_message(store.tasks().get_task(kDriveTaskId))).task;
  storage::AgentRunStore runs(store);
  auto selection = TRY(or_message(runs.get_resource_selection(kDriveTaskId)));
  if (!selection) return std::unexpected(std::string("the task has no frozen selection"));
  auto workspace = TRY(
      or_message(rws::ResourceWorkspace::build(task.scope, *selection, std::span(&document, 1), {}, clock)));
  auto work = drive_work(workspace);
  return DriveInputs{task, *std::move(selection), std::move(workspace), std::move(work)};
}

core::Timestamp drive_now(storage::ProfileStore& store, const AgentRun& run) {
  return std::max(store.clock()(), run.updated_at);
}

// The scripted model: its reply is a function of the request alone.
nlohmann::json drive_scripted_reply(const nlohmann::json& action) {
  const std::string kind = action.at("kind").get<std::string>();
  nlohmann::json reply = {{"kind", kind}};
  if (kind == "map_batch") {
    reply["fragments"] = nlohmann::json::array();
    for (const auto& fragment : action.at("fragments")) {
      // A digest's id is bound to its payload's hash.
      const std::string digest =
          core::hash::sha256_hex("digest " + fragment.at("fragmentHash").get<std::string>());
      reply["fragments"].push_back(nlohmann::json{{"resourceId", fragment.at("resourceId")},
                                                  {"unitId", fragment.at("unitId")},
                                                  {"fragmentId", fragment.at("fragmentId")},
                                                  {"digestId", "fd_" + digest},
                                                  {"digestPayloadHash", "sha256:" + digest}});
    }
  } else if (kind == "finalize_units") {
    reply["units"] = nlohmann::json::array();
    for (const auto& unit : action.at("units")) {
      const std::string id = unit.at("unitId").get<std::string>();
      const std::string digest = core::hash::sha256_hex("unit digest " + id);
      reply["units"].push_back(nlohmann::json{{"resourceId", unit.at("resourceId")},
                                              {"unitId", id},
                                              {"digestId", "ud_" + digest},
                                              {"digestPayloadHash", "sha256:" + digest}});
    }
  } else {
    reply["answer"] = kDriveAnswer;
  }
  return reply;
}

// The tool calls a reply asks for, in order: each one ledger transition.
std::vector<nlohmann::json> drive_tool_calls(const nlohmann::json& reply) {
  std::vector<nlohmann::json> calls;
  if (reply.contains("fragments")) {
    for (const auto& fragment : reply.at("fragments")) {
      for (const char* tool : {"start_fragment", "observe_fragment", "cover_fragment"}) {
        nlohmann::json call = fragment;
        call["tool"] = tool;
        calls.push_back(std::move(call));
      }
    }
  }
  if (reply.contains("units")) {
    for (const auto& unit : reply.at("units")) {
      nlohmann::json call = unit;
      call["tool"] = "cover_unit";
      calls.push_back(std::move(call));
    }
  }
  return calls;
}

std::expected<void, std::string> drive_apply_tool(core::coverage::CoverageLedger& ledger,
                                                  const nlohmann::json& call) {
  const std::string tool = call.at("tool").get<std::string>();
  const std::string resource = call.at("resourceId").get<std::string>();
  const std::string unit = call.at("unitId").get<std::string>();
  if (tool == "cover_unit") {
    return or_message(ledger.cover_unit(resource, unit, call.at("digestId").get<std::string>(),
                                        call.at("digestPayloadHash").get<std::string>()));
  }
  const std::string fragment = call.at("fragmentId").get<std::string>();
  if (tool == "start_fragment") return or_message(ledger.start_fragment(resource, unit, fragment));
  if (tool == "observe_fragment") return or_message(ledger.observe_fragment(resource, unit, fragment));
  return or_message(ledger.cover_fragment(resource, unit, fragment, call.at("digestId").get<std::string>(),
                                          call.at("digestPayloadHash").get<std::string>()));
}

std::uint32_t drive_remaining_calls(const AgentRun& run) {
  const std::uint32_t most = run.contract.budget.max_model_turns;
  return run.model_turns >= most ? 0 : most - static_cast<std::uint32_t>(run.model_turns);
}

sched::CoverageSchedulerLimits drive_limits(const AgentRun& run) {
  // One fragment per map call: its three transitions fit the per-turn
  // tool-call budget.
  sched::CoverageSchedulerLimits limits;
  limits.max_fragments_per_batch = 1;
  limits.remaining_model_calls = drive_remaining_calls(run);
  return limits;
}

std::expected<core::task::DocumentAgentAnswerResult, std::string> drive_answer_result(
    const DriveInputs& inputs, const core::coverage::CoverageLedger& ledger, const AgentRun& run) {
  core::task::DocumentAgentAnswerResult result;
  for (const auto& item : inputs.workspace.items) {
    for (const auto& unit : item.units) {
      const auto& fragment = unit.fragments.front();
      result.citations.push_back({item.resource_id, unit.unit_id, fragment.fragment_id,
                                  fragment.fragment_hash, fragment.byte_start, fragment.byte_end});
    }
  }
  const auto counts = ledger.counts();
  result.coverage = core::task::DocumentAgentCoverageSummary{inputs.workspace.manifest.manifest_hash,
                                                             inputs.workspace.manifest.selection_hash,
                                                             counts.covered_units,
                                                             counts.total_units,
                                                             counts.covered_fragments,
                                                             counts.total_fragments,
                                                             counts.failed_entries,
                                                             counts.skipped_entries};
  sched::CoverageSchedulerLimits limits = drive_limits(run);
  limits.remaining_model_calls = run.contract.budget.max_model_turns;
  const auto estimate =
      TRY(or_message(sched::coverage_call_estimate(inputs.workspace.manifest, inputs.work, limits)));
  result.planned_model_calls = estimate.planned_calls;
  result.actual_model_calls = static_cast<std::uint32_t>(run.model_turns);
  return result;
}

nlohmann::json drive_call_payload(const core::agent_run::PreparedModelCallIdentity& identity) {
  return {{"modelCallId", identity.idempotency_key},
          {"modelCallSequence", identity.sequence},
          {"requestHash", identity.request_hash}};
}

// One move of the run as the store holds it; false once the answer is stored.
std::expected<bool, std::string> drive_step(storage::ProfileStore& store, const DriveInputs& inputs,
                                            const std::string& send_log, DriveKillPoints& kills) {
  storage::AgentRunStore runs(store);
  auto latest = TRY(or_message(runs.get_latest_document_agent_run_for_task(kDriveTaskId)));
  if (!latest) {
    const auto ledger = TRY(or_message(
        core::coverage::CoverageLedger::new_v2(inputs.workspace, inputs.selection, kDriveQuestion)));
    TRY(or_message(runs.begin_document_agent_attempt_with_resource_workspace(
        kDriveTaskId, std::string(kDriveRunId), {"read_document", "answer"},
        core::agent_run::DocumentAgentBudget::hard_limits(), nlohmann::json::object(),
        storage::RunResources{inputs.selection, inputs.workspace, ledger})));
    return true;
  }
  const AgentRunDetail detail = *std::move(latest);
  const std::string run_id = detail.run.contract.run_id;
  const nlohmann::json& payload = detail.checkpoint.payload.value();
  AgentRun next = detail.run;
  const core::Timestamp now = drive_now(store, detail.run);
  switch (detail.run.state) {
    case AgentRunState::CompletedNoChange: return false;
    case AgentRunState::Interrupted:
      // An uncertain call comes back prepared and dispatched: it is sent
      // again under the same identity below.
      TRY(or_message(runs.resume_document_agent_run(run_id, false, std::nullopt, payload)));
      return true;
    case AgentRunState::Preparing:
      TRY(or_message(next.enter_model_waiting(now)));
      TRY(or_message(runs.save_document_agent_run_step(next, AgentRunEventType::StateChanged,
                                                       nlohmann::json::object(), payload)));
      return true;
    case AgentRunState::ModelWaiting: {
      if (const auto& prepared = detail.checkpoint.prepared_model_call) {
        if (static_cast<std::int64_t>(detail.run.model_turns) + 1 == prepared->sequence) {
          TRY(or_message(runs.mark_document_agent_model_call_dispatched(
              run_id, prepared->sequence, prepared->idempotency_key, prepared->request_hash, payload)));
          return true;
        }
        // Dispatched: send (again, after an uncertain end) and store the reply.
        kills.point();
        TRY(drive_append_send(send_log, prepared->sequence, prepared->idempotency_key,
                              prepared->request_hash));
        kills.point();
        nlohmann::json answered = payload;
        answered["reply"] = drive_scripted_reply(payload.at("request"));
        // The call's identity stays with the reply: the prepared one is
        // cleared once the reply is stored.
        answered["call"] = drive_call_payload(*prepared);
        TRY(or_message(runs.save_document_agent_run_step(next, AgentRunEventType::ModelCallCompleted,
                                                         drive_call_payload(*prepared), answered)));
        return true;
      }
      if (payload.contains("reply")) {
        // The stored reply's tool batch starts.
        TRY(or_message(next.enter_tool_executing(now)));
        nlohmann::json batch = payload.at("call");
        batch["toolBatchStarted"] = true;
        TRY(or_message(
            runs.save_document_agent_run_step(next, AgentRunEventType::StateChanged, batch, payload)));
        return true;
      }
      const auto ledger =
          TRY(or_message(runs.get_coverage_ledger(run_id, inputs.selection, inputs.workspace)));
      if (!ledger) return std::unexpected(std::string("the run has no coverage ledger"));
      const auto action =
          TRY(or_message(sched::next_coverage_action(*ledger, inputs.work, drive_limits(detail.run))));
      const nlohmann::json request = nlohmann::json::parse(sched::coverage_action_json(action));
      const std::string kind = request.at("kind").get<std::string>();
      if (kind != "map_batch" && kind != "finalize_units" && kind != "submit_answer") {
        return std::unexpected(fmt::format("the scheduler stopped the run: {}", kind));
      }
      const std::int64_t sequence = static_cast<std::int64_t>(detail.run.model_turns) + 1;
      const std::string request_hash = core::hash::sha256_hex(fmt::format("{} {}", sequence, request.dump()));
      TRY(or_message(runs.prepare_document_agent_model_call(run_id, request_hash,
                                                            nlohmann::json{{"request", request}})));
      return true;
    }
    case AgentRunState::ToolExecuting: {
      const std::vector<nlohmann::json> calls = drive_tool_calls(payload.at("reply"));
      const std::uint64_t index = detail.checkpoint.next_tool_call_index.value_or(0);
      if (index < calls.size()) {
        const auto loaded =
            TRY(or_message(runs.get_coverage_ledger(run_id, inputs.selection, inputs.workspace)));
        if (!loaded) return std::unexpected(std::string("the run has no coverage ledger"));
        core::coverage::CoverageLedger ledger = *loaded;
        TRY(drive_apply_tool(ledger, calls[index]));
        TRY(or_message(next.record_tool_call(now)));
        nlohmann::json event = payload.at("call");
        event["toolCallIndex"] = index;
        event["tool"] = calls[index].at("tool");
        TRY(or_message(runs.save_document_agent_run_step_with_coverage_ledger(
            next, AgentRunEventType::ToolCallCompleted, event, payload,
            storage::CoverageUpdate{inputs.selection, inputs.workspace, loaded->hash, ledger})));
        return true;
      }
      if (payload.at("reply").at("kind") == "submit_answer") {
        TRY(or_message(next.start_finalizing(now)));
      } else {
        TRY(or_message(next.enter_model_waiting(now)));
      }
      // The batch is done: the next turn starts from an empty payload.
      TRY(or_message(runs.save_document_agent_run_step(
          next, AgentRunEventType::StateChanged, nlohmann::json::object(),
          next.state == AgentRunState::Finalizing ? payload : nlohmann::json::object())));
      return true;
    }
    case AgentRunState::Finalizing: {
      const auto ledger =
          TRY(or_message(runs.get_coverage_ledger(run_id, inputs.selection, inputs.workspace)));
      if (!ledger) return std::unexpected(std::string("the run has no coverage ledger"));
      const auto result = TRY(drive_answer_result(inputs, *ledger, detail.run));
      TRY(or_message(runs.finalize_document_agent_answer(
          run_id, payload.at("reply").at("answer").get<std::string>(), result, {}, payload)));
      return true;
    }
    default:
      return std::unexpected(fmt::format("the run stopped in state {}",
                                         core::agent_run::agent_run_state_text(detail.run.state)));
  }
}

}  // namespace

VerbResult drive_agent_run(std::string_view path, std::span<const std::string_view> args, std::string& out) {
  if (args.size() != 1) return std::unexpected(std::string("agent-run PATH drive takes SEND_LOG"));
  const std::string send_log(args[0]);
  arm_kill_vfs_from_environment();
  DriveKillPoints kills;
  // Runs first, then tasks, as the application recovers them.
  storage::InterruptedWorkRecovery recovery;
  storage::add_agent_run_recovery_step(
      recovery, storage::system_change_clock(), [](const storage::SkippedRunRecovery& skipped) {
        fmt::print(stderr, "run {} not recovered: {}\n", skipped.run_id, skipped.error.message());
      });
  storage::add_task_recovery_step(recovery, storage::system_change_clock(), [](std::string_view task_id) {
    fmt::print(stderr, "task {} not recovered\n", task_id);
  });
  auto store = TRY(or_message(storage::ProfileStore::open_durable(
      std::filesystem::path(path), storage::RecoverInterruptedWork::Yes, recovery)));
  kills.point();
  const DriveInputs inputs = TRY(drive_fixture(store, kills));
  try {
    while (TRY(drive_step(store, inputs, send_log, kills))) kills.point();
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(fmt::format("the run's checkpoint payload: {}", error.what()));
  }
  out = fmt::format("completed {}\n", kDriveRunId);
  return {};
}

}  // namespace orvo::devtool
