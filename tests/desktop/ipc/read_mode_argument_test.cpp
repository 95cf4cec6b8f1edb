/*
 * Feeds JSON bodies to read_mode_argument and compares the decoded mode or the exact error text.
 * Each row passes through CommandArguments as a command's body would, so the texts cover a missing
 * key, a value of the wrong type and an unknown word.
 */
#include "desktop/ipc/read_mode_argument.h"

#include <gtest/gtest.h>

namespace orvo::desktop::ipc {
namespace {

using core::scope::ReadMode;
using platform::shell::IpcBody;

TEST(ReadModeArgument, DecodesTheTwoModesAndRefusesTheRestWithTheShellText) {
  // A row with a mode expects success and leaves error null; a row with nullopt expects a refusal
  // ending in error. Matching is exact: "Relevant" and "full_coverage" are both refused, while an
  // extra member beside readMode is ignored.
  struct Case {
    const char* body;
    std::optional<ReadMode> mode;
    const char* error;
  };
  constexpr const char* kPrefix = "invalid args `readMode` for command `start_block_task`: ";
  const Case cases[] = {
      {R"({"readMode":"relevant"})", ReadMode::Relevant, nullptr},
      {R"({"readMode":"full-coverage","other":1})", ReadMode::FullCoverage, nullptr},
      {R"({"other":"relevant"})", std::nullopt, "command start_block_task missing required key readMode"},
      {R"({"readMode":1})", std::nullopt,
       "invalid type: integer `1`, expected `relevant` or `full-coverage`"},
      {R"({"readMode":null})", std::nullopt, "invalid type: null, expected `relevant` or `full-coverage`"},
      {R"({"readMode":"Relevant"})", std::nullopt,
       "unknown variant `Relevant`, expected `relevant` or `full-coverage`"},
      {R"({"readMode":"full_coverage"})", std::nullopt,
       "unknown variant `full_coverage`, expected `relevant` or `full-coverage`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const CommandArguments arguments("start_block_task", IpcBody{IpcBody::Kind::Json, c.body});
    auto mode = read_mode_argument(arguments);
    if (c.mode) {
      ASSERT_TRUE(mode.has_value()) << mode.error().text;
      EXPECT_EQ(*mode, *c.mode);
    } else {
      ASSERT_FALSE(mode.has_value());
      EXPECT_EQ(mode.error().text, std::string(kPrefix) + c.error);
    }
  }
}

}  // namespace
}  // namespace orvo::desktop::ipc
