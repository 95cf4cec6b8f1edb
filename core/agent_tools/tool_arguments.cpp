/*
 * Turns the JSON arguments of tool calls into typed records and writes some of those records back
 * as JSON. Each record reader declares a table of fields bound by reference to the members of a
 * local record; a shared walker matches the JSON against the table, refuses unknown keys, and
 * fills the members or returns an error. Top-level arguments have to be objects, while records
 * nested inside them may also come as arrays of values in declared order. The readers check shape
 * and type; upper limits on texts, lists or numbers are not applied here.
 */
#include "core/agent_tools/tool_arguments.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <functional>
#include <span>

#include "core/json/json_writer.h"
#include "core/result.h"

namespace orvo::core::agent_tools {
namespace {

using json::JsonError;
using json::JsonResult;
using Json = nlohmann::json;

// A position in one of these tables is cast straight to its enum on reading, and the name
// functions index back with the enum value, so table and enum have to change together. Finding
// in_progress at index 1, for example, yields the enum value 1.
constexpr std::array<std::string_view, 3> kPlanStepStatusNames = {"pending", "in_progress", "completed"};
constexpr std::array<std::string_view, 2> kFinishStatusNames = {"no_changes_needed", "insufficient_context"};
// Shared by DocumentQaRelevance and DocumentQaUnitStatus, so both enums have to keep this order,
// and a name added for one becomes readable for the other.
constexpr std::array<std::string_view, 2> kRelevanceNames = {"relevant", "no_match"};
constexpr std::array<std::string_view, 2> kDraftOperationTags = {"replace_block", "insert_block"};

JsonError wrong_type(const Json& value, std::string_view expected) {
  return JsonError{fmt::format("invalid type: {}, expected {}", value.type_name(), expected)};
}

// --- Kinds of value ---

JsonResult<std::string> read_text(const Json& value) {
  if (!value.is_string()) return std::unexpected(wrong_type(value, "a string"));
  return value.get<std::string>();
}

// nlohmann keeps signed and unsigned integers apart, and a value built in code from an int is
// stored signed, so both forms are tried. A negative number or a floating-point one such as 3.0 is
// refused instead of being cast.
JsonResult<std::uint64_t> read_size(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::unexpected(wrong_type(value, "an unsigned integer"));
}

JsonResult<bool> read_boolean(const Json& value) {
  if (!value.is_boolean()) return std::unexpected(wrong_type(value, "a boolean"));
  return value.get<bool>();
}

// The element type comes from the reader's own result type, so a reader that takes one value can
// be passed in directly. The first element that fails ends the read and drops those before it, so
// callers get a full list or an error.
template <class Read>
auto read_list_of(const Json& value, Read read)
    -> JsonResult<std::vector<typename std::invoke_result_t<Read, const Json&>::value_type>> {
  using Element = typename std::invoke_result_t<Read, const Json&>::value_type;
  if (!value.is_array()) return std::unexpected(wrong_type(value, "a sequence"));
  std::vector<Element> out;
  out.reserve(value.size());
  for (const Json& element : value) out.push_back(TRY(read(element)));
  return out;
}

JsonResult<std::vector<std::string>> read_text_list(const Json& value) {
  return read_list_of(value, read_text);
}

// A name of `names`, or {"name": null}.
template <class Enum, std::size_t N>
JsonResult<Enum> read_enumeration(const Json& value, const std::array<std::string_view, N>& names) {
  const Json* name = &value;
  // The object form needs exactly one key with a null value: {"completed": null} reads like
  // "completed". With another value, as in {"completed": 1}, control falls through to the string
  // test and a wrong type is reported.
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    for (std::size_t i = 0; i < N; ++i) {
      if (value.begin().key() == names[i]) return static_cast<Enum>(i);
    }
    return std::unexpected(JsonError{fmt::format("unknown variant `{}`", value.begin().key())});
  }
  if (!name->is_string()) return std::unexpected(wrong_type(value, "variant identifier"));
  const auto& text = name->get_ref<const std::string&>();
  for (std::size_t i = 0; i < N; ++i) {
    if (text == names[i]) return static_cast<Enum>(i);
  }
  return std::unexpected(JsonError{fmt::format("unknown variant `{}`", text)});
}

JsonResult<model::BlockKind> read_block_kind(const Json& value) {
  if (!value.is_string()) return std::unexpected(wrong_type(value, "variant identifier"));
  const std::optional<model::BlockKind> kind =
      model::block_kind_from_name(value.get_ref<const std::string&>());
  if (!kind) return std::unexpected(JsonError{"unknown block kind"});
  return *kind;
}

// Keeps the map as compact JSON text. The replace handler makes dump substitute invalid UTF-8
// where the default handler would throw. nlohmann::json stores keys sorted, so {"b":1,"a":2} is
// kept as {"a":2,"b":1} and the incoming order is lost.
JsonResult<std::string> read_properties(const Json& value) {
  if (!value.is_object()) return std::unexpected(wrong_type(value, "a map"));
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// --- Records ---

enum class Presence : std::uint8_t { Required, Optional, Defaulted };

// One row of a record's table. A Required key has to be present; an Optional one may be missing or
// null; a Defaulted one may be missing, but a null still goes to its reader, which refuses it when
// it expects another type. A row made by into writes to a record held elsewhere, so it must not be
// used after that record is gone.
struct ArgField {
  std::string_view key;
  Presence presence;
  // Called for a present value; for an optional field only when not null.
  std::function<JsonResult<void>(const Json&)> read;
};

// Binds a reader to a member. The assignment runs after the read has succeeded, so a failed value
// leaves that member as it was, though members handled earlier keep their new values.
template <class T, class Read>
std::function<JsonResult<void>(const Json&)> into(T& target, Read read) {
  return [&target, read](const Json& value) -> JsonResult<void> {
    target = TRY(read(value));
    return {};
  };
}

// Walks the keys that are present, then looks for Required ones that were not seen, so an unknown
// key is reported ahead of a missing one. With the fields query and limit, {"limit": 5} passes the
// first loop and then fails for the missing query.
JsonResult<void> read_object_fields(const Json& value, std::string_view expecting,
                                    std::span<const ArgField> fields) {
  if (!value.is_object()) return std::unexpected(wrong_type(value, expecting));
  // Repeated keys need no test, since a Json object holds one value for each key.
  std::vector<bool> seen(fields.size(), false);
  for (auto it = value.begin(); it != value.end(); ++it) {
    const auto field = std::ranges::find(fields, std::string_view(it.key()), &ArgField::key);
    if (field == fields.end()) return std::unexpected(JsonError{fmt::format("unknown field `{}`", it.key())});
    seen[static_cast<std::size_t>(field - fields.begin())] = true;
    if (field->presence == Presence::Optional && it.value().is_null()) continue;
    TRY(field->read(it.value()));
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].presence == Presence::Required && !seen[i]) {
      return std::unexpected(JsonError{fmt::format("missing field `{}`", fields[i].key)});
    }
  }
  return {};
}

// A value's place decides its field. Values are needed up to the last field that is not Defaulted,
// and at most one for each field is allowed. A fragment map has 5 Required fields followed by 7
// Defaulted ones, so arrays of 5 to 12 values are accepted.
JsonResult<void> read_positional_fields(std::span<const Json> elements, std::string_view expecting,
                                        std::span<const ArgField> fields) {
  std::size_t needed = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].presence != Presence::Defaulted) needed = i + 1;
  }
  if (elements.size() < needed || elements.size() > fields.size()) {
    return std::unexpected(
        JsonError{fmt::format("invalid length {}, expected {}", elements.size(), expecting)});
  }
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (fields[i].presence == Presence::Optional && elements[i].is_null()) continue;
    TRY(fields[i].read(elements[i]));
  }
  return {};
}

// The value has to be an array, which the callers test first, because get_ref throws on another
// type. The span points into the value and holds for as long as that value lives unchanged.
std::span<const Json> array_elements(const Json& value) {
  const auto& elements = value.get_ref<const Json::array_t&>();
  return {elements.data(), elements.size()};
}

// A nested record: an object, or an array of its values in declared order.
JsonResult<void> read_nested(const Json& value, std::string_view expecting,
                             std::span<const ArgField> fields) {
  if (value.is_array()) return read_positional_fields(array_elements(value), expecting, fields);
  return read_object_fields(value, expecting, fields);
}

// Goes directly to the object reader, so an array is refused here even though read_nested would
// take it. record has to be the same object the field rows point to; it is filled through them and
// then moved out to the caller.
template <class Record>
JsonResult<Record> read_top(const Json& value, std::string_view expecting, Record& record,
                            std::span<const ArgField> fields) {
  TRY(read_object_fields(value, expecting, fields));
  return std::move(record);
}

std::function<JsonResult<void>(const Json&)> into_optional_size(std::optional<std::uint64_t>& target) {
  return into(target,
              [](const Json& v) -> JsonResult<std::optional<std::uint64_t>> { return TRY(read_size(v)); });
}

std::function<JsonResult<void>(const Json&)> into_optional_text(std::optional<std::string>& target) {
  return into(target,
              [](const Json& v) -> JsonResult<std::optional<std::string>> { return TRY(read_text(v)); });
}

// All six keys are Required and others are refused, which is what lets read_answer_citation tell
// this form from a digest citation.
JsonResult<task::DocumentAgentAnswerCitation> read_exact_citation(const Json& value) {
  task::DocumentAgentAnswerCitation c;
  const std::array fields = {
      ArgField{"resourceId", Presence::Required, into(c.resource_id, read_text)},
      ArgField{"unitId", Presence::Required, into(c.unit_id, read_text)},
      ArgField{"fragmentId", Presence::Required, into(c.fragment_id, read_text)},
      ArgField{"expectedFragmentHash", Presence::Required, into(c.expected_fragment_hash, read_text)},
      ArgField{"byteStart", Presence::Required, into(c.byte_start, read_size)},
      ArgField{"byteEnd", Presence::Required, into(c.byte_end, read_size)},
  };
  TRY(read_nested(value, "struct DocumentAgentAnswerCitation", fields));
  return c;
}

JsonResult<CoverageDigestCitation> read_digest_citation(const Json& value) {
  CoverageDigestCitation c;
  const std::array fields = {
      ArgField{"fragmentDigestId", Presence::Required, into(c.fragment_digest_id, read_text)}};
  TRY(read_nested(value, "struct CoverageDigestCitation", fields));
  return c;
}

}  // namespace

std::string_view plan_step_status_name(DocumentAgentPlanStepStatus status) {
  return kPlanStepStatusNames.at(static_cast<std::size_t>(status));
}
std::string_view finish_status_name(DocumentAgentFinishStatus status) {
  return kFinishStatusNames.at(static_cast<std::size_t>(status));
}
std::string_view relevance_name(DocumentQaRelevance relevance) {
  return kRelevanceNames.at(static_cast<std::size_t>(relevance));
}
std::string_view unit_status_name(DocumentQaUnitStatus status) {
  return kRelevanceNames.at(static_cast<std::size_t>(status));
}

// --- Nested readers ---

JsonResult<DocumentAgentPlanStep> read_plan_step(const Json& value) {
  DocumentAgentPlanStep s;
  const std::array fields = {
      ArgField{"step", Presence::Required, into(s.step, read_text)},
      ArgField{"status", Presence::Required,
               into(s.status,
                    [](const Json& v) {
                      return read_enumeration<DocumentAgentPlanStepStatus>(v, kPlanStepStatusNames);
                    })},
  };
  TRY(read_nested(value, "struct PlanStepArguments", fields));
  return s;
}

// The tag picks the key names, so it has to be found before the field table can be built. In an
// object it sits under operation; in an array it is the first value and the rest are read by
// position.
JsonResult<DraftOperationArguments> read_draft_operation(const Json& value) {
  DraftOperationArguments op;
  const Json* tag = nullptr;
  std::span<const Json> positional;
  if (value.is_object()) {
    const auto found = value.find("operation");
    if (found == value.end()) return std::unexpected(JsonError{"missing field `operation`"});
    tag = &*found;
  } else if (value.is_array() && !value.empty()) {
    tag = &value.front();
    positional = array_elements(value).subspan(1);
  } else {
    return std::unexpected(wrong_type(value, "internally tagged enum DraftOperationArguments"));
  }
  if (!tag->is_string()) return std::unexpected(wrong_type(*tag, "the operation tag"));
  const auto tag_index = std::ranges::find(kDraftOperationTags, tag->get_ref<const std::string&>());
  if (tag_index == kDraftOperationTags.end()) {
    return std::unexpected(
        JsonError{fmt::format("unknown variant `{}`", tag->get_ref<const std::string&>())});
  }
  op.operation = static_cast<DraftOperationTag>(tag_index - kDraftOperationTags.begin());
  const bool replace = op.operation == DraftOperationTag::ReplaceBlock;
  // Both operations fill the same two members from different keys: replace_block reads blockId and
  // expectedHash, insert_block reads afterBlockId and expectedAfterHash. The other operation's
  // keys count as unknown, so insert_block with blockId is refused.
  const std::array fields = {
      ArgField{replace ? "blockId" : "afterBlockId", Presence::Required, into(op.target_block_id, read_text)},
      ArgField{replace ? "expectedHash" : "expectedAfterHash", Presence::Required,
               into(op.expected_hash, read_text)},
      ArgField{"kind", Presence::Required, into(op.kind, read_block_kind)},
      ArgField{"markdown", Presence::Required, into(op.markdown, read_text)},
      ArgField{"properties", Presence::Defaulted, into(op.properties_json, read_properties)},
      // The tag was read above; as a field it only counts as known.
      ArgField{"operation", Presence::Defaulted, [](const Json&) -> JsonResult<void> { return {}; }},
  };
  if (value.is_object()) {
    TRY(read_object_fields(value, "struct DraftOperationArguments", fields));
  } else {
    // Drops the operation row, which has to stay last for this to work, since the tag was already
    // cut off the span. That leaves 4 or 5 values, properties being Defaulted, so the whole array
    // holds 5 or 6. An invalid length message counts the values after the tag.
    TRY(read_positional_fields(positional, "struct DraftOperationArguments",
                               std::span(fields).first(fields.size() - 1)));
  }
  return op;
}

JsonResult<ResourceFragmentArguments> read_resource_fragment(const Json& value) {
  ResourceFragmentArguments f;
  const std::array fields = {
      ArgField{"resourceId", Presence::Required, into(f.resource_id, read_text)},
      ArgField{"unitId", Presence::Required, into(f.unit_id, read_text)},
      ArgField{"fragmentId", Presence::Required, into(f.fragment_id, read_text)},
      ArgField{"expectedFragmentHash", Presence::Required, into(f.expected_fragment_hash, read_text)},
  };
  TRY(read_nested(value, "struct ResourceFragmentArguments", fields));
  return f;
}

// The two forms carry no tag, so each is tried in turn. They cannot both match: an object needs
// either the six exact keys or fragmentDigestId alone, an array six values or one.
// {"fragmentDigestId": "d1"} fails the first reader on an unknown field and passes the second.
// Both detailed errors are dropped for one general message.
JsonResult<DocumentAgentAnswerCitation> read_answer_citation(const Json& value) {
  if (auto exact = read_exact_citation(value)) return DocumentAgentAnswerCitation(*std::move(exact));
  if (auto digest = read_digest_citation(value)) return DocumentAgentAnswerCitation(*std::move(digest));
  return std::unexpected(
      JsonError{"data did not match any variant of untagged enum DocumentAgentAnswerCitation"});
}

JsonResult<DocumentQaEvidenceRange> read_evidence_range(const Json& value) {
  DocumentQaEvidenceRange r;
  const std::array fields = {
      ArgField{"byteStart", Presence::Required, into(r.byte_start, read_size)},
      ArgField{"byteEnd", Presence::Required, into(r.byte_end, read_size)},
  };
  TRY(read_nested(value, "struct DocumentQaEvidenceRange", fields));
  return r;
}

// Lists left out keep their initial value, but a null list is refused because read_text_list wants
// an array. The order of the rows is also the order of values in the array form, so a new field
// belongs at the end, or arrays in the present order would be read into the wrong members.
JsonResult<DocumentQaFragmentMap> read_fragment_map(const Json& value) {
  DocumentQaFragmentMap m;
  const std::array fields = {
      ArgField{"resourceId", Presence::Required, into(m.resource_id, read_text)},
      ArgField{"unitId", Presence::Required, into(m.unit_id, read_text)},
      ArgField{"fragmentId", Presence::Required, into(m.fragment_id, read_text)},
      ArgField{"expectedFragmentHash", Presence::Required, into(m.expected_fragment_hash, read_text)},
      ArgField{"relevance", Presence::Required,
               into(m.relevance,
                    [](const Json& v) { return read_enumeration<DocumentQaRelevance>(v, kRelevanceNames); })},
      ArgField{"claims", Presence::Defaulted, into(m.claims, read_text_list)},
      ArgField{"entities", Presence::Defaulted, into(m.entities, read_text_list)},
      ArgField{"stances", Presence::Defaulted, into(m.stances, read_text_list)},
      ArgField{"classificationSignals", Presence::Defaulted, into(m.classification_signals, read_text_list)},
      ArgField{"counterEvidence", Presence::Defaulted, into(m.counter_evidence, read_text_list)},
      ArgField{"exclusions", Presence::Defaulted, into(m.exclusions, read_text_list)},
      ArgField{"evidence", Presence::Defaulted,
               into(m.evidence, [](const Json& v) { return read_list_of(v, read_evidence_range); })},
  };
  TRY(read_nested(value, "struct DocumentQaFragmentMap", fields));
  return m;
}

// fragmentDigestIds is Required, unlike the lists of a fragment map, so an empty list has to be
// sent as [].
JsonResult<DocumentQaUnitFinalize> read_unit_finalize(const Json& value) {
  DocumentQaUnitFinalize u;
  const std::array fields = {
      ArgField{"resourceId", Presence::Required, into(u.resource_id, read_text)},
      ArgField{"unitId", Presence::Required, into(u.unit_id, read_text)},
      ArgField{
          "status", Presence::Required,
          into(u.status,
               [](const Json& v) { return read_enumeration<DocumentQaUnitStatus>(v, kRelevanceNames); })},
      ArgField{"summary", Presence::Required, into(u.summary, read_text)},
      ArgField{"fragmentDigestIds", Presence::Required, into(u.fragment_digest_ids, read_text_list)},
  };
  TRY(read_nested(value, "struct DocumentQaUnitFinalize", fields));
  return u;
}

// --- Top-level readers ---

template <>
JsonResult<InspectDocumentArguments> read_arguments(const Json& arguments) {
  InspectDocumentArguments r;
  const std::array fields = {
      ArgField{"cursor", Presence::Defaulted, into(r.cursor, read_size)},
      ArgField{"limit", Presence::Optional, into_optional_size(r.limit)},
  };
  return read_top(arguments, "struct InspectDocumentArguments", r, fields);
}

template <>
JsonResult<ReadBlocksArguments> read_arguments(const Json& arguments) {
  ReadBlocksArguments r;
  const std::array fields = {ArgField{"blockIds", Presence::Required, into(r.block_ids, read_text_list)}};
  return read_top(arguments, "struct ReadBlocksArguments", r, fields);
}

template <>
JsonResult<SearchDocumentArguments> read_arguments(const Json& arguments) {
  SearchDocumentArguments r;
  const std::array fields = {
      ArgField{"query", Presence::Required, into(r.query, read_text)},
      ArgField{"limit", Presence::Optional, into_optional_size(r.limit)},
  };
  return read_top(arguments, "struct SearchDocumentArguments", r, fields);
}

// sourceFileIds has to be given, unlike resourceIds in SearchResourcesArguments, which may be left
// out.
template <>
JsonResult<SearchSourcesArguments> read_arguments(const Json& arguments) {
  SearchSourcesArguments r;
  const std::array fields = {
      ArgField{"query", Presence::Required, into(r.query, read_text)},
      ArgField{"sourceFileIds", Presence::Required, into(r.source_file_ids, read_text_list)},
      ArgField{"limit", Presence::Optional, into_optional_size(r.limit)},
  };
  return read_top(arguments, "struct SearchSourcesArguments", r, fields);
}

template <>
JsonResult<ReadSourceChunksArguments> read_arguments(const Json& arguments) {
  ReadSourceChunksArguments r;
  const std::array fields = {ArgField{"chunkIds", Presence::Required, into(r.chunk_ids, read_text_list)}};
  return read_top(arguments, "struct ReadSourceChunksArguments", r, fields);
}

// An empty object is accepted and leaves both members at their initial values.
template <>
JsonResult<ReadDraftArguments> read_arguments(const Json& arguments) {
  ReadDraftArguments r;
  const std::array fields = {
      ArgField{"blockIds", Presence::Defaulted, into(r.block_ids, read_text_list)},
      ArgField{"includeDiffSummary", Presence::Defaulted, into(r.include_diff_summary, read_boolean)},
  };
  return read_top(arguments, "struct ReadDraftArguments", r, fields);
}

// Operations keep the order of the incoming array, and one malformed operation refuses the whole
// patch, so a partly read list does not reach the caller.
template <>
JsonResult<ApplyDraftPatchArguments> read_arguments(const Json& arguments) {
  ApplyDraftPatchArguments r;
  const std::array fields = {
      ArgField{"draftRevision", Presence::Required, into(r.draft_revision, read_size)},
      ArgField{"operations", Presence::Required,
               into(r.operations, [](const Json& v) { return read_list_of(v, read_draft_operation); })},
  };
  return read_top(arguments, "struct ApplyDraftPatchArguments", r, fields);
}

template <>
JsonResult<UpdatePlanArguments> read_arguments(const Json& arguments) {
  UpdatePlanArguments r;
  const std::array fields = {ArgField{"steps", Presence::Required, into(r.steps, [](const Json& v) {
                                        return read_list_of(v, read_plan_step);
                                      })}};
  return read_top(arguments, "struct UpdatePlanArguments", r, fields);
}

template <>
JsonResult<SubmitProposalArguments> read_arguments(const Json& arguments) {
  SubmitProposalArguments r;
  const std::array fields = {
      ArgField{"summary", Presence::Required, into(r.summary, read_text)},
      ArgField{"citationIds", Presence::Defaulted, into(r.citation_ids, read_text_list)},
  };
  return read_top(arguments, "struct SubmitProposalArguments", r, fields);
}

template <>
JsonResult<FinishWithoutChangesArguments> read_arguments(const Json& arguments) {
  FinishWithoutChangesArguments r;
  const std::array fields = {
      ArgField{"reason", Presence::Required, into(r.reason, read_text)},
      ArgField{"status", Presence::Required,
               into(r.status,
                    [](const Json& v) {
                      return read_enumeration<DocumentAgentFinishStatus>(v, kFinishStatusNames);
                    })},
  };
  return read_top(arguments, "struct FinishWithoutChangesArguments", r, fields);
}

// The cursor is text here and a number in InspectDocumentArguments. Being Optional, it may be
// null, which reads the same as leaving it out.
template <>
JsonResult<InspectResourcesArguments> read_arguments(const Json& arguments) {
  InspectResourcesArguments r;
  const std::array fields = {
      ArgField{"cursor", Presence::Optional, into_optional_text(r.cursor)},
      ArgField{"limit", Presence::Optional, into_optional_size(r.limit)},
  };
  return read_top(arguments, "struct InspectResourcesArguments", r, fields);
}

template <>
JsonResult<InspectResourceArguments> read_arguments(const Json& arguments) {
  InspectResourceArguments r;
  const std::array fields = {
      ArgField{"resourceId", Presence::Required, into(r.resource_id, read_text)},
      ArgField{"cursor", Presence::Optional, into_optional_text(r.cursor)},
      ArgField{"limit", Presence::Optional, into_optional_size(r.limit)},
  };
  return read_top(arguments, "struct InspectResourceArguments", r, fields);
}

template <>
JsonResult<SearchResourcesArguments> read_arguments(const Json& arguments) {
  SearchResourcesArguments r;
  const std::array fields = {
      ArgField{"query", Presence::Required, into(r.query, read_text)},
      ArgField{"resourceIds", Presence::Defaulted, into(r.resource_ids, read_text_list)},
      ArgField{"limit", Presence::Optional, into_optional_size(r.limit)},
  };
  return read_top(arguments, "struct SearchResourcesArguments", r, fields);
}

template <>
JsonResult<ReadResourceFragmentsArguments> read_arguments(const Json& arguments) {
  ReadResourceFragmentsArguments r;
  const std::array fields = {ArgField{"fragments", Presence::Required, into(r.fragments, [](const Json& v) {
                                        return read_list_of(v, read_resource_fragment);
                                      })}};
  return read_top(arguments, "struct ReadResourceFragmentsArguments", r, fields);
}

// Exact and digest citations may be mixed, as each element is matched on its own. An answer
// without the key is accepted; one citation that fits neither form refuses the whole answer.
template <>
JsonResult<SubmitAnswerArguments> read_arguments(const Json& arguments) {
  SubmitAnswerArguments r;
  const std::array fields = {
      ArgField{"answer", Presence::Required, into(r.answer, read_text)},
      ArgField{"citations", Presence::Defaulted,
               into(r.citations, [](const Json& v) { return read_list_of(v, read_answer_citation); })},
  };
  return read_top(arguments, "struct SubmitAnswerArguments", r, fields);
}

template <>
JsonResult<SubmitFragmentMapsArguments> read_arguments(const Json& arguments) {
  SubmitFragmentMapsArguments r;
  const std::array fields = {ArgField{"results", Presence::Required, into(r.results, [](const Json& v) {
                                        return read_list_of(v, read_fragment_map);
                                      })}};
  return read_top(arguments, "struct SubmitFragmentMapsArguments", r, fields);
}

template <>
JsonResult<FinalizeCoverageUnitsArguments> read_arguments(const Json& arguments) {
  FinalizeCoverageUnitsArguments r;
  const std::array fields = {ArgField{"results", Presence::Required, into(r.results, [](const Json& v) {
                                        return read_list_of(v, read_unit_finalize);
                                      })}};
  return read_top(arguments, "struct FinalizeCoverageUnitsArguments", r, fields);
}

// --- Writers ---

namespace {

// An empty list is written as [] and its key is kept, so the set of keys does not depend on what
// the record holds.
void write_text_list(json::JsonWriter& out, std::string_view key, const std::vector<std::string>& texts) {
  out.key(key).begin_array();
  for (const std::string& text : texts) out.string(text);
  out.end_array();
}

}  // namespace

void write_plan_step(json::JsonWriter& out, const DocumentAgentPlanStep& step) {
  out.begin_object();
  out.key("step").string(step.step);
  out.key("status").string(plan_step_status_name(step.status));
  out.end_object();
}

// The final branch takes the value to be a digest citation; if the variant held some other
// alternative, std::get would throw.
void write_answer_citation(json::JsonWriter& out, const DocumentAgentAnswerCitation& citation) {
  if (const auto* exact = std::get_if<task::DocumentAgentAnswerCitation>(&citation)) {
    task::write_document_agent_answer_citation(out, *exact);
    return;
  }
  out.begin_object();
  out.key("fragmentDigestId").string(std::get<CoverageDigestCitation>(citation).fragment_digest_id);
  out.end_object();
}

void write_evidence_range(json::JsonWriter& out, const DocumentQaEvidenceRange& range) {
  out.begin_object();
  out.key("byteStart").unsigned_integer(range.byte_start);
  out.key("byteEnd").unsigned_integer(range.byte_end);
  out.end_object();
}

// Writes all twelve keys, the lists included when empty, so a map that was read from an array or
// without its lists comes out in one full form, which read_fragment_map can read back.
void write_fragment_map(json::JsonWriter& out, const DocumentQaFragmentMap& map) {
  out.begin_object();
  out.key("resourceId").string(map.resource_id);
  out.key("unitId").string(map.unit_id);
  out.key("fragmentId").string(map.fragment_id);
  out.key("expectedFragmentHash").string(map.expected_fragment_hash);
  out.key("relevance").string(relevance_name(map.relevance));
  write_text_list(out, "claims", map.claims);
  write_text_list(out, "entities", map.entities);
  write_text_list(out, "stances", map.stances);
  write_text_list(out, "classificationSignals", map.classification_signals);
  write_text_list(out, "counterEvidence", map.counter_evidence);
  write_text_list(out, "exclusions", map.exclusions);
  out.key("evidence").begin_array();
  for (const DocumentQaEvidenceRange& range : map.evidence) write_evidence_range(out, range);
  out.end_array();
  out.end_object();
}

void write_unit_finalize(json::JsonWriter& out, const DocumentQaUnitFinalize& finalize) {
  out.begin_object();
  out.key("resourceId").string(finalize.resource_id);
  out.key("unitId").string(finalize.unit_id);
  out.key("status").string(unit_status_name(finalize.status));
  out.key("summary").string(finalize.summary);
  write_text_list(out, "fragmentDigestIds", finalize.fragment_digest_ids);
  out.end_object();
}

std::string fragment_map_json(const DocumentQaFragmentMap& map) {
  json::JsonWriter w;
  write_fragment_map(w, map);
  return w.take();
}

std::string unit_finalize_json(const DocumentQaUnitFinalize& finalize) {
  json::JsonWriter w;
  write_unit_finalize(w, finalize);
  return w.take();
}

// Parses the text just written, so that text and value share one writer. With exceptions off, a
// text that does not parse gives a discarded value instead of a throw, which is_discarded can
// detect. The object sorts its keys, so dumping it starts with claims, while fragment_map_json
// starts with resourceId.
Json fragment_map_value(const DocumentQaFragmentMap& map) {
  return Json::parse(fragment_map_json(map), nullptr, false);
}

// Follows the same path as fragment_map_value, so a failed parse gives a discarded value here too,
// and the key order of unit_finalize_json is not kept.
Json unit_finalize_value(const DocumentQaUnitFinalize& finalize) {
  return Json::parse(unit_finalize_json(finalize), nullptr, false);
}

}  // namespace orvo::core::agent_tools
