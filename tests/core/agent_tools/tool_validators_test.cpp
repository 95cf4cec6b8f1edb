/*
 * Checks the limits and error codes of the argument validators: two for identifier lists and one
 * that trims free text. Each test runs a table through validator_code and compares codes. Many
 * rows sit exactly on a limit or one past it, and some break two rules at once to fix which error
 * wins.
 */
#include "core/agent_tools/tool_validators.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvo::core::agent_tools {
namespace {

// A template because the validators return results with different success types; it needs just the
// truth test and error(). Success becomes "ok" and drops the value, so normalised text is compared
// separately.
template <class R>
std::string validator_code(const R& result) {
  return result ? std::string("ok") : std::string(tool_input_error_code(result.error()));
}

TEST(ToolValidators, IdentifierLists) {
  struct Row {
    std::string name;
    std::vector<std::string> ids;
    std::size_t max;
    std::string code;
  };
  // The count is judged before the contents. Seventeen equal ids report the limit, while sixteen
  // pass the count and fail as duplicates. An empty list also reports the limit. Duplicates are
  // compared with case, so "a" and "A" may stand together.
  const std::vector<Row> rows = {
      {"one", {"a"}, 16, "ok"},
      {"none", {}, 16, "TOOL_ARGUMENT_LIMIT_EXCEEDED"},
      {"16 of 16", std::vector<std::string>(16, "x"), 16, "TOOL_ARGUMENTS_INVALID"},
      {"17 of 16", std::vector<std::string>(17, "x"), 16, "TOOL_ARGUMENT_LIMIT_EXCEEDED"},
      {"160 bytes", {std::string(160, 'b')}, 16, "ok"},
      {"161 bytes", {std::string(161, 'b')}, 16, "TOOL_ARGUMENTS_INVALID"},
      {"blank", {" \t"}, 16, "TOOL_ARGUMENTS_INVALID"},
      {"trailing blank", {"b1 "}, 16, "TOOL_ARGUMENTS_INVALID"},
      {"leading ideographic space", {"\u3000b1"}, 16, "TOOL_ARGUMENTS_INVALID"},
      {"inner blank", {"b 1"}, 16, "ok"},
      {"NUL", {std::string("b\0", 2)}, 16, "TOOL_ARGUMENTS_INVALID"},
      {"repeated", {"a", "b", "a"}, 16, "TOOL_ARGUMENTS_INVALID"},
      {"distinct", {"a", "b", "A"}, 16, "ok"},
  };
  for (const Row& row : rows) EXPECT_EQ(validator_code(validate_ids(row.ids, row.max)), row.code) << row.name;
}

TEST(ToolValidators, ResourceIdentifierLists) {
  struct Row {
    std::string name;
    std::vector<std::string> ids;
    std::size_t max;
    std::string code;
  };
  // Stricter than the plain identifiers: 64 bytes instead of 160, and a blank inside is refused,
  // as are a slash and non-ASCII letters.
  const std::vector<Row> rows = {
      {"locator", {"r:000", "u:000:001", "f:000:001:002"}, 3, "ok"},
      {"every allowed byte", {"Az09._:-"}, 1, "ok"},
      {"none", {}, 16, "TOOL_ARGUMENT_LIMIT_EXCEEDED"},
      {"four of three", {"a", "b", "c", "d"}, 3, "TOOL_ARGUMENT_LIMIT_EXCEEDED"},
      {"64 bytes", {std::string(64, 'r')}, 1, "ok"},
      {"65 bytes", {std::string(65, 'r')}, 1, "TOOL_ARGUMENTS_INVALID"},
      {"empty", {""}, 1, "TOOL_ARGUMENTS_INVALID"},
      {"slash", {"r/1"}, 1, "TOOL_ARGUMENTS_INVALID"},
      {"blank inside", {"r 1"}, 1, "TOOL_ARGUMENTS_INVALID"},
      {"non-ASCII", {"r\u00e9"}, 1, "TOOL_ARGUMENTS_INVALID"},
      {"repeated", {"r", "r"}, 3, "TOOL_ARGUMENTS_INVALID"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(validator_code(validate_resource_ids(row.ids, row.max)), row.code) << row.name;
  }
}

TEST(ToolValidators, NormalizedText) {
  // The caller chooses the error for text that is too long; empty text and NUL give
  // TOOL_ARGUMENTS_INVALID regardless of it.
  constexpr auto kLimit = DocumentAgentToolInputError::ToolArgumentLimitExceeded;
  struct Row {
    std::string name;
    std::string text;
    std::size_t limit;
    std::string code;
    std::string value;
  };
  // The limit counts bytes after trimming: three ideographs of 3 bytes each make 9 and exceed 8.
  // NUL is reported ahead of length, as the last row shows.
  const std::vector<Row> rows = {
      {"trimmed", "  find\tme \n", 16, "ok", "find\tme"},
      {"inner line break kept", "a\n\nb", 16, "ok", "a\n\nb"},
      {"limit counted after trimming", "   " + std::string(8, 'q') + "   ", 8, "ok", std::string(8, 'q')},
      {"one byte over", std::string(9, 'q'), 8, "TOOL_ARGUMENT_LIMIT_EXCEEDED", ""},
      {"multi-byte over", "\u603b\u603b\u603b", 8, "TOOL_ARGUMENT_LIMIT_EXCEEDED", ""},
      {"empty", "", 8, "TOOL_ARGUMENTS_INVALID", ""},
      {"only whitespace", "\u3000 \t", 8, "TOOL_ARGUMENTS_INVALID", ""},
      {"NUL inside", std::string("a\0b", 3), 8, "TOOL_ARGUMENTS_INVALID", ""},
      {"NUL and too long", std::string(20, 'a') + std::string(1, '\0'), 8, "TOOL_ARGUMENTS_INVALID", ""},
  };
  for (const Row& row : rows) {
    const auto result = normalized_text(row.text, row.limit, kLimit);
    EXPECT_EQ(validator_code(result), row.code) << row.name;
    if (result) {
      EXPECT_EQ(*result, row.value) << row.name;
    }
  }
}

}  // namespace
}  // namespace orvo::core::agent_tools
