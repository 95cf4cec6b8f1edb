/*
 * Builds, checks, hashes and converts to and from JSON the record that pins one document-agent run
 * to its task, scope and target. new_for_protocol tests the scope, copies what it needs into a
 * contract and then runs validate over the result. contract_hash hashes the text from
 * contract_text, which rests on write_contract and its nested writers, so key order and left-out
 * keys shape the hash. The readers rebuild plain values without judging them, so a contract from
 * parse_contract has to pass validate before its fields can be relied on.
 */
#include "core/agent_run/run_contract.h"

#include <array>
#include <cstring>

#include "core/hash/sha256.h"
#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/result.h"
#include "core/scope/scope_hash.h"
#include "core/scope/scope_json.h"
#include "core/text/utf8.h"

namespace orvo::core::agent_run {
namespace {

// Indexed by the enum's value in delivery_mode_text and handed to json::read_enum for reading, so
// the order has to stay that of DocumentAgentDeliveryMode: Answer is 0, Proposal is 1.
constexpr std::array<std::string_view, 2> kDeliveryModeNames = {"answer", "proposal"};

constexpr std::string_view kIdentityMessage = "Document Agent Run Contract identity or protocol is invalid";
constexpr std::string_view kDeliveryMessage =
    "Document Agent delivery mode does not match its protocol or write contract";
constexpr std::string_view kBudgetMessage = "Document Agent budget is empty or exceeds a local hard limit";
constexpr std::string_view kToolSetMessage = "Document Agent Run Contract requires a bounded tool set";
constexpr std::string_view kToolNameMessage = "Document Agent tool names must be normalized and unique";
constexpr std::string_view kTargetMessage =
    "Document Agent Run target and revision must match its immutable Task Scope";

bool known_protocol(std::string_view version) {
  return version == kDocumentLoopV1 || version == kDocumentLoopV1_1 || version == kDocumentLoopV1_2;
}

bool hex_digits_64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Comparing an empty optional with a plain value gives false, so a missing mode counts as not
// writable without a test of its own.
bool writable_mode(const std::optional<scope::DocumentWriteMode>& mode) {
  return mode == scope::DocumentWriteMode::EditBlocks || mode == scope::DocumentWriteMode::InsertAfterAnchor;
}

// An answer fits v1.2 alone and must carry no write mode; every other case has to be a proposal
// with a writable mode. So v1 with Answer fails at the last return, v1.2 with Proposal and
// EditBlocks passes there, and v1.2 with Answer and EditBlocks fails at the first return.
bool delivery_fits(const DocumentAgentRunContract& c) {
  if (c.protocol_version == kDocumentLoopV1_2 && c.delivery_mode == DocumentAgentDeliveryMode::Answer) {
    return !c.document_write_mode.has_value();
  }
  return c.delivery_mode == DocumentAgentDeliveryMode::Proposal && writable_mode(c.document_write_mode);
}

// Ties the permissions in the scope to what the run delivers. A proposal needs a write mode and
// exactly one writable note, the target itself; two notes fail even when the target is among them.
bool scope_fits_delivery(const scope::TaskScope& scope, const DocumentAgentTarget& target,
                         DocumentAgentDeliveryMode mode) {
  const scope::WriteScope& write = scope.write_scope;
  if (mode == DocumentAgentDeliveryMode::Proposal) {
    return scope.document_write_mode.has_value() && write.note_ids.size() == 1 &&
           write.note_ids.front() == target.document_id;
  }
  // An answer may hold none of these write permissions, so a single leftover, such as
  // allow_create_draft being true, refuses the scope. A new permission in WriteScope has to be
  // added here, or an answer run could carry it.
  return !scope.document_write_mode.has_value() && write.note_ids.empty() && write.block_ids.empty() &&
         !write.allow_create_draft && !write.allow_insert_adjacent &&
         !write.insert_after_block_id.has_value();
}

// The first frozen entry with the target's id decides: an entry at revision 7 refuses a target at
// base revision 8 without looking further. A document that is not in the frozen list fails too.
bool target_frozen(const scope::TaskScope& scope, const DocumentAgentTarget& target) {
  for (const scope::FrozenDocument& frozen : scope.read_scope.frozen_documents) {
    if (frozen.document_id == target.document_id) return frozen.revision == target.base_revision;
  }
  return false;
}

// Reads at 64 bits and checks the range before the cast, which would otherwise wrap: 4294967297
// would become 1 and pass later limits. 4294967295 is the largest value accepted.
json::JsonResult<std::uint32_t> read_u32(const json::Node& node) {
  const std::uint64_t value = TRY(json::read_u64(node));
  if (value > UINT32_MAX) return std::unexpected(json::JsonError{"integer out of range for u32"});
  return static_cast<std::uint32_t>(value);
}

template <class T, class Read>
json::JsonResult<T> required_of(json::ObjectReader& r, std::string_view key, Read read) {
  const json::Node* node = TRY(r.required(key));
  return read(*node);
}

}  // namespace

// The limit counts bytes, not characters: 107 characters of three bytes each make 321 bytes and
// are refused.
bool valid_id(std::string_view text) {
  return !text::is_blank(text) && std::memchr(text.data(), '\0', text.size()) == nullptr &&
         text.size() <= kMaxRunIdBytes;
}

// Narrows valid_id: the 80-byte limit is the effective one here, and the loop admits lower-case
// ASCII letters, digits and underscores, so read_blocks passes while Read-Blocks fails.
bool is_normalized_tool_name(std::string_view name) {
  if (!valid_id(name) || text::trim_unicode_whitespace(name) != name || name.size() > kMaxToolNameBytes) {
    return false;
  }
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

DomainError invalid_agent_run(std::string_view message) {
  return DomainError::make(DomainErrc::InvalidAgentRun, std::string(message));
}

std::string_view delivery_mode_text(DocumentAgentDeliveryMode mode) {
  return kDeliveryModeNames[static_cast<std::size_t>(mode)];
}

json::JsonResult<DocumentAgentDeliveryMode> read_delivery_mode(const json::Node& node) {
  return json::read_enum<DocumentAgentDeliveryMode>(node, kDeliveryModeNames);
}

// validate uses this result as its ceiling. The values also meet the cross rules there (4 of 160
// calls; 131072, 524288 and 4194304 bytes in rising order), so this budget itself validates; keep
// that true when changing a number.
DocumentAgentBudget DocumentAgentBudget::hard_limits() {
  return {.max_model_turns = 80,
          .max_tool_calls = 160,
          .max_tool_calls_per_model_turn = 4,
          .max_active_ms = 1'800'000,
          .max_tool_result_bytes = 131'072,
          .max_tool_exchange_bytes = 524'288,
          .max_tool_content_bytes = 4'194'304,
          .max_draft_bytes = 1'048'576,
          .max_model_request_bytes = 2'097'152,
          .max_model_messages = 512,
          .max_model_input_tokens = 32'768,
          .max_model_output_tokens = 8'192};
}

// Pairs each field with its limit so one loop can apply both bounds; the 32-bit fields widen
// without loss. A field added to the struct needs a pair here and a larger array, otherwise it
// goes unchecked.
DomainResult<void> DocumentAgentBudget::validate() const {
  const DocumentAgentBudget limit = hard_limits();
  const std::array<std::pair<std::uint64_t, std::uint64_t>, 12> fields = {{
      {max_model_turns, limit.max_model_turns},
      {max_tool_calls, limit.max_tool_calls},
      {max_tool_calls_per_model_turn, limit.max_tool_calls_per_model_turn},
      {max_active_ms, limit.max_active_ms},
      {max_tool_result_bytes, limit.max_tool_result_bytes},
      {max_tool_exchange_bytes, limit.max_tool_exchange_bytes},
      {max_tool_content_bytes, limit.max_tool_content_bytes},
      {max_draft_bytes, limit.max_draft_bytes},
      {max_model_request_bytes, limit.max_model_request_bytes},
      {max_model_messages, limit.max_model_messages},
      {max_model_input_tokens, limit.max_model_input_tokens},
      {max_model_output_tokens, limit.max_model_output_tokens},
  }};
  for (const auto& [value, hard] : fields) {
    if (value == 0 || value > hard) return std::unexpected(invalid_agent_run(kBudgetMessage));
  }
  // The part has to fit inside the whole: 4 calls per turn with 3 calls in all is refused,
  // although both numbers are below their limits. Equal values pass.
  if (max_tool_calls_per_model_turn > max_tool_calls || max_tool_result_bytes > max_tool_exchange_bytes ||
      max_tool_exchange_bytes > max_tool_content_bytes) {
    return std::unexpected(invalid_agent_run(kBudgetMessage));
  }
  return {};
}

// Arguments not tied to the scope, such as protocol, attempt, tools and budget, are judged at the
// end by validate, so a wrong target is reported ahead of a bad tool name.
DomainResult<DocumentAgentRunContract> DocumentAgentRunContract::new_for_protocol(
    std::string protocol_version, std::string run_id, std::string task_id, std::int64_t attempt,
    const scope::TaskScope& scope, DocumentAgentTarget target, std::vector<std::string> available_tools,
    DocumentAgentBudget budget, DocumentAgentDeliveryMode delivery_mode, const UtcClock& clock) {
  TRY(scope.validate_task_snapshot(clock()));
  // These comparisons have to come before the moves below, which empty task_id and target. The
  // three tests share one message, so the caller cannot tell which of them failed.
  if (!scope_fits_delivery(scope, target, delivery_mode) || scope.task_id != task_id ||
      !target_frozen(scope, target)) {
    return std::unexpected(invalid_agent_run(kTargetMessage));
  }
  DocumentAgentRunContract contract;
  contract.scope_hash = TRY(scope::scope_hash(scope));
  contract.protocol_version = std::move(protocol_version);
  contract.execution_mode = task::TaskExecutionMode::DocumentLoopV1;
  // Taken from the scope and not from an argument, so the contract's write mode cannot differ from
  // that of the scope just hashed.
  contract.document_write_mode = scope.document_write_mode;
  contract.delivery_mode = delivery_mode;
  contract.run_id = std::move(run_id);
  contract.task_id = std::move(task_id);
  contract.attempt = attempt;
  contract.target = std::move(target);
  contract.available_tools = std::move(available_tools);
  contract.budget = budget;
  contract.runtime_version = 1;
  TRY(contract.validate());
  return contract;
}

DomainResult<void> DocumentAgentRunContract::validate() const {
  // Attempts count from 1, while base revision 0 is allowed. Only the form of scope_hash is
  // tested, since the scope is not at hand here; new_for_protocol makes that link.
  const bool identity = known_protocol(protocol_version) && runtime_version == 1 &&
                        execution_mode == task::TaskExecutionMode::DocumentLoopV1 && valid_id(run_id) &&
                        valid_id(task_id) && attempt > 0 && hex_digits_64(scope_hash) &&
                        valid_id(target.document_id) && target.base_revision >= 0;
  if (!identity) return std::unexpected(invalid_agent_run(kIdentityMessage));
  if (!delivery_fits(*this)) return std::unexpected(invalid_agent_run(kDeliveryMessage));
  TRY(budget.validate());
  // Capping the count at 32 first also caps the pairwise comparison below at 496 pairs.
  if (available_tools.empty() || available_tools.size() > kMaxAvailableTools) {
    return std::unexpected(invalid_agent_run(kToolSetMessage));
  }
  for (std::size_t i = 0; i < available_tools.size(); ++i) {
    const std::string& name = available_tools[i];
    bool repeated = false;
    for (std::size_t j = 0; j < i && !repeated; ++j) repeated = available_tools[j] == name;
    if (repeated || !is_normalized_tool_name(name))
      return std::unexpected(invalid_agent_run(kToolNameMessage));
  }
  return {};
}

// Does not call validate, so an unchecked contract gets a hash too. The text lists the tools in
// their stored order, so the same tools in another order count as a different contract. A JSON
// error is turned into InvalidAgentRun.
DomainResult<std::string> DocumentAgentRunContract::contract_hash() const {
  auto text = contract_text(*this);
  if (!text) return std::unexpected(invalid_agent_run("invalid Run Contract: " + text.error().message));
  return hash::sha256_hex(*text);
}

// These bytes go into contract_hash, so renaming or moving a key changes the hash of contracts
// whose values stay the same. read_budget looks the keys up by the same spelling.
void write_budget(json::JsonWriter& out, const DocumentAgentBudget& b) {
  out.begin_object();
  out.key("maxModelTurns").unsigned_integer(b.max_model_turns);
  out.key("maxToolCalls").unsigned_integer(b.max_tool_calls);
  out.key("maxToolCallsPerModelTurn").unsigned_integer(b.max_tool_calls_per_model_turn);
  out.key("maxActiveMs").unsigned_integer(b.max_active_ms);
  out.key("maxToolResultBytes").unsigned_integer(b.max_tool_result_bytes);
  out.key("maxToolExchangeBytes").unsigned_integer(b.max_tool_exchange_bytes);
  out.key("maxToolContentBytes").unsigned_integer(b.max_tool_content_bytes);
  out.key("maxDraftBytes").unsigned_integer(b.max_draft_bytes);
  out.key("maxModelRequestBytes").unsigned_integer(b.max_model_request_bytes);
  out.key("maxModelMessages").unsigned_integer(b.max_model_messages);
  out.key("maxModelInputTokens").unsigned_integer(b.max_model_input_tokens);
  out.key("maxModelOutputTokens").unsigned_integer(b.max_model_output_tokens);
  out.end_object();
}

void write_target(json::JsonWriter& out, const DocumentAgentTarget& target) {
  out.begin_object();
  out.key("documentId").string(target.document_id);
  out.key("baseRevision").integer(target.base_revision);
  out.end_object();
}

// Leaves out what read_contract fills in by default, so values survive a round trip: a proposal is
// written without deliveryMode and comes back as Proposal, the member's initial value.
void write_contract(json::JsonWriter& out, const DocumentAgentRunContract& c) {
  out.begin_object();
  out.key("protocolVersion").string(c.protocol_version);
  out.key("executionMode").string(task::task_execution_mode_text(c.execution_mode));
  if (c.document_write_mode)
    out.key("documentWriteMode").string(scope::document_write_mode_text(*c.document_write_mode));
  if (c.delivery_mode != DocumentAgentDeliveryMode::Proposal) {
    out.key("deliveryMode").string(delivery_mode_text(c.delivery_mode));
  }
  out.key("runId").string(c.run_id);
  out.key("taskId").string(c.task_id);
  out.key("attempt").integer(c.attempt);
  out.key("scopeHash").string(c.scope_hash);
  out.key("target");
  write_target(out, c.target);
  out.key("availableTools").begin_array();
  for (const std::string& tool : c.available_tools) out.string(tool);
  out.end_array();
  out.key("budget");
  write_budget(out, c.budget);
  out.key("runtimeVersion").unsigned_integer(c.runtime_version);
  out.end_object();
}

json::JsonResult<std::string> contract_text(const DocumentAgentRunContract& contract) {
  json::JsonWriter out;
  write_contract(out, contract);
  std::string text = out.take();
  if (!text::is_valid_utf8(text)) return std::unexpected(json::JsonError{"a text is not valid UTF-8"});
  return text;
}

// The turn and call counts are 32-bit and go through read_u32; the rest are read at full width. A
// zero or oversized limit is accepted here and refused in DocumentAgentBudget::validate.
json::JsonResult<DocumentAgentBudget> read_budget(const json::Node& node) {
  auto r = TRY(json::ObjectReader::open(node, "struct DocumentAgentBudget", json::UnknownKeys::Ignore));
  DocumentAgentBudget b;
  b.max_model_turns = TRY(required_of<std::uint32_t>(r, "maxModelTurns", read_u32));
  b.max_tool_calls = TRY(required_of<std::uint32_t>(r, "maxToolCalls", read_u32));
  b.max_tool_calls_per_model_turn = TRY(required_of<std::uint32_t>(r, "maxToolCallsPerModelTurn", read_u32));
  b.max_active_ms = TRY(required_of<std::uint64_t>(r, "maxActiveMs", json::read_u64));
  b.max_tool_result_bytes = TRY(required_of<std::uint64_t>(r, "maxToolResultBytes", json::read_u64));
  b.max_tool_exchange_bytes = TRY(required_of<std::uint64_t>(r, "maxToolExchangeBytes", json::read_u64));
  b.max_tool_content_bytes = TRY(required_of<std::uint64_t>(r, "maxToolContentBytes", json::read_u64));
  b.max_draft_bytes = TRY(required_of<std::uint64_t>(r, "maxDraftBytes", json::read_u64));
  b.max_model_request_bytes = TRY(required_of<std::uint64_t>(r, "maxModelRequestBytes", json::read_u64));
  b.max_model_messages = TRY(required_of<std::uint64_t>(r, "maxModelMessages", json::read_u64));
  b.max_model_input_tokens = TRY(required_of<std::uint64_t>(r, "maxModelInputTokens", json::read_u64));
  b.max_model_output_tokens = TRY(required_of<std::uint64_t>(r, "maxModelOutputTokens", json::read_u64));
  TRY(r.finish());
  return b;
}

json::JsonResult<DocumentAgentTarget> read_target(const json::Node& node) {
  auto r = TRY(json::ObjectReader::open(node, "struct DocumentAgentTarget", json::UnknownKeys::Ignore));
  DocumentAgentTarget target;
  target.document_id = TRY(r.required_string("documentId"));
  target.base_revision = TRY(r.required_i64("baseRevision"));
  TRY(r.finish());
  return target;
}

// runtimeVersion is required although the member starts at 1, so a text without it fails here,
// while a text with 2 is read and then refused by validate.
json::JsonResult<DocumentAgentRunContract> read_contract(const json::Node& node) {
  auto r = TRY(json::ObjectReader::open(node, "struct DocumentAgentRunContract", json::UnknownKeys::Ignore));
  DocumentAgentRunContract c;
  c.protocol_version = TRY(r.required_string("protocolVersion"));
  c.execution_mode =
      TRY(required_of<task::TaskExecutionMode>(r, "executionMode", task::read_task_execution_mode));
  if (const json::Node* mode = TRY(r.optional("documentWriteMode"))) {
    c.document_write_mode = TRY(scope::read_document_write_mode(*mode));
  }
  // A missing or null deliveryMode is a proposal.
  if (const json::Node* mode = TRY(r.optional("deliveryMode")))
    c.delivery_mode = TRY(read_delivery_mode(*mode));
  c.run_id = TRY(r.required_string("runId"));
  c.task_id = TRY(r.required_string("taskId"));
  c.attempt = TRY(r.required_i64("attempt"));
  c.scope_hash = TRY(r.required_string("scopeHash"));
  c.target = TRY(required_of<DocumentAgentTarget>(r, "target", read_target));
  c.available_tools = TRY(required_of<std::vector<std::string>>(
      r, "availableTools", [](const json::Node& n) { return json::read_list(n, json::read_string); }));
  c.budget = TRY(required_of<DocumentAgentBudget>(r, "budget", read_budget));
  c.runtime_version = TRY(required_of<std::uint32_t>(r, "runtimeVersion", read_u32));
  TRY(r.finish());
  return c;
}

json::JsonResult<DocumentAgentRunContract> parse_contract(std::string_view text) {
  const json::Node node = TRY(json::parse(text));
  return read_contract(node);
}

}  // namespace orvo::core::agent_run
