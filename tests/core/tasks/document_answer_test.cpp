/*
 * Checks the strict JSON reader for document answers by parsing texts and writing the accepted
 * ones back. Small helpers assemble the input from a citation, a coverage record and a call count,
 * so a case can damage one part and keep the rest valid. A table covers accepted and refused
 * input, and a second test settles what makes two parsed answers equal.
 */
#include <gtest/gtest.h>

#include "core/result.h"
#include "core/tasks/document_answer.h"
#include "tests/support/result_assertions.h"

namespace orvo::core::task {
namespace {

// The start 9 lies after the end 3, and the text still comes back unchanged, so the reader does
// not compare the two offsets.
const std::string kCitation =
    R"({"resourceId":"r1","unitId":"u1","fragmentId":"f1","expectedFragmentHash":"sha256:ab","byteStart":9,"byteEnd":3})";
// The last number is 2^64 - 1, the largest unsigned 64-bit value. It must come back digit for
// digit, which a detour through a double would not allow.
const std::string kCoverage =
    R"({"manifestHash":"m","selectionHash":"s","coveredUnits":1,"totalUnits":2,"coveredFragments":3,)"
    R"("totalFragments":4,"failedEntries":5,"skippedEntries":18446744073709551615})";

// The planned count is pasted in as raw text, so rows can try -1, 1.0 or 1e2. Empty coverage
// leaves the key out, while "null" writes it with a null value.
std::string result_text(std::string citations, std::string coverage, std::string planned) {
  std::string text = R"({"citations":[)" + citations + "]";
  if (!coverage.empty()) text += R"(,"coverage":)" + coverage;
  return text + R"(,"plannedModelCalls":)" + planned + R"(,"actualModelCalls":2})";
}

std::string with_extra(std::string object) {
  // Position 1 is just after the opening brace. The inserted text ends in a comma, so the object
  // must already have at least one field.
  object.insert(1, R"("extra":0,)");
  return object;
}

TEST(DocumentAnswer, ReaderTable) {
  struct Row {
    std::string name;
    std::string text;
    std::string expected;  // "=" when the text must come back unchanged, else the rewrite or the error
  };
  // 4294967295 is 2^32 - 1, the highest planned count that fits; the row with 4294967296 is one
  // more and is refused.
  const std::string full = result_text(kCitation, kCoverage, "4294967295");
  // A null coverage is read as absent and is not written back, so that row expects the text
  // without the key. An empty expected string means that the text must be refused but the message
  // is left open.
  const std::vector<Row> rows = {
      {"full", full, "="},
      {"no citations, no coverage", result_text("", "", "0"), "="},
      {"coverage null", result_text("", "null", "1"), result_text("", "", "1")},
      {"whitespace around", " \t\n" + full + "\r\n ", full},
      {"extra key in result", with_extra(full),
       "unknown field `extra`, expected one of `citations`, `coverage`, "
       "`plannedModelCalls`, `actualModelCalls`"},
      {"extra key in citation", result_text(with_extra(kCitation), "", "1"),
       "unknown field `extra`, expected one of "
       "`resourceId`, `unitId`, `fragmentId`, "
       "`expectedFragmentHash`, `byteStart`, "
       "`byteEnd`"},
      {"extra key in coverage", result_text("", with_extra(kCoverage), "1"), ""},
      {"planned 2^32", result_text("", "", "4294967296"),
       "invalid value: integer `4294967296`, expected u32"},
      {"planned -1", result_text("", "", "-1"), "invalid value: integer `-1`, expected u32"},
      {"planned 1.0", result_text("", "", "1.0"), "invalid type: floating point `1.0`, expected u32"},
      {"planned 1e2", result_text("", "", "1e2"), ""},
      {"byte end beyond u64",
       result_text(
           R"({"resourceId":"r","unitId":"u","fragmentId":"f","expectedFragmentHash":"h","byteStart":0,"byteEnd":18446744073709551616})",
           "", "1"),
       ""},
      {"missing planned", R"({"citations":[],"actualModelCalls":2})", "missing field `plannedModelCalls`"},
      {"missing byteEnd",
       result_text(
           R"({"resourceId":"r","unitId":"u","fragmentId":"f","expectedFragmentHash":"h","byteStart":0})", "",
           "1"),
       "missing field `byteEnd`"},
      {"missing skippedEntries",
       result_text(
           "",
           R"({"manifestHash":"m","selectionHash":"s","coveredUnits":1,"totalUnits":2,"coveredFragments":3,"totalFragments":4,"failedEntries":5})",
           "1"),
       "missing field `skippedEntries`"},
      {"repeated key", R"({"citations":[],"citations":[],"plannedModelCalls":1,"actualModelCalls":2})",
       "duplicate field `citations`"},
      {"second value", full + " {}", ""},
      {"trailing text", full + "x", ""},
      {"not an object", "[]", ""},
      {"citation not an object", result_text("1", "", "1"), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto result = parse_document_agent_answer_result(row.text);
    // Acceptance is derived from the expected text: "=" or a leading brace means success. This
    // works because none of the error messages listed starts with a brace.
    const bool accept = row.expected == "=" || row.expected.starts_with("{");
    ASSERT_EQ(result.has_value(), accept) << (result ? "" : result.error().message);
    if (accept) {
      EXPECT_EQ(document_agent_answer_result_json(*result), row.expected == "=" ? row.text : row.expected);
    } else if (!row.expected.empty()) {
      EXPECT_EQ(result.error().message, row.expected);
    }
  }
}

TEST(DocumentAnswer, Equality) {
  const std::string c2 =
      R"({"resourceId":"r2","unitId":"u1","fragmentId":"f1","expectedFragmentHash":"h","byteStart":0,"byteEnd":1})";
  const auto a = MUST(parse_document_agent_answer_result(result_text(kCitation + "," + c2, kCoverage, "3")));
  // The same record with its keys in another order at every level.
  const auto b = MUST(parse_document_agent_answer_result(
      R"({"actualModelCalls":2,"coverage":{"skippedEntries":18446744073709551615,"failedEntries":5,"totalFragments":4,)"
      R"("coveredFragments":3,"totalUnits":2,"coveredUnits":1,"selectionHash":"s","manifestHash":"m"},)"
      R"("plannedModelCalls":3,"citations":[{"byteEnd":3,"byteStart":9,"expectedFragmentHash":"sha256:ab",)"
      R"("fragmentId":"f1","unitId":"u1","resourceId":"r1"},)" +
      c2 + "]}"));
  // Key order is lost in parsing, so it does not count, even inside coverage and citations.
  EXPECT_EQ(a, b);
  const auto reordered =
      MUST(parse_document_agent_answer_result(result_text(c2 + "," + kCitation, kCoverage, "3")));
  // Citations form an ordered list: the same two records swapped make a different answer.
  EXPECT_NE(a, reordered);
  const auto uncovered = MUST(parse_document_agent_answer_result(result_text(kCitation + "," + c2, "", "3")));
  // An answer without coverage differs from one that has it, even when the rest is the same.
  EXPECT_NE(a, uncovered);
}

}  // namespace
}  // namespace orvo::core::task
