/*
 * Converts a terminal action to JSON and back. Both directions hang on the position of a kind in
 * kTerminalKinds: the writer looks the name up by variant index, and the reader turns the name
 * into that index and picks the field list by it. Reading goes from text to node, refuses repeated
 * keys, finds the kind and then reads the closed record for that kind.
 */
#include "desktop/document_agent_runtime/terminal_action.h"

#include <nlohmann/json.hpp>

#include <array>
#include <utility>
#include <variant>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/result.h"
#include "desktop/document_agent_runtime/strict_records_internal.h"

namespace orvo::desktop::document_agent_runtime {

namespace {

using core::json::FieldSpec;
using core::json::JsonError;
using core::json::JsonResult;
using core::json::Node;
using core::json::NodeType;
namespace ta = terminal_action;

// The order must match both the variant and the cases in read_terminal_action. The assertion below
// compares only the counts, so two swapped names would still compile and give actions the wrong
// kind.
constexpr std::array<std::string_view, 4> kTerminalKinds = {"submitProposal", "submitAnswer",
                                                            "completeNoChanges", "pauseInsufficientContext"};
static_assert(kTerminalKinds.size() == std::variant_size_v<DocumentAgentTerminalAction>,
              "one kind per terminal action, in variant order");

nlohmann::json answer_citations_value(
    const std::vector<core::agent_tools::DocumentAgentAnswerCitation>& list) {
  core::json::JsonWriter out;
  out.begin_array();
  for (const auto& citation : list) core::agent_tools::write_answer_citation(out, citation);
  out.end_array();
  // The writer yields text, which is parsed back so that the citations can sit in the value as a
  // real array instead of a string.
  return MUST(core::json::parse_value(out.take()));
}

JsonResult<std::vector<std::string>> read_text_list(const Node& node) {
  return core::json::read_list(node, core::json::read_string);
}

JsonResult<core::agent_tools::DocumentAgentAnswerCitation> read_citation_node(const Node& node) {
  // Repeated keys were refused for the whole action before this point.
  return core::agent_tools::read_answer_citation(core::json::to_value(node));
}

// The kind of an object (its "kind" member) or of a positional action (its
// first element).
JsonResult<std::size_t> action_kind(const Node& node) {
  const Node* kind = nullptr;
  if (node.type == NodeType::Object) {
    // The last "kind" would win here, but read_terminal_action has refused repeated keys before it
    // calls this.
    for (const core::json::Member& member : node.members) {
      if (member.key == "kind") kind = &member.value;
    }
    if (kind == nullptr) return std::unexpected(JsonError{"missing field `kind`"});
  } else if (node.type == NodeType::Array) {
    if (node.elements.empty()) {
      return std::unexpected(JsonError{"invalid length 0, expected enum DocumentAgentTerminalAction"});
    }
    // In ["submitAnswer", "Yes", []] the first element is the kind, which gives 1.
    kind = &node.elements.front();
  } else {
    return std::unexpected(core::json::invalid_type(node, "enum DocumentAgentTerminalAction"));
  }
  return core::json::read_enum<std::size_t>(*kind, kTerminalKinds);
}

}  // namespace

// The action must hold a value: a variant left valueless by an exception has an index outside the
// array.
std::string_view terminal_action_kind(const DocumentAgentTerminalAction& action) {
  return kTerminalKinds[action.index()];
}

nlohmann::json terminal_action_value(const DocumentAgentTerminalAction& action) {
  // The default nlohmann object sorts its keys, so the order of the assignments below does not
  // affect the output.
  nlohmann::json out = nlohmann::json::object();
  out["kind"] = std::string(terminal_action_kind(action));
  std::visit(
      [&out](const auto& variant) {
        using T = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<T, ta::SubmitProposal>) {
          out["proposal_id"] = variant.proposal_id;
          out["proposal_created_at"] = variant.proposal_created_at.to_rfc3339();
          out["summary"] = variant.summary;
          out["citation_ids"] = variant.citation_ids;
          // Patch operations are encoded by their own module as text and parsed back, so they are
          // stored as nested JSON, not as an escaped string.
          out["operations"] =
              MUST(core::json::parse_value(core::patch::patch_operations_json(variant.operations)));
        } else if constexpr (std::is_same_v<T, ta::SubmitAnswer>) {
          out["answer"] = variant.answer;
          out["citations"] = answer_citations_value(variant.citations);
        } else {
          // Serves both remaining variants, whose only field is `reason`; a new variant without
          // that field would fail to compile here.
          out["reason"] = variant.reason;
        }
      },
      action);
  return out;
}

std::string terminal_action_json(const DocumentAgentTerminalAction& action) {
  return core::json::to_json_text(terminal_action_value(action));
}

JsonResult<DocumentAgentTerminalAction> read_terminal_action(const Node& node) {
  // Has to come first: action_kind and the citation reader both rely on keys being unique, and
  // neither checks it.
  TRY(internal::refuse_repeated_keys(node));
  const std::size_t kind = TRY(action_kind(node));
  // The kind is already known, but it must stay in every field list: otherwise read_closed_record
  // would refuse the key as unknown, and in the positional form each field would read its
  // neighbour's element.
  const auto ignore_kind = [](const Node&) -> JsonResult<void> { return {}; };
  constexpr std::string_view kExpecting = "enum DocumentAgentTerminalAction";
  switch (kind) {
    case 0: {
      ta::SubmitProposal p;
      // The order of the list is the order of the positional form. The readers store straight into
      // `p`, which is handed out only once the whole record was read.
      const std::array fields = {
          FieldSpec{"kind", true, ignore_kind},
          FieldSpec{"proposal_id", true, core::json::store_into(p.proposal_id, core::json::read_string)},
          FieldSpec{"proposal_created_at", true,
                    core::json::store_into(p.proposal_created_at, core::json::read_timestamp)},
          FieldSpec{"summary", true, core::json::store_into(p.summary, core::json::read_string)},
          FieldSpec{"citation_ids", true, core::json::store_into(p.citation_ids, read_text_list)},
          FieldSpec{"operations", true,
                    core::json::store_into(p.operations, core::patch::read_patch_operations)},
      };
      TRY(internal::read_closed_record(node, kExpecting, fields, fields.size()));
      return DocumentAgentTerminalAction(std::move(p));
    }
    case 1: {
      ta::SubmitAnswer a;
      const std::array fields = {
          FieldSpec{"kind", true, ignore_kind},
          FieldSpec{"answer", true, core::json::store_into(a.answer, core::json::read_string)},
          FieldSpec{"citations", true,
                    core::json::store_into(
                        a.citations,
                        [](const Node& list) { return core::json::read_list(list, read_citation_node); })},
      };
      // The minimum equals the field count, so the positional form may leave nothing out:
      // ["submitAnswer", "Yes"] has two of three elements and is refused.
      TRY(internal::read_closed_record(node, kExpecting, fields, fields.size()));
      return DocumentAgentTerminalAction(std::move(a));
    }
    // Kinds 2 and 3 have the same fields and share one reader; only the type built at the end
    // differs.
    default: {
      std::string reason;
      const std::array fields = {
          FieldSpec{"kind", true, ignore_kind},
          FieldSpec{"reason", true, core::json::store_into(reason, core::json::read_string)},
      };
      TRY(internal::read_closed_record(node, kExpecting, fields, fields.size()));
      if (kind == 2) return DocumentAgentTerminalAction(ta::CompleteNoChanges{std::move(reason)});
      return DocumentAgentTerminalAction(ta::PauseInsufficientContext{std::move(reason)});
    }
  }
}

// A syntax error returns here, before any check of the action itself.
JsonResult<DocumentAgentTerminalAction> parse_terminal_action(std::string_view text) {
  const Node node = TRY(core::json::parse(text));
  return read_terminal_action(node);
}

}  // namespace orvo::desktop::document_agent_runtime
