#pragma once
// DocumentAgentRuntimeCheckpoint: all a document-agent run needs to go on
// after a crash, a quit, a pause or a lost model answer: the conversation,
// the tool state with its draft, the tool calls of the last model call with
// the results gathered so far, the bookkeeping of a full-coverage reading and
// the hashes that bind it to the run's contract and frozen resources. It is
// the payload of the run's one checkpoint row.
//
// JSON: camelCase keys in ascending byte order at every level; absent
// optional values and empty digest lists left out; "consecutiveToolFailures"
// and "priorModelCalls" always written. The reader refuses a key its record
// does not list and a key given twice anywhere, reads null as absent where a
// value is optional (never for the digest lists), and also takes each record
// as a positional array in declared order, which the writer never produces.
//
// Every failure of the three operations is InvalidCheckpoint, without text.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent_protocol/model_request.h"
#include "core/agent_run/run_checkpoint.h"
#include "core/agent_tools/tool_arguments.h"
#include "core/agent_tools/tool_invocation.h"
#include "core/coverage_scheduler/coverage_scheduler.h"
#include "core/json/json_error.h"
#include "core/time/utc_clock.h"
#include "desktop/document_agent_runtime/runner_types.h"
#include "desktop/document_agent_runtime/terminal_action.h"
#include "desktop/document_agent_runtime/tool_state.h"

namespace orvo::desktop::document_agent_runtime {

inline constexpr std::uint32_t kRuntimeCheckpointVersion = 1;
inline constexpr std::uint8_t kMaxConsecutiveToolFailures = 3;
// The text a call without a result is replayed with.
inline constexpr std::string_view kMissingToolResult = R"({"ok":false})";

struct ScheduledCoveragePhase {
  std::uint32_t model_call_sequence = 0;
  core::coverage_scheduler::CoverageScheduleAction action;
  friend bool operator==(const ScheduledCoveragePhase&, const ScheduledCoveragePhase&) = default;
};

struct StoredFragmentDigest {
  std::string digest_id;
  std::string payload_hash;
  core::agent_tools::DocumentQaFragmentMap map;
  friend bool operator==(const StoredFragmentDigest&, const StoredFragmentDigest&) = default;
};

struct StoredUnitDigest {
  std::string digest_id;
  std::string payload_hash;
  core::agent_tools::DocumentQaUnitFinalize finalize;
  friend bool operator==(const StoredUnitDigest&, const StoredUnitDigest&) = default;
};

struct CoverageRuntimeCheckpoint {
  std::uint32_t planned_model_calls = 0;
  std::uint32_t worst_case_model_calls = 0;
  std::uint32_t prior_model_calls = 0;
  std::optional<ScheduledCoveragePhase> scheduled;
  std::vector<StoredFragmentDigest> fragment_digests;
  std::vector<StoredUnitDigest> unit_digests;
  friend bool operator==(const CoverageRuntimeCheckpoint&, const CoverageRuntimeCheckpoint&) = default;
};

struct PendingToolExchange {
  std::int64_t model_call_sequence = 0;
  std::string model_call_id;
  std::string request_hash;
  std::string gateway_request_id;
  std::string model;
  std::vector<core::agent_tools::DocumentAgentModelToolCall> calls;
  // One per call: the result text sent back, or none while not executed.
  std::vector<std::optional<std::string>> results;
  std::optional<DocumentAgentTerminalAction> terminal;
};

struct DocumentAgentRuntimeCheckpoint {
  std::uint32_t version = kRuntimeCheckpointVersion;
  std::string contract_hash;
  std::optional<std::string> resource_selection_hash;
  std::optional<std::string> resource_manifest_hash;
  std::optional<std::string> coverage_ledger_hash;
  std::optional<CoverageRuntimeCheckpoint> coverage_runtime;
  std::vector<core::agent_protocol::DocumentAgentModelMessage> messages;
  DocumentAgentToolState tool_state;
  std::uint8_t consecutive_tool_failures = 0;
  std::optional<PendingToolExchange> pending_exchange;
};

// SHA-256 over the compact text of `arguments` (no whitespace, object keys in
// byte order) as 64 lower-case hex digits; none when it cannot be written.
[[nodiscard]] std::optional<std::string> canonical_argument_hash(const nlohmann::json& arguments);

// The value handed to the journal as the checkpoint payload.
[[nodiscard]] RunnerResult<nlohmann::json> checkpoint_value(const DocumentAgentRuntimeCheckpoint& checkpoint);
// Its compact text (what the journal stores).
[[nodiscard]] RunnerResult<std::string> checkpoint_text(const DocumentAgentRuntimeCheckpoint& checkpoint);

// The checkpoint of a run as the store loaded it; the detail is not changed.
[[nodiscard]] RunnerResult<DocumentAgentRuntimeCheckpoint> decode_checkpoint(
    const core::agent_run::AgentRunDetail& detail);
// The same from a payload's JSON text (repeated keys seen).
[[nodiscard]] RunnerResult<DocumentAgentRuntimeCheckpoint> decode_checkpoint_text(std::string_view text);
// The reader's own error, for tools and tests; the runner drops it.
[[nodiscard]] core::json::JsonResult<DocumentAgentRuntimeCheckpoint> read_runtime_checkpoint(
    std::string_view text);

// Whether the checkpoint agrees with the run, its contract, its budget and its
// last events, and the next model request can be built from it. `clock` is
// the time the tool state is checked at.
[[nodiscard]] RunnerResult<void> validate_checkpoint(const DocumentAgentRuntimeCheckpoint& checkpoint,
                                                     const core::agent_run::AgentRunDetail& detail,
                                                     const core::UtcClock& clock = core::system_utc_clock());

}  // namespace orvo::desktop::document_agent_runtime
