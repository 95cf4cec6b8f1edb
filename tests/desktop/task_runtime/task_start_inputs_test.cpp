/*
 * Checks the two steps that turn a page's request into task inputs: normalising the instruction
 * text and building a scope from selected blocks. Tables drive the refusals, with the row name as
 * the trace of a failure. The selection tests share one document of three blocks at revision 7 and
 * take the expected hashes from it, so a selection is current unless a row makes it stale.
 */
#include "desktop/task_runtime/task_start_inputs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvo::desktop::task_runtime {
namespace {

using core::model::Block;
using core::model::BlockContent;
using core::model::Document;

// The text begins with the label passed to normalize_task_instruction, here "Agent 指令". The last
// check of the test passes "问题" and expects the same sentence with that label.
const std::string kStartInputsInstructionRefused = "Agent 指令不能为空、不能包含空字符，且不能超过 4000 字符";

// Builds texts at the exact limit. "改" takes three bytes in UTF-8, so 4,000 of them are 12,000
// bytes, and accepting them shows that the limit counts characters and not bytes.
std::string start_inputs_repeat(std::string_view unit, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += unit;
  return text;
}

TEST(NormalizeTaskInstruction, TrimsAndBoundsByCharacters) {
  struct Row {
    std::string name;
    std::string instruction;
    std::optional<std::string> expected;  // nullopt: refused
  };
  // The second row is 4,003 characters long before trimming and still passes, so trimming, which
  // covers the ideographic space U+3000, comes before counting. The NUL row gives its length of 3
  // explicitly, because a string built from the bare literal would end at the NUL and hold only
  // "a".
  const std::vector<Row> rows = {
      {"4,000 CJK characters", start_inputs_repeat("改", 4000), start_inputs_repeat("改", 4000)},
      {"surrounding whitespace neither counts nor stays", "\u3000 " + start_inputs_repeat("改", 4000) + "\n",
       start_inputs_repeat("改", 4000)},
      {"4,001 CJK characters", start_inputs_repeat("改", 4001), std::nullopt},
      {"blank", " \t\u3000", std::nullopt},
      {"empty", "", std::nullopt},
      {"NUL inside", std::string("a\0b", 3), std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto normalized = normalize_task_instruction(row.instruction, "Agent 指令");
    if (row.expected) {
      ASSERT_TRUE(normalized.has_value());
      EXPECT_EQ(*normalized, *row.expected);
      continue;
    }
    ASSERT_FALSE(normalized.has_value());
    EXPECT_EQ(normalized.error().code(), "INVALID_TASK");
    EXPECT_EQ(normalized.error().message(), kStartInputsInstructionRefused);
  }
  EXPECT_EQ(normalize_task_instruction("", "问题").error().message(),
            "问题不能为空、不能包含空字符，且不能超过 4000 字符");
}

// The ids are fixed by the caller so that rows can name blocks. value() throws on a refused block,
// which ends the test at once.
Block start_inputs_block(std::string id, std::string text) {
  BlockContent content;
  content.content = std::move(text);
  return Block::with_id(std::move(id), std::move(content)).value();
}

Document start_inputs_document() {
  Document document =
      Document::create("w1", "Notes",
                       {start_inputs_block("b1", "Alpha."), start_inputs_block("b2", "Beta gamma."),
                        start_inputs_block("b3", "Delta.")});
  // Set by hand, as the number a selection's expected_revision has to equal.
  document.revision = 7;
  return document;
}

BlockTaskSelectionBlockInput start_inputs_selected(const Document& document, std::string id,
                                                   std::uint64_t start, std::uint64_t end) {
  // The lookup has to come before `id` is moved into the result. An id that the document lacks
  // gets an empty hash instead of a crash, which lets a row select the block "gone".
  const Block* block = document.block(id);
  return {.block_id = std::move(id),
          .expected_hash = block ? block->content_hash : "",
          .start = start,
          .end = end};
}

TEST(BuildSelectionTaskScope, RefusalsInTheirOrder) {
  const Document document = start_inputs_document();
  const auto b1 = start_inputs_selected(document, "b1", 0, 6);
  // "Beta gamma." has 11 characters, so 0 to 10 leaves out the full stop and is valid, while the
  // end of 12 used in the last row lies past the text.
  const auto b2 = start_inputs_selected(document, "b2", 0, 10);
  const auto b3 = start_inputs_selected(document, "b3", 0, 6);
  auto changed_hash = b2;
  changed_hash.expected_hash = std::string(64, 'f');
  struct Row {
    std::string name;
    BlockTaskSelectionInput selection;
    std::string code;
    std::string message;
  };
  const std::string count = "所选内容必须包含 1 到 32 个连续段落。";
  const std::string stale = "所选内容已发生变化，请重新选择后发起任务。";
  const std::string not_contiguous = "所选内容不是有效的连续 Markdown 选区，请重新选择。";
  // Several rows break more than one rule, and the expected code tells which check wins. 33 blocks
  // at revision 1 are refused for their count, so the count is checked before the revision.
  // Revision 6 is stale even though its hash matches. A missing block is reported as stale, not as
  // a bad selection. Only a selection that is current gets as far as the check for order, gaps and
  // offsets.
  const std::vector<Row> rows = {
      {"no block", {.expected_revision = 7, .blocks = {}}, "INVALID_TASK_SELECTION", count},
      {"33 blocks before the revision",
       {.expected_revision = 1, .blocks = std::vector(33, b2)},
       "INVALID_TASK_SELECTION",
       count},
      {"old revision with matching hashes",
       {.expected_revision = 6, .blocks = {b2}},
       "STALE_TASK_SELECTION",
       stale},
      {"negative revision", {.expected_revision = -1, .blocks = {b2}}, "STALE_TASK_SELECTION", stale},
      {"changed hash", {.expected_revision = 7, .blocks = {changed_hash}}, "STALE_TASK_SELECTION", stale},
      {"missing block",
       {.expected_revision = 7, .blocks = {start_inputs_selected(document, "gone", 0, 1)}},
       "STALE_TASK_SELECTION",
       stale},
      {"out of order",
       {.expected_revision = 7, .blocks = {b2, b1}},
       "INVALID_TASK_SELECTION",
       not_contiguous},
      {"with a gap", {.expected_revision = 7, .blocks = {b1, b3}}, "INVALID_TASK_SELECTION", not_contiguous},
      {"past the text",
       {.expected_revision = 7, .blocks = {start_inputs_selected(document, "b2", 0, 12)}},
       "INVALID_TASK_SELECTION",
       not_contiguous},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto scope = build_selection_task_scope("t1", "Shorten", document, row.selection);
    ASSERT_FALSE(scope.has_value());
    EXPECT_EQ(scope.error().code(), row.code);
    EXPECT_EQ(scope.error().message(), row.message);
  }
}

TEST(BuildSelectionTaskScope, EditableAndReadOnlyScopes) {
  const Document document = start_inputs_document();
  const BlockTaskSelectionInput selection{.expected_revision = 7,
                                          .blocks = {start_inputs_selected(document, "b2", 0, 10)}};
  const auto editable = build_selection_task_scope("t1", "Shorten", document, selection).value();
  // Only the selected block may be written, although the document has three.
  EXPECT_EQ(editable.write_scope.block_ids, std::vector<std::string>{"b2"});
  ASSERT_TRUE(editable.selection_snapshot.has_value());
  ASSERT_EQ(editable.selection_snapshot->blocks.size(), 1U);
  EXPECT_EQ(editable.selection_snapshot->blocks[0].start, 0U);
  EXPECT_EQ(editable.selection_snapshot->blocks[0].end, 10U);

  const auto read_only =
      build_selection_read_scope("t1", "Shorten", document, selection, core::system_utc_clock()).value();
  // The read-only scope equals a default WriteScope, so no block is writable, while the selection
  // snapshot stays the same as in the editable scope.
  EXPECT_EQ(read_only.write_scope, core::scope::WriteScope{});
  EXPECT_EQ(read_only.selection_snapshot, editable.selection_snapshot);
  // The two scopes are frozen at their own instants; everything else agrees.
  core::scope::ReadScope read = read_only.read_scope;
  read.frozen_at = editable.read_scope.frozen_at;
  EXPECT_EQ(read, editable.read_scope);
}

}  // namespace
}  // namespace orvo::desktop::task_runtime
