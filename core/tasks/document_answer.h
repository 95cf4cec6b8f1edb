#pragma once
// The verifiable part of a document-agent answer: the exact citations that
// back it, the coverage ledger's state when it was finalised, and the model
// calls planned and made. The task keeps it as JSON in its document answer
// column; the answer's wording is one of the task's messages. The records
// check nothing about their values: the document agent builds them from
// data it has already validated.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_error.h"

namespace orvo::core::json {
class JsonWriter;
}

namespace orvo::core::task {

struct DocumentAgentAnswerCitation {
  std::string resource_id;
  std::string unit_id;
  std::string fragment_id;
  std::string expected_fragment_hash;
  std::uint64_t byte_start = 0;
  std::uint64_t byte_end = 0;
  friend bool operator==(const DocumentAgentAnswerCitation&, const DocumentAgentAnswerCitation&) = default;
};

struct DocumentAgentCoverageSummary {
  std::string manifest_hash;
  std::string selection_hash;
  std::uint64_t covered_units = 0;
  std::uint64_t total_units = 0;
  std::uint64_t covered_fragments = 0;
  std::uint64_t total_fragments = 0;
  std::uint64_t failed_entries = 0;
  std::uint64_t skipped_entries = 0;
  friend bool operator==(const DocumentAgentCoverageSummary&, const DocumentAgentCoverageSummary&) = default;
};

// Equal exactly when the citations are equal in order, the summaries are both
// absent or equal, and both counts are equal.
struct DocumentAgentAnswerResult {
  std::vector<DocumentAgentAnswerCitation> citations;
  std::optional<DocumentAgentCoverageSummary> coverage;
  std::uint32_t planned_model_calls = 0;
  std::uint32_t actual_model_calls = 0;
  friend bool operator==(const DocumentAgentAnswerResult&, const DocumentAgentAnswerResult&) = default;
};

// Compact objects, every key in field order; "coverage" left out when absent.
void write_document_agent_answer_citation(json::JsonWriter& out, const DocumentAgentAnswerCitation& citation);
void write_document_agent_coverage_summary(json::JsonWriter& out,
                                           const DocumentAgentCoverageSummary& coverage);
void write_document_agent_answer_result(json::JsonWriter& out, const DocumentAgentAnswerResult& result);
[[nodiscard]] std::string document_agent_answer_result_json(const DocumentAgentAnswerResult& result);

// Reads the document answer column: one object, then only whitespace. At
// every level keys may come in any order, an unknown or repeated key is
// refused, every key is required except "coverage" (missing or null: no
// summary); texts are strings, counts JSON integers in range (u32 for the
// two call counts, u64 otherwise). The error names the key or value.
[[nodiscard]] json::JsonResult<DocumentAgentAnswerResult> parse_document_agent_answer_result(
    std::string_view text);

}  // namespace orvo::core::task
