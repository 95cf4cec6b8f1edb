#pragma once
// The contract of one document-agent run attempt: which loop protocol it
// speaks, which task, attempt and frozen scope (by hash) it belongs to, the
// document and revision it targets, what it delivers, the tools the model may
// call and the hard budget. Built once by new_for_protocol, validated, hashed
// (SHA-256 over its compact JSON, 64 lower-case digits, no prefix); never
// changed afterwards. Plain values; every operation is pure apart from the
// clock read in new_for_protocol.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain_error.h"
#include "core/json/json_error.h"
#include "core/scope/task_scope.h"
#include "core/tasks/agent_task.h"
#include "core/time/utc_clock.h"

namespace orvo::core::json {
class JsonWriter;
struct Node;
}  // namespace orvo::core::json

namespace orvo::core::agent_run {

// The identifier rule of the run records (run, task, document and event ids,
// idempotency keys, uncertain model-call ids): not blank after trimming
// Unicode whitespace, no NUL byte, at most 320 bytes untrimmed.
inline constexpr std::size_t kMaxRunIdBytes = 320;
[[nodiscard]] bool valid_id(std::string_view text);

// The three loop protocols a contract may name.
inline constexpr std::string_view kDocumentLoopV1 = "document-loop-v1";
inline constexpr std::string_view kDocumentLoopV1_1 = "document-loop-v1.1";
inline constexpr std::string_view kDocumentLoopV1_2 = "document-loop-v1.2";

inline constexpr std::size_t kMaxAvailableTools = 32;
inline constexpr std::size_t kMaxToolNameBytes = 80;

// The message every run-record refusal carries inside InvalidAgentRun.
[[nodiscard]] DomainError invalid_agent_run(std::string_view message);

// "answer": the run ends in an answer and writes nothing; "proposal": it ends
// in a proposed change for review (the default when JSON leaves it out).
enum class DocumentAgentDeliveryMode : std::uint8_t { Answer, Proposal };
[[nodiscard]] std::string_view delivery_mode_text(DocumentAgentDeliveryMode mode);
[[nodiscard]] json::JsonResult<DocumentAgentDeliveryMode> read_delivery_mode(const json::Node& node);

// The hard limits of one run. Every field non-zero and at most its limit
// (kBudgetHardLimit), with two cross rules. JSON keys in declared order, all
// twelve required when reading.
struct DocumentAgentBudget {
  std::uint32_t max_model_turns = 0;
  std::uint32_t max_tool_calls = 0;
  std::uint32_t max_tool_calls_per_model_turn = 0;
  std::uint64_t max_active_ms = 0;
  std::uint64_t max_tool_result_bytes = 0;
  std::uint64_t max_tool_exchange_bytes = 0;
  std::uint64_t max_tool_content_bytes = 0;
  std::uint64_t max_draft_bytes = 0;
  std::uint64_t max_model_request_bytes = 0;
  std::uint64_t max_model_messages = 0;
  std::uint64_t max_model_input_tokens = 0;
  std::uint64_t max_model_output_tokens = 0;

  // A budget with every field at its hard limit.
  [[nodiscard]] static DocumentAgentBudget hard_limits();

  // "Document Agent budget is empty or exceeds a local hard limit".
  [[nodiscard]] DomainResult<void> validate() const;

  friend bool operator==(const DocumentAgentBudget&, const DocumentAgentBudget&) = default;
};

struct DocumentAgentTarget {
  std::string document_id;
  std::int64_t base_revision = 0;
  friend bool operator==(const DocumentAgentTarget&, const DocumentAgentTarget&) = default;
};

struct DocumentAgentRunContract {
  std::string protocol_version;
  task::TaskExecutionMode execution_mode = task::TaskExecutionMode::DocumentLoopV1;
  std::optional<scope::DocumentWriteMode> document_write_mode;
  DocumentAgentDeliveryMode delivery_mode = DocumentAgentDeliveryMode::Proposal;
  std::string run_id;
  std::string task_id;
  std::int64_t attempt = 0;
  std::string scope_hash;
  DocumentAgentTarget target;
  std::vector<std::string> available_tools;
  DocumentAgentBudget budget;
  std::uint32_t runtime_version = 1;

  // Checks the scope at the clock's time, the scope against the delivery
  // mode, task and target, hashes the scope and validates the result. Scope
  // and scope-hash errors pass through; the others are InvalidAgentRun.
  [[nodiscard]] static DomainResult<DocumentAgentRunContract> new_for_protocol(
      std::string protocol_version, std::string run_id, std::string task_id, std::int64_t attempt,
      const scope::TaskScope& scope, DocumentAgentTarget target, std::vector<std::string> available_tools,
      DocumentAgentBudget budget, DocumentAgentDeliveryMode delivery_mode,
      const UtcClock& clock = system_utc_clock());

  // Identity and protocol, delivery, budget, tool count, tool names: the
  // first failing rule decides.
  [[nodiscard]] DomainResult<void> validate() const;

  // SHA-256 of the compact JSON as 64 lower-case hexadecimal digits.
  [[nodiscard]] DomainResult<std::string> contract_hash() const;

  friend bool operator==(const DocumentAgentRunContract&, const DocumentAgentRunContract&) = default;
};

// A normalised tool name: a valid id, untrimmed, at most 80 bytes of a-z, 0-9, _.
[[nodiscard]] bool is_normalized_tool_name(std::string_view name);

// --- JSON ---
// Writers: compact, keys in declared order; the contract leaves out an absent
// documentWriteMode and a "proposal" deliveryMode. Readers ignore unknown
// keys, refuse repeated and missing required ones and never validate.
void write_budget(json::JsonWriter& out, const DocumentAgentBudget& budget);
void write_target(json::JsonWriter& out, const DocumentAgentTarget& target);
void write_contract(json::JsonWriter& out, const DocumentAgentRunContract& contract);
// Fails when a text of the contract is not UTF-8.
[[nodiscard]] json::JsonResult<std::string> contract_text(const DocumentAgentRunContract& contract);

[[nodiscard]] json::JsonResult<DocumentAgentBudget> read_budget(const json::Node& node);
[[nodiscard]] json::JsonResult<DocumentAgentTarget> read_target(const json::Node& node);
[[nodiscard]] json::JsonResult<DocumentAgentRunContract> read_contract(const json::Node& node);
// One JSON object (whitespace may follow it).
[[nodiscard]] json::JsonResult<DocumentAgentRunContract> parse_contract(std::string_view text);

}  // namespace orvo::core::agent_run
