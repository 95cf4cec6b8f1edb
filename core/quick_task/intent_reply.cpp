/*
 * Turns one raw model reply into a respond decision, a write-scope request, or a refusal that
 * carries just a reason. The envelope is parsed first and must hold one tool call, whose arguments
 * are JSON text of their own and get a second parse; the tool name picks the argument reader and
 * the rules that follow. Arguments that cannot be read end as ReplyRecord, while readable
 * arguments that break a rule end as DraftContent. Nothing is kept between calls, so block
 * references resolve purely against the index blocks passed in.
 */
#include "core/quick_task/intent_reply.h"

#include <array>
#include <map>
#include <set>

#include "core/json/json_reader.h"
#include "core/quick_task/requests.h"
#include "core/result.h"
#include "core/text/utf8.h"

namespace orvo::core::quick_task {
namespace {

using json::Node;
using json::ObjectReader;

// read_enum gets no mapping besides this array, so the names must stay in the order of the
// enumerators: index 1, search_first, stands for SearchFirst.
constexpr std::array<std::string_view, 3> kStrategyNames = {"direct", "search_first", "coverage_first"};
constexpr std::array<std::string_view, 2> kDeliveryNames = {"answer", "proposal"};

struct ToolCall {
  std::string type;
  std::string name;
  // Still unparsed JSON text at this point; it is parsed only after its size and the tool name
  // have been checked.
  std::string arguments;
};

json::JsonResult<ToolCall> tool_call_of(const Node& node) {
  auto call = TRY(ObjectReader::open(node, "struct IntentGatewayToolCall", json::UnknownKeys::Ignore));
  ToolCall out;
  out.type = TRY(call.required_string("type"));
  const Node* function_node = TRY(call.required("function"));
  auto function =
      TRY(ObjectReader::open(*function_node, "struct IntentGatewayToolFunction", json::UnknownKeys::Ignore));
  out.name = TRY(function.required_string("name"));
  out.arguments = TRY(function.required_string("arguments"));
  return out;
}

struct Envelope {
  // A missing finish reason does not fail the read, but an empty optional never equals
  // "tool_calls", so the caller refuses it all the same.
  std::optional<std::string> finish_reason;
  std::string role;
  std::optional<std::string> content;
  std::vector<ToolCall> tool_calls;
};

json::JsonResult<Envelope> envelope_of(std::string_view body) {
  const Node root = TRY(json::parse(body));
  auto envelope = TRY(ObjectReader::open(root, "struct IntentGatewayEnvelope", json::UnknownKeys::Ignore));
  Envelope out;
  const Node* message_node = TRY(envelope.required("message"));
  out.finish_reason = TRY(envelope.optional_string("finishReason"));
  auto message =
      TRY(ObjectReader::open(*message_node, "struct IntentGatewayMessage", json::UnknownKeys::Ignore));
  out.role = TRY(message.required_string("role"));
  out.content = TRY(message.optional_string("content"));
  // A null pointer here means the key is absent, which leaves the list empty for the caller's
  // count check to refuse. An explicit null still reaches read_list and fails there.
  const Node* calls = TRY(message.present("tool_calls"));
  if (calls != nullptr) out.tool_calls = TRY(json::read_list(*calls, tool_call_of));
  return out;
}

struct RespondArguments {
  // The fields stay optional so that respond_decision can fill in the defaults in one place.
  std::optional<AgentAnswerStrategy> strategy;
  std::optional<AgentIntentDeliveryMode> delivery_mode;
  std::optional<bool> requires_high_cost_confirmation;
};

// Absent and null both give an empty optional, while a value that read_enum rejects fails the
// whole record instead of counting as absent.
template <class Enum, std::size_t N>
json::JsonResult<std::optional<Enum>> optional_enum(ObjectReader& reader, std::string_view key,
                                                    const std::array<std::string_view, N>& names) {
  const Node* node = TRY(reader.optional(key));
  if (node == nullptr) return std::optional<Enum>{};
  return std::optional<Enum>(TRY(json::read_enum<Enum>(*node, names)));
}

json::JsonResult<RespondArguments> respond_arguments_of(std::string_view text) {
  const Node root = TRY(json::parse(text));
  auto reader = TRY(ObjectReader::open(root, "struct RespondToUserArguments", json::UnknownKeys::Refuse));
  RespondArguments out;
  out.strategy = TRY(optional_enum<AgentAnswerStrategy>(reader, "strategy", kStrategyNames));
  out.delivery_mode = TRY(optional_enum<AgentIntentDeliveryMode>(reader, "deliveryMode", kDeliveryNames));
  out.requires_high_cost_confirmation = TRY(reader.optional_bool("requiresHighCostConfirmation"));
  // Stays after the last key read: unknown keys are refused, and the reader can tell which are
  // unknown only once the known ones have been asked for. A new argument has to be read above this
  // line.
  TRY(reader.finish());
  return out;
}

struct ScopeArguments {
  task::AgentScopeRequestKind kind = task::AgentScopeRequestKind::EditBlocks;
  // Short references as the model wrote them, such as b1; scope_decision replaces them with real
  // block ids.
  std::vector<std::string> block_ids;
  std::optional<std::string> anchor_block_id;
  std::string reason;
};

json::JsonResult<ScopeArguments> scope_arguments_of(std::string_view text) {
  const Node root = TRY(json::parse(text));
  auto reader = TRY(ObjectReader::open(root, "struct RequestWriteScopeArguments", json::UnknownKeys::Refuse));
  ScopeArguments out;
  const Node* kind = TRY(reader.required("kind"));
  out.kind = TRY(task::read_agent_scope_request_kind(*kind));
  const Node* block_ids = TRY(reader.required("blockIds"));
  out.block_ids = TRY(json::read_list(*block_ids, json::read_string));
  out.anchor_block_id = TRY(reader.optional_string("anchorBlockId"));
  out.reason = TRY(reader.required_string("reason"));
  TRY(reader.finish());
  return out;
}

AgentClientError refused(InvalidGenerationReason reason) {
  return AgentClientError::invalid_generation(reason);
}

// UTF-8 validity is tested first because the later checks work on characters. Outer whitespace is
// refused, not trimmed away, so an accepted reason can be stored unchanged. The limit counts code
// points: 1,000 Chinese characters of three bytes each pass although they take 3,000 bytes.
bool is_acceptable_reason(std::string_view reason) {
  return text::is_valid_utf8(reason) && !text::is_blank(reason) &&
         text::trim_unicode_whitespace(reason) == reason && reason.find('\0') == std::string_view::npos &&
         text::count_code_points(reason) <= kMaxIntentReasonCodePoints;
}

AgentResult<AgentIntentDecision> respond_decision(std::string_view arguments) {
  auto read = respond_arguments_of(arguments);
  if (!read) return std::unexpected(refused(InvalidGenerationReason::ReplyRecord));
  // The name "proposal" is readable, so it gets past the argument reader and is refused here as a
  // broken rule, not as an unreadable record.
  if (read->delivery_mode == AgentIntentDeliveryMode::Proposal) {
    return std::unexpected(refused(InvalidGenerationReason::DraftContent));
  }
  const AgentAnswerStrategy strategy = read->strategy.value_or(AgentAnswerStrategy::Direct);
  const bool confirmation = read->requires_high_cost_confirmation.value_or(false);
  // The flag has to match the strategy in both directions. Empty arguments become Direct with
  // false and pass; coverage_first without the flag compares false with true and is refused, and
  // so is search_first with the flag set.
  if (confirmation != (strategy == AgentAnswerStrategy::CoverageFirst)) {
    return std::unexpected(refused(InvalidGenerationReason::DraftContent));
  }
  return AgentIntentRespond{strategy, AgentIntentDeliveryMode::Answer, confirmation};
}

// Checks run from the reason through the references to the shape of the request, and the first
// failure ends the call. References are translated before the kind is judged, so an unknown one is
// refused whatever the kind.
AgentResult<AgentIntentDecision> scope_decision(std::string_view arguments,
                                                std::span<const AgentDocumentBlockContext> index_blocks,
                                                bool has_exact_selection) {
  using Kind = task::AgentScopeRequestKind;
  auto read = scope_arguments_of(arguments);
  if (!read) return std::unexpected(refused(InvalidGenerationReason::ReplyRecord));
  const auto invalid = [] { return std::unexpected(refused(InvalidGenerationReason::DraftContent)); };
  if (!is_acceptable_reason(read->reason)) return invalid();
  // EditDocument can skip the limit because the shape check below refuses it with any reference at
  // all.
  if (read->kind != Kind::EditDocument && read->block_ids.size() > kMaxIntentBlockRefs) return invalid();

  // The references are rebuilt from positions, so index_blocks must have the same order as in the
  // request; another order would resolve a reference to the wrong block without an error.
  std::map<std::string, std::string, std::less<>> block_of_ref;
  for (std::size_t i = 0; i < index_blocks.size(); ++i)
    block_of_ref.emplace(target_ref(i), index_blocks[i].block_id);

  std::vector<std::string> resolved;
  std::set<std::string, std::less<>> seen;
  for (const auto& ref : read->block_ids) {
    if (text::is_blank(ref)) return invalid();
    const auto found = block_of_ref.find(ref);
    if (found == block_of_ref.end()) return invalid();
    // Duplicates are found by real id, not by reference: b2 given twice is refused, and so are two
    // references that lead to the same block id.
    if (!seen.insert(found->second).second) return invalid();
    resolved.push_back(found->second);
  }
  std::optional<std::string> anchor;
  if (read->anchor_block_id) {
    const auto found = block_of_ref.find(*read->anchor_block_id);
    if (found == block_of_ref.end()) return invalid();
    anchor = found->second;
  }

  // Starts false so that a kind without a case is refused. An exact selection admits EditSelection
  // alone, and that kind needs one.
  bool shape_ok = false;
  switch (read->kind) {
    case Kind::EditSelection:
      shape_ok = has_exact_selection && !anchor;
      // The selection itself defines the range, so references that resolved are dropped here and
      // do not cause a refusal.
      resolved.clear();
      break;
    case Kind::EditBlocks: shape_ok = !has_exact_selection && !resolved.empty() && !anchor; break;
    case Kind::EditDocument: shape_ok = !has_exact_selection && resolved.empty() && !anchor; break;
    case Kind::InsertAfterAnchor:
      shape_ok = !has_exact_selection && resolved.empty() && anchor.has_value();
      break;
  }
  if (!shape_ok) return invalid();
  return AgentIntentScopeRequest{read->kind, std::move(resolved), std::move(anchor), std::move(read->reason)};
}

}  // namespace

AgentResult<AgentIntentDecision> parse_gateway_intent_decision(
    std::string_view reply_body, std::span<const AgentDocumentBlockContext> index_blocks,
    bool has_exact_selection) {
  auto envelope = envelope_of(reply_body);
  // The test for a failed read comes first because the others dereference the envelope. Blank text
  // beside the tool call is accepted, any other text is refused, and the count of one makes
  // front() below valid.
  if (!envelope || envelope->finish_reason != "tool_calls" || envelope->role != "assistant" ||
      envelope->tool_calls.size() != 1 || (envelope->content && !text::is_blank(*envelope->content))) {
    return std::unexpected(refused(InvalidGenerationReason::Envelope));
  }
  const ToolCall& call = envelope->tool_calls.front();
  // The size is checked in bytes before the arguments are parsed, so an oversized text costs no
  // parse: 65,536 bytes pass and 65,537 do not.
  if (call.type != "function" || call.arguments.size() > kMaxIntentArgumentBytes) {
    return std::unexpected(refused(InvalidGenerationReason::ReplyRecord));
  }
  if (call.name == "respond_to_user") return respond_decision(call.arguments);
  if (call.name == "request_write_scope")
    return scope_decision(call.arguments, index_blocks, has_exact_selection);
  return std::unexpected(refused(InvalidGenerationReason::ReplyRecord));
}

}  // namespace orvo::core::quick_task
