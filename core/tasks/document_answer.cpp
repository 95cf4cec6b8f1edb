/*
 * Converts a document answer, with its citations, optional coverage summary and model call counts,
 * to JSON text and back. Writing nests one writer per record and cannot report a failure. Parsing
 * builds a node tree first, then opens each object with unknown keys refused, reads its fields and
 * finishes it; the first error ends the whole parse. Writers and readers spell the keys
 * separately, so a key changed on one side must be changed on the other.
 */
#include "core/tasks/document_answer.h"

#include <fmt/format.h>

#include <limits>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/result.h"

namespace orvo::core::task {
namespace {

using json::JsonError;
using json::JsonResult;
using json::Node;
using json::NodeType;

// Checks the node's type before its value. With the u32 limit, 4294967295 is accepted and
// 4294967296 gives "invalid value: integer `4294967296`, expected u32"; with the u64 limit both
// pass.
JsonResult<std::uint64_t> read_count(const Node& node, std::uint64_t max, std::string_view expected) {
  // A node of type Integer is refused whatever `max` is, with its number in the message. Other
  // types that are not Unsigned get the type error below.
  if (node.type == NodeType::Integer) {
    return std::unexpected(
        JsonError{fmt::format("invalid value: integer `{}`, expected {}", node.integer, expected)});
  }
  if (node.type != NodeType::Unsigned) return std::unexpected(json::invalid_type(node, expected));
  if (node.unsigned_integer > max) {
    return std::unexpected(
        JsonError{fmt::format("invalid value: integer `{}`, expected {}", node.unsigned_integer, expected)});
  }
  return node.unsigned_integer;
}

JsonResult<std::uint64_t> read_u64_count(json::ObjectReader& object, std::string_view key) {
  const Node* node = TRY(object.required(key));
  // The limit is the largest value the type holds, so the range test cannot fail here and only the
  // node's type decides.
  return read_count(*node, std::numeric_limits<std::uint64_t>::max(), "u64");
}

JsonResult<std::uint32_t> read_u32_count(json::ObjectReader& object, std::string_view key) {
  const Node* node = TRY(object.required(key));
  // The cast loses nothing, because read_count has already refused values above the 32-bit
  // maximum.
  return static_cast<std::uint32_t>(TRY(read_count(*node, std::numeric_limits<std::uint32_t>::max(), "u32")));
}

JsonResult<DocumentAgentAnswerCitation> read_citation(const Node& node) {
  // Refusing unknown keys means a field added to the citation writer makes parsing fail until it
  // is read here as well.
  auto object =
      TRY(json::ObjectReader::open(node, "struct DocumentAgentAnswerCitation", json::UnknownKeys::Refuse));
  DocumentAgentAnswerCitation c;
  c.resource_id = TRY(object.required_string("resourceId"));
  c.unit_id = TRY(object.required_string("unitId"));
  c.fragment_id = TRY(object.required_string("fragmentId"));
  c.expected_fragment_hash = TRY(object.required_string("expectedFragmentHash"));
  c.byte_start = TRY(read_u64_count(object, "byteStart"));
  c.byte_end = TRY(read_u64_count(object, "byteEnd"));
  // Called last, after every known key has been asked for; the record is returned only if this
  // succeeds too.
  TRY(object.finish());
  return c;
}

JsonResult<DocumentAgentCoverageSummary> read_coverage(const Node& node) {
  auto object =
      TRY(json::ObjectReader::open(node, "struct DocumentAgentCoverageSummary", json::UnknownKeys::Refuse));
  // All eight fields are required, so a coverage object is either complete or an error; only the
  // object as a whole may be missing.
  DocumentAgentCoverageSummary s;
  s.manifest_hash = TRY(object.required_string("manifestHash"));
  s.selection_hash = TRY(object.required_string("selectionHash"));
  s.covered_units = TRY(read_u64_count(object, "coveredUnits"));
  s.total_units = TRY(read_u64_count(object, "totalUnits"));
  s.covered_fragments = TRY(read_u64_count(object, "coveredFragments"));
  s.total_fragments = TRY(read_u64_count(object, "totalFragments"));
  s.failed_entries = TRY(read_u64_count(object, "failedEntries"));
  s.skipped_entries = TRY(read_u64_count(object, "skippedEntries"));
  TRY(object.finish());
  return s;
}

}  // namespace

// Writes a complete object, so the caller must be at a place for a value: inside an array or right
// after a key.
void write_document_agent_answer_citation(json::JsonWriter& out, const DocumentAgentAnswerCitation& c) {
  out.begin_object();
  out.key("resourceId").string(c.resource_id);
  out.key("unitId").string(c.unit_id);
  out.key("fragmentId").string(c.fragment_id);
  out.key("expectedFragmentHash").string(c.expected_fragment_hash);
  out.key("byteStart").unsigned_integer(c.byte_start);
  out.key("byteEnd").unsigned_integer(c.byte_end);
  out.end_object();
}

void write_document_agent_coverage_summary(json::JsonWriter& out, const DocumentAgentCoverageSummary& s) {
  out.begin_object();
  out.key("manifestHash").string(s.manifest_hash);
  out.key("selectionHash").string(s.selection_hash);
  out.key("coveredUnits").unsigned_integer(s.covered_units);
  out.key("totalUnits").unsigned_integer(s.total_units);
  out.key("coveredFragments").unsigned_integer(s.covered_fragments);
  out.key("totalFragments").unsigned_integer(s.total_fragments);
  out.key("failedEntries").unsigned_integer(s.failed_entries);
  out.key("skippedEntries").unsigned_integer(s.skipped_entries);
  out.end_object();
}

void write_document_agent_answer_result(json::JsonWriter& out, const DocumentAgentAnswerResult& r) {
  out.begin_object();
  // Written even when there are no citations, as an empty array, because the parser requires the
  // key.
  out.key("citations").begin_array();
  for (const DocumentAgentAnswerCitation& c : r.citations) write_document_agent_answer_citation(out, c);
  out.end_array();
  // Without coverage the key is left out, which the parser reads back as an absent summary.
  if (r.coverage) {
    out.key("coverage");
    write_document_agent_coverage_summary(out, *r.coverage);
  }
  out.key("plannedModelCalls").unsigned_integer(r.planned_model_calls);
  out.key("actualModelCalls").unsigned_integer(r.actual_model_calls);
  out.end_object();
}

std::string document_agent_answer_result_json(const DocumentAgentAnswerResult& result) {
  json::JsonWriter out;
  write_document_agent_answer_result(out, result);
  return out.take();
}

JsonResult<DocumentAgentAnswerResult> parse_document_agent_answer_result(std::string_view text) {
  // Kept in a named local because the node pointers used below refer to this tree while the fields
  // are read.
  const Node root = TRY(json::parse(text));
  auto object =
      TRY(json::ObjectReader::open(root, "struct DocumentAgentAnswerResult", json::UnknownKeys::Refuse));
  DocumentAgentAnswerResult r;
  const Node* citations = TRY(object.required("citations"));
  // Runs read_citation on the list's elements, so the same key and count rules hold for each
  // citation.
  r.citations = TRY(json::read_list(*citations, read_citation));
  // A null pointer means there is no coverage to read, and the field stays empty. An object that
  // is there but malformed is still an error.
  if (const Node* coverage = TRY(object.optional("coverage"))) r.coverage = TRY(read_coverage(*coverage));
  // Both call counts are limited to 32 bits, unlike the byte positions and coverage counts, which
  // may use 64.
  r.planned_model_calls = TRY(read_u32_count(object, "plannedModelCalls"));
  r.actual_model_calls = TRY(read_u32_count(object, "actualModelCalls"));
  TRY(object.finish());
  return r;
}

}  // namespace orvo::core::task
