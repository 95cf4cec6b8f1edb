/*
 * Checks that parse statuses are written as lower-case texts, that these texts read back through
 * the JSON parser to the same status, and that other shapes are refused with exact messages. The
 * reader works on a parsed node, which may be a plain string or an object with a single key and a
 * null value.
 */
#include "core/source/source_parse_status.h"

#include <gtest/gtest.h>

#include "core/json/json_reader.h"
#include "tests/support/result_assertions.h"

namespace orvo::core::source {
namespace {

TEST(SourceParseStatus, TextsReadBackAndNothingElseReads) {
  const std::pair<SourceParseStatus, std::string_view> values[] = {
      {SourceParseStatus::Pending, "pending"}, {SourceParseStatus::Parsing, "parsing"},
      {SourceParseStatus::Ready, "ready"},     {SourceParseStatus::Failed, "failed"},
      {SourceParseStatus::Stale, "stale"},
  };
  for (const auto& [status, text] : values) {
    EXPECT_EQ(source_parse_status_text(status), text);
    auto node = json::parse("\"" + std::string(text) + "\"");
    ASSERT_OK(node);
    auto read = read_source_parse_status(*node);
    ASSERT_OK(read);
    EXPECT_EQ(*read, status);
  }
  // The debug name is capitalised and is not a text the reader takes: "Ready" is among the refused
  // inputs below.
  EXPECT_EQ(source_parse_status_debug_name(SourceParseStatus::Ready), "Ready");
  // The tagged form of a unit variant reads the same.
  auto tagged = json::parse(R"({"stale":null})");
  ASSERT_OK(tagged);
  auto tagged_status = read_source_parse_status(*tagged);
  ASSERT_OK(tagged_status);
  EXPECT_EQ(*tagged_status, SourceParseStatus::Stale);

  // Names must match in exact case in both forms. {"ready":1} has a known name but fails because
  // its value is not null, and an object with no key or two keys fails whatever the names are.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {R"("Ready")",
       "unknown variant `Ready`, expected one of `pending`, `parsing`, `ready`, `failed`, `stale`"},
      {R"({"Ready":null})",
       "unknown variant `Ready`, expected one of `pending`, `parsing`, `ready`, `failed`, `stale`"},
      {R"({"ready":1})", "invalid type: integer `1`, expected unit variant"},
      {R"({})", "invalid type: map, expected map with a single key"},
      {R"({"ready":null,"failed":null})", "invalid type: map, expected map with a single key"},
      {"null", "invalid type: null, expected variant identifier"},
      {"2", "invalid type: integer `2`, expected variant identifier"},
  };
  for (const auto& [text, error] : refused) {
    auto node = json::parse(text);
    ASSERT_OK(node);
    auto read = read_source_parse_status(*node);
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(read.error().message, error);
  }
}

}  // namespace
}  // namespace orvo::core::source
