// The readers of the editor's IPC records, on JSON texts: what they accept
// and the exact reason each refusal gives.

#include <gtest/gtest.h>

#include "core/json/json_reader.h"
#include "core/result.h"
#include "desktop/document_mutations/editor_commands.h"
#include "desktop/document_mutations/range_edits.h"

namespace orvo::desktop::document_mutations {
namespace {

using core::model::BlockKind;

// Runs one reader on a text that must itself be valid JSON, so a failure comes from the reader and
// not the parser. If the reader accepts the text, the empty string returned also fails the
// caller's comparison with the expected reason.
template <class Read>
std::string refusal(Read read, std::string_view text) {
  const core::json::Node node = MUST(core::json::parse(text));
  auto value = read(node);
  EXPECT_FALSE(value.has_value()) << text;
  return value ? std::string() : value.error().message;
}

// Members are found by name in any order, and unknown ones are ignored.
TEST(EditorRecordReaders, AcceptVariantsBesideUnknownMembers) {
  struct Case {
    std::string_view text;
    BlockEditorCommand command;
  };
  // The deltas -128 and 127 are the two ends of a signed 8-bit integer. The layout strings
  // "Center" and "x" pass through unchanged, so this reader doesn't check their values. A
  // `blockKind` of the wrong type does no harm beside `mergeAsCodeBlock`, which has no use for it.
  const Case cases[] = {
      {R"({"command":"setBlockKind","blockKind":"heading3"})", SetBlockKind{BlockKind::Heading3}},
      {R"({"extra":[1],"command":"replaceMarkdownSources"})", ReplaceMarkdownSources{}},
      {R"({"delta":-128,"command":"indentList"})", IndentList{-128}},
      {R"({"command":"indentList","delta":127})", IndentList{127}},
      {R"({"command":"setImageLayout","alignment":"Center","size":"x"})", SetImageLayout{"Center", "x"}},
      {R"({"command":"mergeAsCodeBlock","blockKind":7})", MergeAsCodeBlock{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto command = read_block_editor_command(MUST(core::json::parse(c.text)));
    ASSERT_TRUE(command.has_value()) << command.error().message;
    EXPECT_EQ(*command, c.command);
  }
  const auto selection = read_editor_selection(
      MUST(core::json::parse(R"([{"markdownSource":"m","blockId":"b","expectedHash":"h","x":null}])")));
  ASSERT_TRUE(selection.has_value());
  // The expected struct lists block id, hash and source in its own order, while the JSON gives the
  // source first.
  EXPECT_EQ(*selection, (std::vector<EditorSelectionBlockInput>{{"b", "h", "m"}}));
  // An empty list is a valid selection here, not a refusal.
  EXPECT_TRUE(read_editor_selection(MUST(core::json::parse("[]")))->empty());
}

// The whole message is compared, including backticks and quoting, so any rewording in a reader
// shows up here.
TEST(EditorRecordReaders, RefusalsNameTheFault) {
  struct Case {
    std::string_view text;
    std::string_view reason;
  };
  // A repeated `command` is refused even when both values agree. -129 is one below the 8-bit range
  // and reported as a bad value, whereas 1.0 is a bad type although it is a whole number.
  const Case commands[] = {
      {R"("setBlockKind")",
       R"(invalid type: string "setBlockKind", expected internally tagged enum BlockEditorCommand)"},
      {R"({"command":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"command":"indentList","command":"indentList","delta":1})", "duplicate field `command`"},
      {R"({"command":"indentList"})", "missing field `delta`"},
      {R"({"command":"indentList","delta":-129})", "invalid value: integer `-129`, expected i8"},
      {R"({"command":"indentList","delta":1.0})", "invalid type: floating point `1.0`, expected i8"},
      {R"({"command":"setBlockKind","blockKind":null})", "invalid type: null, expected variant identifier"},
      {R"({"command":"setImageLayout","alignment":"left"})", "missing field `size`"},
  };
  for (const Case& c : commands) EXPECT_EQ(refusal(read_block_editor_command, c.text), c.reason) << c.text;
  // A lone object is not taken as a list of one, and one bad entry refuses the whole list.
  const Case selections[] = {
      {R"({"blockId":"b"})", "invalid type: map, expected a sequence"},
      {R"(["b"])", R"(invalid type: string "b", expected struct EditorSelectionBlockInput)"},
      {R"([{"blockId":1,"expectedHash":"h"}])", "invalid type: integer `1`, expected a string"},
  };
  for (const Case& c : selections) EXPECT_EQ(refusal(read_editor_selection, c.text), c.reason) << c.text;
  // Variant names are case-sensitive: `InlineText` is unknown while `inlineText` is accepted. A
  // null text is a type error, not a missing or empty text.
  const Case replacements[] = {
      {R"({"kind":"InlineText","text":"x"})",
       "unknown variant `InlineText`, expected one of `inlineText`, `structuredMarkdown`, `paragraphBreak`"},
      {R"({"kind":"structuredMarkdown"})", "missing field `markdown`"},
      {R"({"kind":"inlineText","text":null})", "invalid type: null, expected a string"},
      {R"({"text":"x"})", "missing field `kind`"},
  };
  for (const Case& c : replacements) EXPECT_EQ(refusal(read_range_replacement, c.text), c.reason) << c.text;
}

}  // namespace
}  // namespace orvo::desktop::document_mutations
