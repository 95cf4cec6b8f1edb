/*
 * Tests how an instruction for a whole document becomes a plan to insert text. A plan is one of
 * two kinds: a request to select a block first, or a ready plan that lists the possible anchors
 * and picks one to insert after. The checks at the start of a task come in two parts, one that
 * looks only at the form of the arguments and one that compares them with the document as it
 * stands. The tests share plan_document, which has two blocks at revision 3.
 */
#include "desktop/task_runtime/document_task_plan.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace orvo::desktop::task_runtime {
namespace {

using core::model::Block;
using core::model::BlockContent;
using core::model::Document;

// The caller picks the id so that rows can name a block. The kind stays at its default, which the
// plan's JSON shows as paragraph.
Block plan_block(std::string id, std::string text) {
  BlockContent content;
  content.content = std::move(text);
  return Block::with_id(std::move(id), std::move(content)).value();
}

Document plan_document() {
  Document document =
      Document::create("w1", "Notes", {plan_block("b1", "First"), plan_block("b2", "Second")});
  // The plan checks compare with this number: a plan made for revision 2 counts as stale.
  document.revision = 3;
  return document;
}

TEST(DocumentTaskPlan, InstructionsThatChangeExistingTextNeedASelection) {
  struct Row {
    std::string instruction;
    bool requires_selection;
  };
  // The match ignores case and finds parts of words, so "an expanded summary" needs a selection
  // although it only describes new text. 润色 needs none, which is why the later tests use it to
  // reach a ready plan.
  const std::vector<Row> rows = {
      {"请扩写这一段", true}, {"EXPAND the list", true}, {"an expanded summary", true}, {"Rewrite it", true},
      {"精简", true},         {"润色", false},           {"add a summary", false},
  };
  const Document document = plan_document();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.instruction);
    const DocumentTaskPlan plan = build_document_task_plan(document, row.instruction, std::nullopt).value();
    EXPECT_EQ(std::holds_alternative<DocumentTaskRequiresBlockSelection>(plan), row.requires_selection);
    if (row.requires_selection) {
      EXPECT_EQ(
          document_task_plan_json(plan),
          R"({"kind":"requiresBlockSelection","reason":"改写、缩短和扩写会修改已有内容，请先选择目标段落"})");
    }
  }
}

TEST(DocumentTaskPlan, ExcerptsAreCompactedAndBounded) {
  struct Row {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  // Runs of whitespace, the ideographic space U+3000 included, shrink to one space, and the ends
  // are trimmed. The limit counts characters and not bytes: 甲乙丙 takes nine bytes in UTF-8 but fits
  // a limit of 3. The ellipsis is added on top of the limit, so 181 letters give 180 and "…". A
  // space just before the cut stays, as in "ab …".
  const std::vector<Row> rows = {
      {" a \n\t b\u3000\u3000c ", 180, "a b c"},
      {std::string(180, 'x'), 180, std::string(180, 'x')},
      {std::string(181, 'x'), 180, std::string(180, 'x') + "…"},
      {"ab cd", 3, "ab …"},
      {"abc d", 3, "abc…"},
      {"甲乙丙丁", 3, "甲乙丙…"},
      {" \n ", 180, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(compact_plan_excerpt(row.text, row.limit), row.expected);
  }
}

TEST(DocumentTaskPlan, ReadyPlanAnchorsAndJson) {
  Document document = plan_document();
  // A block of nothing but whitespace can still be an anchor, and as the last block it is the
  // default one.
  document.blocks.push_back(plan_block("b3", " \n "));
  struct Row {
    std::optional<std::string> preferred;
    std::string chosen;
  };
  // A preferred id must equal a block id exactly, so " b1" is not trimmed to b1. An absent,
  // unknown or empty preference falls back to the last block and is not an error.
  const std::vector<Row> rows = {
      {std::nullopt, "b3"}, {"b1", "b1"}, {"missing", "b3"}, {" b1", "b3"}, {"", "b3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.preferred.value_or("(none)"));
    const auto plan =
        std::get<DocumentTaskReadyPlan>(build_document_task_plan(document, "润色", row.preferred).value());
    EXPECT_EQ(plan.anchor.block_id, row.chosen);
    // The choice does not narrow the list: all three blocks stay on offer as anchors.
    EXPECT_EQ(plan.anchors.size(), 3U);
  }
  const DocumentTaskPlan plan = build_document_task_plan(document, "润色", std::nullopt).value();
  const auto& ready = std::get<DocumentTaskReadyPlan>(plan);
  EXPECT_EQ(ready.anchors[2].excerpt, "（空段落）");
  // The text stops where the anchors list opens. Together with the check on the ending, this fixes
  // the frame of the JSON but not the entries inside the list.
  const std::string expected =
      R"({"kind":"ready","expectedRevision":3,"readBlockCount":3,"anchor":{"blockId":"b3","version":1,"hash":")" +
      document.blocks[2].content_hash + R"(","kind":"paragraph","excerpt":"（空段落）"},"anchors":[)";
  EXPECT_EQ(document_task_plan_json(plan).substr(0, expected.size()), expected);
  EXPECT_TRUE(document_task_plan_json(plan).ends_with(R"(],"operation":"insertAfter"})"));

  // Without blocks there is nothing to insert after, so the build returns an error and not a plan
  // of either kind.
  document.blocks.clear();
  const auto empty = build_document_task_plan(document, "润色", std::nullopt);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().code(), "INVALID_DOCUMENT_TASK");
  EXPECT_EQ(empty.error().message(), "当前文档没有可供 Agent 定位的内容");
}

TEST(DocumentTaskPlan, NormalizedInputs) {
  EXPECT_EQ(normalize_document_id("  d1 \n").value(), "d1");
  // The length of 2 keeps the NUL in the string; without it the id would be a plain "d" and would
  // be accepted.
  for (const std::string& id : {std::string(" "), std::string("d\0", 2)}) {
    const auto refused = normalize_document_id(id);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), "INVALID_DOCUMENT_TASK");
    EXPECT_EQ(refused.error().message(), "当前文档 ID 无效");
  }
  // 4001 characters are one more than the limit named in the message. An empty instruction and one
  // with a NUL share that same message.
  std::string long_instruction;
  for (int i = 0; i < 4001; ++i) long_instruction += "写";
  const auto refused = normalize_document_instruction(long_instruction);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "INVALID_DOCUMENT_TASK");
  EXPECT_EQ(refused.error().message(), "Agent 指令不能为空、不能包含空字符，且不能超过 4000 字符");
  EXPECT_EQ(normalize_document_instruction(" 润色 ").value(), "润色");
}

TEST(DocumentTaskPlan, StartInputsAndReadyPlanChecks) {
  const Document document = plan_document();
  const std::string hash = document.blocks[1].content_hash;
  std::string upper = hash;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, and char may be signed.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct InputRow {
    std::string name;
    std::int64_t revision;
    std::string anchor;
    std::string hash;
    std::vector<std::string> sources;
    std::string code;  // empty: accepted
    std::string message;
  };
  const std::string plan_invalid = "文档任务计划参数无效";
  // No document is passed in, so only the form of the arguments is judged. The 17 sources are all
  // the same id, yet the row expects the code for too many: the count is checked before repeats.
  // An upper-case hash is refused even though it stands for the same bytes.
  const std::vector<InputRow> input_rows = {
      {"valid", 3, "b2", hash, {"s1", "s2"}, "", ""},
      {"negative revision", -1, "b2", hash, {}, "INVALID_DOCUMENT_TASK", plan_invalid},
      {"blank anchor", 3, " ", hash, {}, "INVALID_DOCUMENT_TASK", plan_invalid},
      {"upper-case hash", 3, "b2", upper, {}, "INVALID_DOCUMENT_TASK", plan_invalid},
      {"17 sources", 3, "b2", hash, std::vector<std::string>(17, "s"), "SOURCE_CONTEXT_TOO_LARGE",
       "单个任务最多可使用 16 份资料"},
      {"repeated source", 3, "b2", hash, {"s1", "s1"}, "INVALID_DOCUMENT_TASK", "资料 ID 必须非空且不能重复"},
      {"blank source", 3, "b2", hash, {"\t"}, "INVALID_DOCUMENT_TASK", "资料 ID 必须非空且不能重复"},
  };
  for (const InputRow& row : input_rows) {
    SCOPED_TRACE(row.name);
    const auto checked = validate_document_task_start_inputs(row.revision, row.anchor, row.hash, row.sources);
    if (row.code.empty()) {
      EXPECT_TRUE(checked.has_value());
      continue;
    }
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().code(), row.code);
    EXPECT_EQ(checked.error().message(), row.message);
  }

  struct ReadyRow {
    std::string name;
    std::string instruction;
    std::int64_t revision;
    std::string anchor;
    std::string hash;
    std::string code;
  };
  // 改写 changes existing text, so it is refused although revision, anchor and hash all match. The
  // anchor need not be the last block. Three different changes share the stale code: revision 2
  // against 3, an id that is not in the document, and a well-formed hash that differs from the
  // block's.
  const std::vector<ReadyRow> ready_rows = {
      {"matches", "润色", 3, "b2", hash, ""},
      {"an earlier anchor", "润色", 3, "b1", document.blocks[0].content_hash, ""},
      {"rewrite", "改写", 3, "b2", hash, "DOCUMENT_TASK_REQUIRES_BLOCK_SELECTION"},
      {"revision moved on", "润色", 2, "b2", hash, "DOCUMENT_TASK_STALE"},
      {"anchor gone", "润色", 3, "b9", hash, "DOCUMENT_TASK_STALE"},
      {"anchor edited", "润色", 3, "b2", std::string(64, 'a'), "DOCUMENT_TASK_STALE"},
  };
  for (const ReadyRow& row : ready_rows) {
    SCOPED_TRACE(row.name);
    const auto checked =
        validate_ready_document_task_plan(document, row.instruction, row.revision, row.anchor, row.hash);
    if (row.code.empty()) {
      EXPECT_TRUE(checked.has_value());
      continue;
    }
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().code(), row.code);
  }
}

}  // namespace
}  // namespace orvo::desktop::task_runtime
