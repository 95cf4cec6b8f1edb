#pragma once
// The typed records a tool call's arguments are read into, and the one strict
// reader layer behind all of them. The run checkpoint reads the nested
// records it keeps (fragment maps, unit finalisations, plan steps, answer
// citations) back with the same readers.
//
// Reading rules, for every record:
// - An object's keys are exactly the record's keys (an unknown key is refused
//   wherever the record stands); a missing required key is refused. A key
//   cannot occur twice: the arguments are already a JSON value, in which a
//   repeated key kept its last value.
// - text: a JSON string, untrimmed. size/u64: a JSON integer from 0 to
//   2^64 - 1 (5.0, -1 and "5" are refused). Boolean: true or false.
//   enumeration: one of its names, or an object whose single key is a name
//   and whose value is null.
// - required: present and of its kind; optional: absent or null mean none;
//   defaulted: absent takes the default, null is refused.
// - A nested record may also be given positionally, as an array of its field
//   values in declared order, holding every field up to the last one not
//   defaulted; a draft operation's array starts with its tag; a citation is
//   tried in the exact form (6 values) first and then the digest form.
//   Top-level arguments are objects only.
// A reader refusal carries a message for diagnosis; the call parser drops it.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/json_error.h"
#include "core/model/block_kind.h"
#include "core/tasks/document_answer.h"

namespace orvo::core::json {
class JsonWriter;
}

namespace orvo::core::agent_tools {

// --- Enumerations (declaration order is the JSON names' order) ---

enum class DocumentAgentPlanStepStatus : std::uint8_t { Pending, InProgress, Completed };
enum class DocumentAgentFinishStatus : std::uint8_t { NoChangesNeeded, InsufficientContext };
enum class DocumentQaRelevance : std::uint8_t { Relevant, NoMatch };
enum class DocumentQaUnitStatus : std::uint8_t { Relevant, NoMatch };

[[nodiscard]] std::string_view plan_step_status_name(DocumentAgentPlanStepStatus status);
[[nodiscard]] std::string_view finish_status_name(DocumentAgentFinishStatus status);
[[nodiscard]] std::string_view relevance_name(DocumentQaRelevance relevance);
[[nodiscard]] std::string_view unit_status_name(DocumentQaUnitStatus status);

// --- Nested records ---

// One step of update_plan, and the accepted step the tool state keeps: the
// same two fields and the same JSON form.
struct DocumentAgentPlanStep {
  std::string step;
  DocumentAgentPlanStepStatus status = DocumentAgentPlanStepStatus::Pending;
  friend bool operator==(const DocumentAgentPlanStep&, const DocumentAgentPlanStep&) = default;
};
using PlanStepArguments = DocumentAgentPlanStep;

enum class DraftOperationTag : std::uint8_t { ReplaceBlock, InsertBlock };

// One operation of apply_draft_patch, tagged by "operation": "replace_block"
// {blockId, expectedHash, kind, markdown, properties} or "insert_block"
// {afterBlockId, expectedAfterHash, kind, markdown, properties}. The target
// and hash hold the variant's own two keys.
struct DraftOperationArguments {
  DraftOperationTag operation = DraftOperationTag::ReplaceBlock;
  std::string target_block_id;
  std::string expected_hash;
  model::BlockKind kind = model::BlockKind::Paragraph;
  std::string markdown;
  std::string properties_json = "{}";  // compact text of the properties object
  friend bool operator==(const DraftOperationArguments&, const DraftOperationArguments&) = default;
};

struct ResourceFragmentArguments {
  std::string resource_id;
  std::string unit_id;
  std::string fragment_id;
  std::string expected_fragment_hash;
  friend bool operator==(const ResourceFragmentArguments&, const ResourceFragmentArguments&) = default;
};

struct CoverageDigestCitation {
  std::string fragment_digest_id;
  friend bool operator==(const CoverageDigestCitation&, const CoverageDigestCitation&) = default;
};

// Untagged: the exact form when its six keys read, else the digest form.
using DocumentAgentAnswerCitation = std::variant<task::DocumentAgentAnswerCitation, CoverageDigestCitation>;

struct DocumentQaEvidenceRange {
  std::uint64_t byte_start = 0;
  std::uint64_t byte_end = 0;
  friend bool operator==(const DocumentQaEvidenceRange&, const DocumentQaEvidenceRange&) = default;
};

struct DocumentQaFragmentMap {
  std::string resource_id;
  std::string unit_id;
  std::string fragment_id;
  std::string expected_fragment_hash;
  DocumentQaRelevance relevance = DocumentQaRelevance::NoMatch;
  std::vector<std::string> claims;
  std::vector<std::string> entities;
  std::vector<std::string> stances;
  std::vector<std::string> classification_signals;
  std::vector<std::string> counter_evidence;
  std::vector<std::string> exclusions;
  std::vector<DocumentQaEvidenceRange> evidence;
  friend bool operator==(const DocumentQaFragmentMap&, const DocumentQaFragmentMap&) = default;
};

struct DocumentQaUnitFinalize {
  std::string resource_id;
  std::string unit_id;
  DocumentQaUnitStatus status = DocumentQaUnitStatus::NoMatch;
  std::string summary;
  std::vector<std::string> fragment_digest_ids;
  friend bool operator==(const DocumentQaUnitFinalize&, const DocumentQaUnitFinalize&) = default;
};

// --- The seventeen argument records ---

struct InspectDocumentArguments {
  std::uint64_t cursor = 0;
  std::optional<std::uint64_t> limit;
};
struct ReadBlocksArguments {
  std::vector<std::string> block_ids;
};
struct SearchDocumentArguments {
  std::string query;
  std::optional<std::uint64_t> limit;
};
struct SearchSourcesArguments {
  std::string query;
  std::vector<std::string> source_file_ids;
  std::optional<std::uint64_t> limit;
};
struct ReadSourceChunksArguments {
  std::vector<std::string> chunk_ids;
};
struct ReadDraftArguments {
  std::vector<std::string> block_ids;
  bool include_diff_summary = true;
};
struct ApplyDraftPatchArguments {
  std::uint64_t draft_revision = 0;
  std::vector<DraftOperationArguments> operations;
};
struct UpdatePlanArguments {
  std::vector<PlanStepArguments> steps;
};
struct SubmitProposalArguments {
  std::string summary;
  std::vector<std::string> citation_ids;
};
struct FinishWithoutChangesArguments {
  std::string reason;
  DocumentAgentFinishStatus status = DocumentAgentFinishStatus::NoChangesNeeded;
};
struct InspectResourcesArguments {
  std::optional<std::string> cursor;
  std::optional<std::uint64_t> limit;
};
struct InspectResourceArguments {
  std::string resource_id;
  std::optional<std::string> cursor;
  std::optional<std::uint64_t> limit;
};
struct SearchResourcesArguments {
  std::string query;
  std::vector<std::string> resource_ids;
  std::optional<std::uint64_t> limit;
};
struct ReadResourceFragmentsArguments {
  std::vector<ResourceFragmentArguments> fragments;
};
struct SubmitAnswerArguments {
  std::string answer;
  std::vector<DocumentAgentAnswerCitation> citations;
};
struct SubmitFragmentMapsArguments {
  std::vector<DocumentQaFragmentMap> results;
};
struct FinalizeCoverageUnitsArguments {
  std::vector<DocumentQaUnitFinalize> results;
};

// --- Readers ---

// The strict reader of one argument record from a call's arguments (an
// object). Specialised for the seventeen records above.
template <class Record>
[[nodiscard]] json::JsonResult<Record> read_arguments(const nlohmann::json& arguments);

// Nested readers (object or positional form).
[[nodiscard]] json::JsonResult<DocumentAgentPlanStep> read_plan_step(const nlohmann::json& value);
[[nodiscard]] json::JsonResult<DraftOperationArguments> read_draft_operation(const nlohmann::json& value);
[[nodiscard]] json::JsonResult<ResourceFragmentArguments> read_resource_fragment(const nlohmann::json& value);
[[nodiscard]] json::JsonResult<DocumentAgentAnswerCitation> read_answer_citation(const nlohmann::json& value);
[[nodiscard]] json::JsonResult<DocumentQaEvidenceRange> read_evidence_range(const nlohmann::json& value);
[[nodiscard]] json::JsonResult<DocumentQaFragmentMap> read_fragment_map(const nlohmann::json& value);
[[nodiscard]] json::JsonResult<DocumentQaUnitFinalize> read_unit_finalize(const nlohmann::json& value);

// --- Writers: every key in declared order, empty lists written as [] ---

void write_plan_step(json::JsonWriter& out, const DocumentAgentPlanStep& step);
// The exact form by the task's citation writer; the digest form as
// {"fragmentDigestId"} alone.
void write_answer_citation(json::JsonWriter& out, const DocumentAgentAnswerCitation& citation);
void write_evidence_range(json::JsonWriter& out, const DocumentQaEvidenceRange& range);
void write_fragment_map(json::JsonWriter& out, const DocumentQaFragmentMap& map);
void write_unit_finalize(json::JsonWriter& out, const DocumentQaUnitFinalize& finalize);

// Compact texts, the length the coverage validators measure.
[[nodiscard]] std::string fragment_map_json(const DocumentQaFragmentMap& map);
[[nodiscard]] std::string unit_finalize_json(const DocumentQaUnitFinalize& finalize);
// The JSON values the coverage digests are derived from.
[[nodiscard]] nlohmann::json fragment_map_value(const DocumentQaFragmentMap& map);
[[nodiscard]] nlohmann::json unit_finalize_value(const DocumentQaUnitFinalize& finalize);

}  // namespace orvo::core::agent_tools
