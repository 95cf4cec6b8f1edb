/*
 * Turns a runtime checkpoint into JSON text and back, and checks a decoded one against the run
 * that holds it. Reading parses the text to nodes and fills one struct per closed record; writing
 * builds a JSON value first and then its text. Decoding proves only the shape and the version, so
 * validation is a second step that needs the same run's detail. Key names are written out
 * separately in the reader and the writer, and a change to one has to be made in the other. No
 * state is kept between calls.
 */
#include "desktop/document_agent_runtime/runtime_checkpoint.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <array>
#include <limits>

#include "core/agent_tools/tool_registry.h"
#include "core/hash/sha256.h"
#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/result.h"
#include "core/text/utf8.h"
#include "desktop/document_agent_runtime/strict_records_internal.h"

namespace orvo::desktop::document_agent_runtime {
namespace {

using core::agent_protocol::DocumentAgentModelMessage;
using core::agent_protocol::DocumentAgentModelRequest;
using core::agent_protocol::DocumentAgentProtocolError;
using core::agent_run::AgentRunDetail;
using core::agent_run::AgentRunState;
using core::agent_tools::DocumentAgentToolRegistry;
using core::json::FieldSpec;
using core::json::JsonError;
using core::json::JsonResult;
using core::json::Node;
using core::json::store_into;
using core::json::store_into_optional;
using Json = nlohmann::json;

// --- Reading ---

template <class Unsigned>
JsonResult<Unsigned> read_bounded_unsigned(const Node& node) {
  // The range is tested before the cast, so a number that is too big is refused and not wrapped:
  // as a u8, 256 would otherwise become 0. `digits` is the type's bit width, so the message for it
  // ends in "expected u8".
  const std::uint64_t value = TRY(core::json::read_u64(node));
  if (value > std::numeric_limits<Unsigned>::max()) {
    return std::unexpected(JsonError{fmt::format("invalid value: integer `{}`, expected u{}", value,
                                                 std::numeric_limits<Unsigned>::digits)});
  }
  return static_cast<Unsigned>(value);
}

JsonResult<std::uint32_t> read_u32(const Node& node) { return read_bounded_unsigned<std::uint32_t>(node); }
JsonResult<std::uint8_t> read_u8(const Node& node) { return read_bounded_unsigned<std::uint8_t>(node); }

JsonResult<ScheduledCoveragePhase> read_scheduled(const Node& node) {
  // The field table binds each key to a member of this local, which is returned only after the
  // whole record has been read without an error.
  ScheduledCoveragePhase s;
  const std::array fields = {
      FieldSpec{"modelCallSequence", true, store_into(s.model_call_sequence, read_u32)},
      FieldSpec{"action", true, store_into(s.action, core::coverage_scheduler::read_coverage_action)},
  };
  TRY(internal::read_closed_record(node, "struct ScheduledCoveragePhase", fields, fields.size()));
  return s;
}

JsonResult<StoredFragmentDigest> read_fragment_digest(const Node& node) {
  StoredFragmentDigest d;
  const std::array fields = {
      FieldSpec{"digestId", true, store_into(d.digest_id, core::json::read_string)},
      FieldSpec{"payloadHash", true, store_into(d.payload_hash, core::json::read_string)},
      FieldSpec{"map", true,
                store_into(d.map,
                           [](const Node& map) {
                             // The map's own reader takes an nlohmann value and not a node, hence
                             // the conversion.
                             return core::agent_tools::read_fragment_map(core::json::to_value(map));
                           })},
  };
  TRY(internal::read_closed_record(node, "struct StoredFragmentDigest", fields, fields.size()));
  return d;
}

JsonResult<StoredUnitDigest> read_unit_digest(const Node& node) {
  StoredUnitDigest d;
  const std::array fields = {
      FieldSpec{"digestId", true, store_into(d.digest_id, core::json::read_string)},
      FieldSpec{"payloadHash", true, store_into(d.payload_hash, core::json::read_string)},
      FieldSpec{"finalize", true,
                store_into(d.finalize,
                           [](const Node& finalize) {
                             return core::agent_tools::read_unit_finalize(core::json::to_value(finalize));
                           })},
  };
  TRY(internal::read_closed_record(node, "struct StoredUnitDigest", fields, fields.size()));
  return d;
}

JsonResult<CoverageRuntimeCheckpoint> read_coverage_runtime(const Node& node) {
  CoverageRuntimeCheckpoint c;
  const std::array fields = {
      FieldSpec{"plannedModelCalls", true, store_into(c.planned_model_calls, read_u32)},
      FieldSpec{"worstCaseModelCalls", true, store_into(c.worst_case_model_calls, read_u32)},
      FieldSpec{"priorModelCalls", false, store_into(c.prior_model_calls, read_u32)},
      FieldSpec{"scheduled", false, store_into_optional(c.scheduled, read_scheduled)},
      FieldSpec{
          "fragmentDigests", false,
          store_into(c.fragment_digests,
                     [](const Node& list) { return core::json::read_list(list, read_fragment_digest); })},
      FieldSpec{"unitDigests", false,
                store_into(c.unit_digests,
                           [](const Node& list) { return core::json::read_list(list, read_unit_digest); })},
  };
  // In each record here the last argument equals the position of the last required field: 2 here,
  // because `worstCaseModelCalls` is second and everything after it may be missing.
  TRY(internal::read_closed_record(node, "struct CoverageRuntimeCheckpoint", fields, 2));
  return c;
}

JsonResult<std::optional<std::string>> read_result_text(const Node& node) {
  // A null is a call that has no result yet and becomes an empty optional. The entry is kept,
  // because result `i` belongs to call `i`.
  if (node.is_null()) return std::optional<std::string>{};
  return TRY(core::json::read_string(node));
}

JsonResult<PendingToolExchange> read_pending_exchange(const Node& node) {
  PendingToolExchange x;
  const std::array fields = {
      FieldSpec{"modelCallSequence", true, store_into(x.model_call_sequence, core::json::read_i64)},
      FieldSpec{"modelCallId", true, store_into(x.model_call_id, core::json::read_string)},
      FieldSpec{"requestHash", true, store_into(x.request_hash, core::json::read_string)},
      FieldSpec{"gatewayRequestId", true, store_into(x.gateway_request_id, core::json::read_string)},
      FieldSpec{"model", true, store_into(x.model, core::json::read_string)},
      FieldSpec{"calls", true,
                store_into(x.calls,
                           [](const Node& list) {
                             return core::json::read_list(list, core::agent_protocol::read_tool_call);
                           })},
      FieldSpec{"results", true,
                store_into(x.results,
                           [](const Node& list) { return core::json::read_list(list, read_result_text); })},
      FieldSpec{"terminal", false, store_into_optional(x.terminal, read_terminal_action)},
  };
  TRY(internal::read_closed_record(node, "struct PendingToolExchange", fields, 7));
  return x;
}

JsonResult<DocumentAgentRuntimeCheckpoint> read_checkpoint_node(const Node& node) {
  // Runs before the first field is stored, so a record is not filled from a text that gives one
  // key twice.
  TRY(internal::refuse_repeated_keys(node));
  DocumentAgentRuntimeCheckpoint c;
  const std::array fields = {
      FieldSpec{"version", true, store_into(c.version, read_u32)},
      FieldSpec{"contractHash", true, store_into(c.contract_hash, core::json::read_string)},
      FieldSpec{"resourceSelectionHash", false,
                store_into_optional(c.resource_selection_hash, core::json::read_string)},
      FieldSpec{"resourceManifestHash", false,
                store_into_optional(c.resource_manifest_hash, core::json::read_string)},
      FieldSpec{"coverageLedgerHash", false,
                store_into_optional(c.coverage_ledger_hash, core::json::read_string)},
      FieldSpec{"coverageRuntime", false, store_into_optional(c.coverage_runtime, read_coverage_runtime)},
      FieldSpec{"messages", true,
                store_into(c.messages,
                           [](const Node& list) {
                             return core::json::read_list(list, core::agent_protocol::read_message);
                           })},
      FieldSpec{"toolState", true, store_into(c.tool_state, read_tool_state)},
      FieldSpec{"consecutiveToolFailures", false, store_into(c.consecutive_tool_failures, read_u8)},
      FieldSpec{"pendingExchange", false, store_into_optional(c.pending_exchange, read_pending_exchange)},
  };
  // `toolState`, the last required field, is eighth in the table, hence 8 although only four
  // fields are required. Adding or moving fields means checking this number again.
  TRY(internal::read_closed_record(node, "struct DocumentAgentRuntimeCheckpoint", fields, 8));
  // Only this format is understood; a later one is not read as if it were.
  if (c.version != kRuntimeCheckpointVersion) {
    return std::unexpected(JsonError{fmt::format("unsupported checkpoint version {}", c.version)});
  }
  return c;
}

// --- Writing ---

using ValueResult = RunnerResult<Json>;

Json scheduled_value(const ScheduledCoveragePhase& s) {
  return Json{{"modelCallSequence", s.model_call_sequence},
              {"action", Json::parse(core::coverage_scheduler::coverage_action_json(s.action))}};
}

// An absent schedule and empty digest lists are left out altogether. The reader takes those keys
// as optional, so a missing list and an empty one mean the same.
Json coverage_runtime_value(const CoverageRuntimeCheckpoint& c) {
  Json out = Json::object();
  out["plannedModelCalls"] = c.planned_model_calls;
  out["worstCaseModelCalls"] = c.worst_case_model_calls;
  out["priorModelCalls"] = c.prior_model_calls;
  if (c.scheduled) out["scheduled"] = scheduled_value(*c.scheduled);
  if (!c.fragment_digests.empty()) {
    Json list = Json::array();
    for (const auto& d : c.fragment_digests) {
      list.push_back(Json{{"digestId", d.digest_id},
                          {"payloadHash", d.payload_hash},
                          {"map", core::agent_tools::fragment_map_value(d.map)}});
    }
    out["fragmentDigests"] = std::move(list);
  }
  if (!c.unit_digests.empty()) {
    Json list = Json::array();
    for (const auto& d : c.unit_digests) {
      list.push_back(Json{{"digestId", d.digest_id},
                          {"payloadHash", d.payload_hash},
                          {"finalize", core::agent_tools::unit_finalize_value(d.finalize)}});
    }
    out["unitDigests"] = std::move(list);
  }
  return out;
}

// The only step that can fail is writing a call; the half-built value is then dropped and the
// caller gets InvalidCheckpoint.
ValueResult pending_exchange_value(const PendingToolExchange& x) {
  Json calls = Json::array();
  for (const auto& call : x.calls) {
    auto value = core::agent_protocol::tool_call_value(call);
    if (!value) return invalid_checkpoint();
    calls.push_back(*std::move(value));
  }
  Json results = Json::array();
  // An unanswered call is written as null to keep the array as long as `calls`: with two calls and
  // the first answered, the list is one string followed by null.
  for (const auto& result : x.results) results.push_back(result ? Json(*result) : Json(nullptr));
  Json out = Json::object();
  out["modelCallSequence"] = x.model_call_sequence;
  out["modelCallId"] = x.model_call_id;
  out["requestHash"] = x.request_hash;
  out["gatewayRequestId"] = x.gateway_request_id;
  out["model"] = x.model;
  out["calls"] = std::move(calls);
  out["results"] = std::move(results);
  if (x.terminal) out["terminal"] = terminal_action_value(*x.terminal);
  return out;
}

// --- Validation ---

// Something other than Unicode whitespace.
bool has_content(std::string_view text) { return !core::text::is_blank(text); }

// The length and alphabet of a SHA-256 digest in lowercase hex. Uppercase digits are refused, so
// one digest has a single spelling and can be compared as text.
bool lower_hex_64(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Either tool is enough to mark the set as one that works on resources; validation ties this to
// the protocol version and the resource hashes.
bool resource_tool_set(const DocumentAgentToolRegistry& tools) {
  return tools.contains("inspect_resources") || tools.contains("submit_fragment_maps");
}

// Builds or refuses only for size.
bool request_buildable(std::vector<DocumentAgentModelMessage> messages,
                       const DocumentAgentToolRegistry& tools,
                       const core::agent_run::DocumentAgentBudget& budget) {
  // `messages` is a by-value copy that is moved into the request, so the checkpoint's conversation
  // is untouched. A conversation that has grown too large still counts as a valid checkpoint; any
  // other refusal does not.
  const auto request = DocumentAgentModelRequest::create(std::move(messages), tools, budget);
  return request || request.error() == DocumentAgentProtocolError::RequestTooLarge;
}

// Tells whether a schedule may name the call already counted in `model_turns` and not the one
// after it. With `model_turns` 4, a schedule for call 4 passes only if call 4 is the prepared call
// and is either uncertain now or being retried.
bool retrying_uncertain_call(const AgentRunDetail& detail, std::uint32_t scheduled_sequence) {
  const auto& prepared = detail.checkpoint.prepared_model_call;
  if (!prepared) return false;
  // Both sides are widened to a signed 64-bit type so that the comparison does not depend on their
  // own widths.
  if (static_cast<std::int64_t>(scheduled_sequence) != static_cast<std::int64_t>(detail.run.model_turns) ||
      prepared->sequence != scheduled_sequence) {
    return false;
  }
  if (detail.run.state == AgentRunState::Interrupted && detail.run.interruption &&
      detail.run.interruption->reason == core::agent_run::AgentRunInterruptionReason::ModelCallUncertain) {
    return true;
  }
  // Once the run has left the interrupted state, the journal is the remaining evidence. Only the
  // last event counts, so the exception ends as soon as another event follows the retry.
  if (detail.events.empty()) return false;
  const auto& last = detail.events.back();
  if (last.event_type != core::agent_run::AgentRunEventType::StateChanged) return false;
  const Json& payload = last.payload.value();
  if (!payload.is_object()) return false;
  const auto retry = payload.find("retryUncertainModelCall");
  const auto id = payload.find("modelCallId");
  // The type tests must stay ahead of `get`, which throws on a value of another type. The id has
  // to match the prepared call's key, so a retry recorded for another call does not count.
  return retry != payload.end() && retry->is_boolean() && retry->get<bool>() && id != payload.end() &&
         id->is_string() && id->get<std::string>() == prepared->idempotency_key;
}

// Checks run in order and stop at the first failure. The counts come before the loop because it
// indexes `results` by the position of the call.
RunnerResult<void> validate_pending_exchange(const DocumentAgentRuntimeCheckpoint& c,
                                             const PendingToolExchange& x, const AgentRunDetail& detail,
                                             const DocumentAgentToolRegistry& tools,
                                             const core::UtcClock& clock) {
  const auto& run = detail.run;
  const auto& budget = run.contract.budget;
  // 1. The model call that asked for the calls is the run's last.
  if (x.model_call_sequence <= 0 || x.model_call_sequence != static_cast<std::int64_t>(run.model_turns)) {
    return invalid_checkpoint();
  }
  // 2. Identity texts.
  if (!has_content(x.model_call_id) || !has_content(x.gateway_request_id) || !has_content(x.model) ||
      !lower_hex_64(x.request_hash)) {
    return invalid_checkpoint();
  }
  // 3. Counts.
  if (x.calls.empty() || x.calls.size() > budget.max_tool_calls_per_model_turn ||
      x.results.size() != x.calls.size()) {
    return invalid_checkpoint();
  }
  // 4. Each call and its result; 5. the exchange's total.
  std::uint64_t total = 0;
  // `texts` counts the answered calls and `seen_null` makes them a prefix: text, null, null is
  // accepted and gives 1, while text, null, text is refused at the third entry.
  std::size_t texts = 0;
  bool seen_null = false;
  for (std::size_t i = 0; i < x.calls.size(); ++i) {
    const auto& call = x.calls[i];
    if (!tools.contains(call.name) || !call.arguments) return invalid_checkpoint();
    // The hash is computed again from the stored arguments, so arguments and hash that no longer
    // belong together are found here.
    const auto hash = canonical_argument_hash(*call.arguments);
    if (!hash || *hash != call.argument_hash) return invalid_checkpoint();
    const auto& result = x.results[i];
    if (!result) {
      seen_null = true;
      continue;
    }
    // A result must be non-blank, hold no NUL character and fit the limit for a single result; the
    // exchange's sum is limited separately below.
    if (seen_null || !has_content(*result) || result->find('\0') != std::string::npos ||
        result->size() > budget.max_tool_result_bytes) {
      return invalid_checkpoint();
    }
    // Tested before the addition, because an unsigned sum that wrapped round would look small and
    // pass the limit.
    if (total > std::numeric_limits<std::uint64_t>::max() - result->size()) return invalid_checkpoint();
    total += result->size();
    ++texts;
  }
  if (total > budget.max_tool_exchange_bytes) return invalid_checkpoint();
  // 6. The results gathered so far against the run's place.
  if (run.state == AgentRunState::ModelWaiting && texts != 0) return invalid_checkpoint();
  // As the answers form a prefix, their count is also the index of the next call to execute: with
  // two of three calls answered, both numbers are 2.
  if (run.state == AgentRunState::ToolExecuting && detail.checkpoint.next_tool_call_index != texts) {
    return invalid_checkpoint();
  }
  // 7. A terminal action stands alone and is what its call decided.
  if (x.terminal) {
    // One call and one text together mean that the terminal call has been answered. The tool name
    // is tested as well, so an ordinary tool cannot carry a terminal action.
    if (x.calls.size() != 1 || texts != 1 || !core::agent_tools::is_terminal(x.calls.front().name)) {
      return invalid_checkpoint();
    }
    // The stored action is checked against its call and the tool state and not accepted merely
    // because it decoded.
    if (!c.tool_state.validate_terminal_action(tools, x.calls.front(), *x.terminal, clock)) {
      return invalid_checkpoint();
    }
  }
  // 8. The request the next model call would send.
  std::vector<DocumentAgentModelMessage> replay = c.messages;
  // The replay is built on a copy of the conversation, with the assistant's calls first and their
  // results after them in call order.
  auto assistant = DocumentAgentModelMessage::assistant_tool_calls(x.calls);
  if (!assistant) return invalid_checkpoint();
  replay.push_back(*std::move(assistant));
  for (std::size_t i = 0; i < x.calls.size(); ++i) {
    // Calls without a result get the placeholder text, so each call id has one tool message and a
    // half-finished batch can be checked too.
    replay.push_back(DocumentAgentModelMessage::tool_result(
        x.calls[i].id, x.results[i] ? *x.results[i] : std::string(kMissingToolResult)));
  }
  if (!request_buildable(std::move(replay), tools, budget)) return invalid_checkpoint();
  return {};
}

}  // namespace

// Hashes the compact text of the parsed arguments, so spacing in the text they came from has no
// effect. Gives nothing when the arguments cannot be written as text. A stored `argument_hash`
// must come from the same computation, or the exchange fails validation.
std::optional<std::string> canonical_argument_hash(const nlohmann::json& arguments) {
  auto text = core::agent_protocol::compact_value_text(arguments);
  if (!text) return std::nullopt;
  return core::hash::sha256_hex(*text);
}

// Fails as a whole when a message, the tool state or a pending call cannot be written; a partial
// value is never returned. Optional parts that are absent leave their key out and do not write
// null.
RunnerResult<nlohmann::json> checkpoint_value(const DocumentAgentRuntimeCheckpoint& c) {
  Json messages = Json::array();
  for (const auto& message : c.messages) {
    auto value = core::agent_protocol::message_value(message);
    if (!value) return invalid_checkpoint();
    messages.push_back(*std::move(value));
  }
  auto tool_state = tool_state_value(c.tool_state);
  if (!tool_state) return invalid_checkpoint();
  Json out = Json::object();
  // The order of these assignments does not shape the output, since nlohmann::json keeps object
  // keys sorted.
  out["version"] = c.version;
  out["contractHash"] = c.contract_hash;
  if (c.resource_selection_hash) out["resourceSelectionHash"] = *c.resource_selection_hash;
  if (c.resource_manifest_hash) out["resourceManifestHash"] = *c.resource_manifest_hash;
  if (c.coverage_ledger_hash) out["coverageLedgerHash"] = *c.coverage_ledger_hash;
  if (c.coverage_runtime) out["coverageRuntime"] = coverage_runtime_value(*c.coverage_runtime);
  out["messages"] = std::move(messages);
  out["toolState"] = *std::move(tool_state);
  out["consecutiveToolFailures"] = c.consecutive_tool_failures;
  if (c.pending_exchange) {
    auto pending = TRY(pending_exchange_value(*c.pending_exchange));
    out["pendingExchange"] = std::move(pending);
  }
  return out;
}

RunnerResult<std::string> checkpoint_text(const DocumentAgentRuntimeCheckpoint& checkpoint) {
  auto value = TRY(checkpoint_value(checkpoint));
  return core::json::to_json_text(value);
}

// Keeps the JsonError with its reason, for callers that want to report why a text was refused.
JsonResult<DocumentAgentRuntimeCheckpoint> read_runtime_checkpoint(std::string_view text) {
  const Node node = TRY(core::json::parse(text));
  return read_checkpoint_node(node);
}

RunnerResult<DocumentAgentRuntimeCheckpoint> decode_checkpoint_text(std::string_view text) {
  auto checkpoint = read_runtime_checkpoint(text);
  // The reason is dropped here: malformed text, an unknown field and an unsupported version all
  // become InvalidCheckpoint.
  if (!checkpoint) return invalid_checkpoint();
  return *std::move(checkpoint);
}

RunnerResult<DocumentAgentRuntimeCheckpoint> decode_checkpoint(const AgentRunDetail& detail) {
  // Starts from the stored text and not from a parsed JSON value, which could hold only one of two
  // repeated keys and so hide the repetition.
  return decode_checkpoint_text(detail.checkpoint.payload.text());
}

// `c` and `detail` must belong to the same run, and nothing is changed in either. The order
// matters: the tool state is validated before its scope selects the tool set, and that set is then
// used for the protocol, conversation and exchange checks.
RunnerResult<void> validate_checkpoint(const DocumentAgentRuntimeCheckpoint& c, const AgentRunDetail& detail,
                                       const core::UtcClock& clock) {
  const auto& run = detail.run;
  const auto& contract = run.contract;
  const auto& budget = contract.budget;
  // 1. Identity and tool state.
  if (c.version != kRuntimeCheckpointVersion || c.contract_hash != run.contract_hash ||
      c.tool_state.task_id != contract.task_id || c.tool_state.document_id != contract.target.document_id ||
      c.consecutive_tool_failures > kMaxConsecutiveToolFailures) {
    return invalid_checkpoint();
  }
  // The draft limit comes from the run's contract and not from the checkpoint, so a checkpoint
  // cannot raise its own limit.
  if (!c.tool_state.validate(budget.max_draft_bytes, clock)) return invalid_checkpoint();
  // 2. Resource hashes.
  const bool resources = c.resource_selection_hash.has_value();
  // The selection and manifest hashes come as a pair, both or neither, and a ledger hash is
  // accepted only on top of that pair.
  if (resources != c.resource_manifest_hash.has_value()) return invalid_checkpoint();
  if (c.coverage_ledger_hash && !resources) return invalid_checkpoint();
  // 3. The run's tool set.
  const auto tools =
      DocumentAgentToolRegistry::for_persisted_scope(c.tool_state.scope, contract.available_tools, clock);
  // No registry means that the stored scope and the contract's tool list do not give a usable tool
  // set.
  if (!tools) return invalid_checkpoint();
  const bool resource_tools = resource_tool_set(*tools);
  // 4. Protocol.
  if (contract.protocol_version == core::agent_run::kDocumentLoopV1_2 ||
      contract.protocol_version == core::agent_run::kDocumentLoopV1_1) {
    // These two protocols need both the resource hashes and a resource tool; one without the other
    // is refused.
    if (!resources || !resource_tools) return invalid_checkpoint();
    // Under V1_2 the ledger hash and the coverage bookkeeping must be present or absent together.
    // V1_1 is not held to this.
    if (contract.protocol_version == core::agent_run::kDocumentLoopV1_2 &&
        c.coverage_ledger_hash.has_value() != c.coverage_runtime.has_value()) {
      return invalid_checkpoint();
    }
  } else if (resources || resource_tools) {
    // Under any other protocol, a resource hash or a resource tool is a contradiction.
    return invalid_checkpoint();
  }
  // 5. Coverage bookkeeping.
  if (c.coverage_runtime) {
    const auto& coverage = *c.coverage_runtime;
    // The plan must lie between 1 and the worst case: 3 planned with a worst case of 5 passes,
    // while 0, or 6 with that same worst case, is refused.
    if (coverage.planned_model_calls < 1 || coverage.planned_model_calls > coverage.worst_case_model_calls) {
      return invalid_checkpoint();
    }
    // Skipped while an exchange is pending: that exchange's model call is number `model_turns`
    // itself, so a schedule still naming it would not match the next number.
    if (coverage.scheduled && !c.pending_exchange) {
      // After 4 turns the next call is 5. At the largest 32-bit value the number stays put,
      // because adding one would wrap to 0.
      const std::uint32_t next = run.model_turns == std::numeric_limits<std::uint32_t>::max()
                                     ? run.model_turns
                                     : run.model_turns + 1;
      const std::uint32_t scheduled = coverage.scheduled->model_call_sequence;
      if (scheduled != next && !retrying_uncertain_call(detail, scheduled)) return invalid_checkpoint();
    }
  }
  // 6. The conversation so far.
  if (!request_buildable(c.messages, *tools, budget)) return invalid_checkpoint();
  // 7. and 8. The pending exchange.
  if (!c.pending_exchange) {
    // A run that is executing tools must have the exchange holding its calls; in other states
    // having none is normal.
    if (run.state == AgentRunState::ToolExecuting) return invalid_checkpoint();
    return {};
  }
  return validate_pending_exchange(c, *c.pending_exchange, detail, *tools, clock);
}

}  // namespace orvo::desktop::document_agent_runtime
