/*
 * Pins the texts that tool results are made of: error codes, success and failure envelopes held to
 * a byte limit, and shortened excerpts. The two kinds of limit differ, since envelopes are
 * measured in bytes and excerpts in code points. Most checks sit on a limit and one step to either
 * side of it.
 */
#include "desktop/document_agent_runtime/tool_results.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "core/text/utf8.h"

namespace orvo::desktop::document_agent_runtime {
namespace {

TEST(ToolResultsTest, ErrorCodesInDeclarationOrder) {
  // The position in this list is the enumerator's numeric value, so moving or inserting an
  // enumerator breaks the test even if its own code text is right.
  const std::vector<std::string_view> codes = {
      "TOOL_STATE_INVALID",        "OBJECT_NOT_IN_SCOPE",
      "FROZEN_CONTENT_CHANGED",    "SOURCE_READ_UNAVAILABLE",
      "STALE_DRAFT_REVISION",      "STALE_DRAFT_HASH",
      "TOOL_IDEMPOTENCY_CONFLICT", "INVALID_DRAFT_PATCH",
      "DRAFT_TOO_LARGE",           "DRAFT_OPERATION_LIMIT_EXCEEDED",
      "NO_DRAFT_CHANGES",
  };
  for (std::size_t i = 0; i < codes.size(); ++i) {
    EXPECT_EQ(tool_state_error_code(static_cast<DocumentAgentToolStateError>(i)), codes[i]) << i;
  }
  // The draft's failures map onto kinds 1 and 4 to 10, in the draft's order.
  const std::vector<std::size_t> images = {1, 4, 5, 6, 7, 8, 9, 10};
  for (std::size_t i = 0; i < images.size(); ++i) {
    const auto draft = static_cast<core::agent_draft::DocumentAgentDraftError>(i);
    // For example, draft error 1 maps to kind 4, and both must spell STALE_DRAFT_REVISION: a
    // failure reads the same whichever enum it is reported from.
    EXPECT_EQ(tool_state_error_from_draft(draft), static_cast<DocumentAgentToolStateError>(images[i])) << i;
    EXPECT_EQ(core::agent_draft::draft_error_code(draft), codes[images[i]]) << i;
  }
}

TEST(ToolResultsTest, FailureEnvelopeAndFallbacksByLimit) {
  struct Case {
    std::size_t limit;
    std::string expected;
  };
  const std::string full = R"({"error":{"code":"UNKNOWN_TOOL"},"ok":false})";
  // Each limit gets the longest form that fits: the full envelope of 44 bytes, then {"ok":false}
  // with 12, {} with 2, a bare 0 with 1, and nothing at all for 0. Down to a limit of 1 the output
  // remains valid JSON.
  const std::vector<Case> cases = {
      {131072, full},
      {full.size(), full},
      {full.size() - 1, R"({"ok":false})"},
      {20, R"({"ok":false})"},
      {12, R"({"ok":false})"},
      {11, "{}"},
      {5, "{}"},
      {2, "{}"},
      {1, "0"},
      {0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_execution("UNKNOWN_TOOL", c.limit).envelope, c.expected) << c.limit;
  }
}

TEST(ToolResultsTest, SuccessEnvelopeFitsExactlyAtItsLimit) {
  const nlohmann::json result = {{"z", "é\n\"x\""}, {"a", {1, true, nullptr}}};
  // Keys come out sorted, whatever order they were given in, and é stays as its two UTF-8 bytes,
  // which count towards the limit.
  const std::string expected = R"({"ok":true,"result":{"a":[1,true,null],"z":"é\n\"x\""}})";
  const auto exact = try_encode_success(result, expected.size());
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->envelope, expected);
  // One byte short yields no value instead of a shortened envelope, so the caller has to choose
  // the failure to report.
  EXPECT_FALSE(try_encode_success(result, expected.size() - 1).has_value());
  EXPECT_FALSE(try_encode_execution(nlohmann::json::object(), 0).has_value());
  EXPECT_EQ(try_encode_execution(nlohmann::json::object(), 2)->envelope, "{}");
}

TEST(ToolResultsTest, CompactTextCases) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  // The ellipsis counts towards the limit: "abcdef" at 4 keeps three letters, "abcd" fits uncut,
  // and a limit of 1 leaves the ellipsis alone. Some literals are split because a hex escape would
  // otherwise swallow the letter b or c after it.
  const std::vector<Case> cases = {
      {"  alpha \n\tbeta  ", 10, "alpha beta"},
      {"abcdef", 4, "abc\xE2\x80\xA6"},
      {"abcd", 4, "abcd"},
      {"", 4, ""},
      {" \n\t\xE3\x80\x80 ", 4, ""},
      // Non-ASCII whitespace (no-break space, ideographic space) splits too.
      {"a\xC2\xA0"
       "b\xE3\x80\x80"
       "c",
       10, "a b c"},
      // Characters, not bytes, are counted.
      {"\xE5\xBC\xA0\xE4\xB8\x89\xE4\xB8\xB0\xE5\x92\x8C", 3, "\xE5\xBC\xA0\xE4\xB8\x89\xE2\x80\xA6"},
      {"abc", 1, "\xE2\x80\xA6"},
      {"abc", 0, ""},
  };
  for (const Case& c : cases) {
    const std::string out = compact_text(c.text, c.limit);
    EXPECT_EQ(out, c.expected) << c.text;
    EXPECT_LE(core::text::count_code_points(out), c.limit) << c.text;
  }
}

TEST(ToolResultsTest, SourceCitationExcerptCases) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::string two_lines = "first\nsecond";
  std::string long_text = "  " + std::string(150, 'a') + "\n" + std::string(149, 'b') + "  ";
  // The two leading blanks are trimmed before counting: 150 + 1 newline + 89 = 240. Unlike
  // compact_text, this keeps inner newlines and adds no ellipsis.
  std::string long_expected = std::string(150, 'a') + "\n" + std::string(89, 'b');
  // The 240th character is a blank: the cut is trimmed at its end as well.
  std::string blank_at_cut = std::string(239, 'x') + " " + std::string(20, 'y');
  // In the fourth case the cut at 240 falls just after " \n", and trimming removes both, leaving
  // 238 characters.
  const std::vector<Case> cases = {
      {"\n\t" + two_lines + " \n", two_lines},
      {long_text, long_expected},
      {blank_at_cut, std::string(239, 'x')},
      {std::string(238, 'x') + " \n" + "y", std::string(238, 'x')},
      {"   ", ""},
  };
  for (const Case& c : cases) {
    const std::string out = source_citation_excerpt(c.text);
    EXPECT_EQ(out, c.expected);
    EXPECT_LE(core::text::count_code_points(out), kSourceExcerptChars);
  }
  // The loop checks only an upper bound; this shows that a long text uses the full 240.
  EXPECT_EQ(core::text::count_code_points(source_citation_excerpt(long_text)), 240u);
}

}  // namespace
}  // namespace orvo::desktop::document_agent_runtime
