#pragma once
// AgentRun: the durable record of one document-agent attempt. It binds the
// attempt to its contract and the contract's hash, and carries its place in
// the fifteen-state machine, the model-turn and tool-call counters the
// budget limits, an optional interruption with the cursor it resumes from,
// and three UTC times. Operations take the time of the change (no clock
// read) and either apply their whole change or refuse with a DomainError,
// leaving the run exactly as it was. Plain values: a copy is deep.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/agent_run/agent_run_state.h"
#include "core/agent_run/run_contract.h"
#include "core/domain_error.h"
#include "core/json/json_error.h"
#include "core/time/timestamp.h"

namespace orvo::core::json {
class JsonWriter;
struct Node;
}  // namespace orvo::core::json

namespace orvo::core::agent_run {

// The four active states a run resumes into: "preparing", "modelWaiting",
// "toolExecuting", "finalizing".
enum class ResumeState : std::uint8_t { Preparing, ModelWaiting, ToolExecuting, Finalizing };
[[nodiscard]] std::string_view resume_state_text(ResumeState state);
[[nodiscard]] AgentRunState run_state_of(ResumeState state);
// "only active Run states can be used as resume targets" for any other state.
[[nodiscard]] DomainResult<ResumeState> resume_state_from(AgentRunState state);

// In declared order; JSON values "userInputRequired" … "modelCallUncertain".
enum class AgentRunInterruptionReason : std::uint8_t {
  UserInputRequired,
  ClientRestarted,
  InsufficientContext,
  ManualPause,
  QuotaInsufficient,
  ModelCallUncertain,
};
inline constexpr std::size_t kInterruptionReasonCount = 6;
[[nodiscard]] std::string_view interruption_reason_text(AgentRunInterruptionReason reason);
// The task's pause reason for a run interrupted for `reason`: "user_input_required" …
[[nodiscard]] std::string_view interruption_pause_reason(AgentRunInterruptionReason reason);

struct ResumeCursor {
  ResumeState resume_state = ResumeState::Preparing;
  std::int64_t checkpoint_sequence = 0;
  std::int64_t model_call_sequence = 0;
  std::optional<std::uint64_t> next_tool_call_index;
  std::optional<std::string> uncertain_model_call_id;

  // Sequences not negative and a well-formed uncertain id ("Document Agent
  // resume cursor is invalid"), then a next-call index exactly for
  // "toolExecuting".
  [[nodiscard]] DomainResult<void> validate() const;

  friend bool operator==(const ResumeCursor&, const ResumeCursor&) = default;
};

struct AgentRunInterruption {
  AgentRunInterruptionReason reason = AgentRunInterruptionReason::ClientRestarted;
  ResumeCursor cursor;
  friend bool operator==(const AgentRunInterruption&, const AgentRunInterruption&) = default;
};

struct AgentRun {
  DocumentAgentRunContract contract;
  std::string contract_hash;
  AgentRunState state = AgentRunState::Preparing;
  std::uint32_t model_turns = 0;
  std::uint32_t tool_calls = 0;
  std::optional<AgentRunInterruption> interruption;
  Timestamp started_at;
  Timestamp updated_at;
  std::optional<Timestamp> ended_at;

  // A run in Preparing: the contract validated and hashed, counters 0, both
  // times `now`.
  [[nodiscard]] static DomainResult<AgentRun> create(DocumentAgentRunContract contract, Timestamp now);

  // --- Operations: InvalidTaskTransition {from: current display name, to} on refusal. ---
  [[nodiscard]] DomainResult<void> enter_model_waiting(Timestamp now);
  [[nodiscard]] DomainResult<void> enter_tool_executing(Timestamp now);
  [[nodiscard]] DomainResult<void> start_finalizing(Timestamp now);
  [[nodiscard]] DomainResult<void> await_review(Timestamp now);
  [[nodiscard]] DomainResult<void> complete_without_changes(Timestamp now);
  [[nodiscard]] DomainResult<void> complete_answer(Timestamp now);
  [[nodiscard]] DomainResult<void> exhaust_budget(Timestamp now);
  [[nodiscard]] DomainResult<void> exhaust_context(Timestamp now);
  [[nodiscard]] DomainResult<void> fail(Timestamp now);
  // A Cancelled run stays as it is.
  [[nodiscard]] DomainResult<void> cancel(Timestamp now);
  // The review endings, from AwaitingReview only (taken when a proposal is
  // accepted, rejected or replaced).
  [[nodiscard]] DomainResult<void> complete_accepted(Timestamp now);
  [[nodiscard]] DomainResult<void> complete_rejected(Timestamp now);
  [[nodiscard]] DomainResult<void> complete_superseded(Timestamp now);
  [[nodiscard]] DomainResult<void> record_model_turn(Timestamp now);
  [[nodiscard]] DomainResult<void> record_tool_call(Timestamp now);
  // The cursor's own errors come first; then the cursor must name the current
  // state, the reason be allowed there and the uncertain id present exactly
  // for modelCallUncertain.
  [[nodiscard]] DomainResult<void> interrupt(AgentRunInterruptionReason reason, ResumeCursor cursor,
                                             Timestamp now);
  [[nodiscard]] DomainResult<void> resume(Timestamp now);

  // --- Checks ---
  [[nodiscard]] DomainResult<void> validate() const;
  // Whether `next` may replace the stored `previous`.
  [[nodiscard]] static DomainResult<void> validate_successor(const AgentRun& previous, const AgentRun& next);
  // The successor table as data: may a stored run in `from` be replaced by
  // one in `to`? For Interrupted, `resume_to` is the stored cursor's state.
  [[nodiscard]] static bool successor_allowed(AgentRunState from, AgentRunState to,
                                              std::optional<AgentRunState> resume_to);

  friend bool operator==(const AgentRun&, const AgentRun&) = default;
};

// --- JSON: compact, declared order, absent optionals left out. ---
void write_resume_cursor(json::JsonWriter& out, const ResumeCursor& cursor);
void write_interruption(json::JsonWriter& out, const AgentRunInterruption& interruption);
void write_run(json::JsonWriter& out, const AgentRun& run);
[[nodiscard]] json::JsonResult<std::string> interruption_text(const AgentRunInterruption& interruption);
[[nodiscard]] json::JsonResult<std::string> run_text(const AgentRun& run);

[[nodiscard]] json::JsonResult<ResumeCursor> read_resume_cursor(const json::Node& node);
[[nodiscard]] json::JsonResult<AgentRunInterruption> read_interruption(const json::Node& node);
[[nodiscard]] json::JsonResult<AgentRun> read_run(const json::Node& node);
[[nodiscard]] json::JsonResult<AgentRunInterruption> parse_interruption(std::string_view text);
[[nodiscard]] json::JsonResult<AgentRun> parse_run(std::string_view text);

}  // namespace orvo::core::agent_run
