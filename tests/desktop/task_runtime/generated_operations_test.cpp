/*
 * Tests the two ways between an agent's drafts and patch operations. Going back, the open proposal
 * of a task is read as the blocks to continue from. Going forward, a new draft becomes the
 * operations of a proposal, and its kind must fit the run mode. Operations name the hash or title
 * they expect to find, and a document's inserts form a chain in which each one names the id and
 * hash of the block before it. The helpers build blocks and proposals with fixed ids so that the
 * rows can refer to them.
 */
#include "desktop/task_runtime/generated_operations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvo::desktop::task_runtime {
namespace {

using core::model::Block;
using core::model::BlockContent;
using core::model::BlockKind;
using core::patch::DeleteBlock;
using core::patch::InsertBlock;
using core::patch::PatchOperations;
using core::patch::RenameDocument;
using core::patch::ReplaceBlock;
using core::task::AgentTaskDetail;
using core::task::TaskProposalRecord;
using core::task::TaskProposalStatus;

BlockContent generated_content(std::string text, BlockKind kind = BlockKind::Paragraph) {
  BlockContent content;
  content.kind = kind;
  content.content = std::move(text);
  return content;
}

Block generated_block(std::string id, std::string text) {
  return Block::with_id(std::move(id), generated_content(std::move(text))).value();
}

// All records get the same id p1, so a test with several proposals can tell them apart only by
// position, operations and status.
TaskProposalRecord generated_proposal(PatchOperations operations, TaskProposalStatus status) {
  TaskProposalRecord record;
  record.proposal.id = "p1";
  record.proposal.operations = std::move(operations);
  record.status = status;
  return record;
}

// Id and hash both come from the previous block. Passing the block inserted by the last call
// therefore makes the chain one link longer.
InsertBlock generated_insert_after(const Block& previous, const Block& block) {
  return InsertBlock{
      .after_block_id = previous.id, .expected_after_hash = previous.content_hash, .block = block};
}

TEST(LatestProposedBlock, FollowsOnlyAnOpenLastProposal) {
  Block stored = generated_block("b1", "Beta gamma.");
  // Set apart from the version 1 of a new block, so the test notices if the working block is built
  // afresh and loses the stored version.
  stored.version = 4;
  const ReplaceBlock replace{.block_id = "b1",
                             .expected_hash = stored.content_hash,
                             .replacement = generated_content("Beta.", BlockKind::Quote)};
  struct Row {
    std::string name;
    std::vector<TaskProposalRecord> proposals;
    bool proposed;
  };
  // Pending and superseded proposals both count as open, while accepted and rejected ones are
  // closed. Only the last proposal is looked at: in the row with two, the rejected one at the end
  // hides the pending one before it. A replacement aimed at b2 says nothing about b1, so b1 stays
  // as stored.
  const std::vector<Row> rows = {
      {"no proposal", {}, false},
      {"pending", {generated_proposal({replace}, TaskProposalStatus::Pending)}, true},
      {"superseded", {generated_proposal({replace}, TaskProposalStatus::Superseded)}, true},
      {"accepted", {generated_proposal({replace}, TaskProposalStatus::Accepted)}, false},
      {"rejected", {generated_proposal({replace}, TaskProposalStatus::Rejected)}, false},
      {"an earlier open one does not count",
       {generated_proposal({replace}, TaskProposalStatus::Pending),
        generated_proposal({}, TaskProposalStatus::Rejected)},
       false},
      {"another block's replacement",
       {generated_proposal(
           {ReplaceBlock{.block_id = "b2", .expected_hash = "h", .replacement = generated_content("x")}},
           TaskProposalStatus::Pending)},
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AgentTaskDetail detail;
    detail.proposals = row.proposals;
    const Block working = latest_proposed_block(detail, stored);
    // With nothing open for this block the result is the stored block itself, unchanged in each
    // field.
    if (!row.proposed) {
      EXPECT_EQ(working, stored);
      continue;
    }
    // The result is a mix: id and version stay those of the stored block, while kind and text come
    // from the replacement.
    EXPECT_EQ(working.id, "b1");
    EXPECT_EQ(working.version, 4);
    EXPECT_EQ(working.kind, BlockKind::Quote);
    EXPECT_EQ(working.content, "Beta.");
    // The hash belongs to the proposed text, although the version is still that of the stored
    // block. An expected hash taken from the working block thus refers to the proposal's content.
    EXPECT_EQ(working.content_hash, generated_content("Beta.", BlockKind::Quote).content_hash());
  }
}

TEST(LatestProposedBlock, AnInsertChainedAfterTheBlockGivesTheInsertedBlock) {
  const Block stored = generated_block("b1", "anchor");
  const Block inserted = generated_block("n1", "new");
  AgentTaskDetail detail;
  // Both inserts name b1, but only the second carries its real hash. The stale one in front does
  // not stop the lookup from giving the inserted block.
  detail.proposals = {generated_proposal(
      {InsertBlock{.after_block_id = "b1", .expected_after_hash = "stale", .block = inserted},
       generated_insert_after(stored, inserted)},
      TaskProposalStatus::Pending)};
  EXPECT_EQ(latest_proposed_block(detail, stored), inserted);
}

TEST(LatestProposedDocumentBlocks, OnlyAnUnbrokenChainAfterTheAnchor) {
  const Block anchor = generated_block("a", "anchor");
  const Block one = generated_block("n1", "one");
  const Block two = generated_block("n2", "two");
  const Block three = generated_block("n3", "three");
  const RenameDocument rename{.expected_title = "Old", .title = "New"};
  struct Row {
    std::string name;
    PatchOperations operations;
    TaskProposalStatus status;
    std::vector<Block> expected;
  };
  // One operation that does not fit discards the whole result and not just the part after it: in
  // the delete, later rename and break rows, block one is linked correctly and is still dropped. A
  // rename is skipped only in first place. In the break row, two is inserted after the anchor
  // again when it should follow one. Superseded counts as open here too.
  const std::vector<Row> rows = {
      {"three in a chain",
       {generated_insert_after(anchor, one), generated_insert_after(one, two),
        generated_insert_after(two, three)},
       TaskProposalStatus::Pending,
       {one, two, three}},
      {"rename first is skipped",
       {rename, generated_insert_after(anchor, one)},
       TaskProposalStatus::Superseded,
       {one}},
      {"rename only", {rename}, TaskProposalStatus::Pending, {}},
      {"no operation", {}, TaskProposalStatus::Pending, {}},
      {"a delete empties the result",
       {generated_insert_after(anchor, one),
        DeleteBlock{.block_id = "a", .expected_hash = anchor.content_hash}},
       TaskProposalStatus::Pending,
       {}},
      {"a rename later empties the result",
       {generated_insert_after(anchor, one), rename},
       TaskProposalStatus::Pending,
       {}},
      {"a break in the chain",
       {generated_insert_after(anchor, one), generated_insert_after(anchor, two)},
       TaskProposalStatus::Pending,
       {}},
      {"accepted", {generated_insert_after(anchor, one)}, TaskProposalStatus::Accepted, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<TaskProposalRecord> proposals = {generated_proposal(row.operations, row.status)};
    // Whole blocks are compared in order, so a chain returned in another order would fail.
    EXPECT_EQ(latest_proposed_document_blocks(proposals, anchor), row.expected);
  }
  EXPECT_TRUE(latest_proposed_document_blocks({}, anchor).empty());
}

// The only one of the three drafts that cites a document as well as a chunk, so it alone shows
// that document ids are passed through.
GeneratedTaskDraft generated_single_draft() {
  return agent_model::AgentDraft{
      .content = generated_content("Beta."), .cited_chunk_ids = {"c1"}, .cited_document_ids = {"d9"}};
}

// The replacements follow the order of ids, and the row with b2 before b1 depends on that.
GeneratedTaskDraft generated_selection_draft(std::vector<std::string> ids) {
  agent_model::AgentSelectionDraft draft;
  for (const std::string& id : ids)
    draft.replacements.push_back({.block_id = id, .content = generated_content("new " + id)});
  draft.cited_chunk_ids = {"c2"};
  return draft;
}

// generated_document_draft(3) gives the texts one, more and more. first_text changes only the
// first block, so a single block can be made invalid among valid ones.
GeneratedTaskDraft generated_document_draft(std::size_t count, std::string first_text = "one") {
  agent_model::AgentDocumentDraft draft;
  draft.title = "New title";
  for (std::size_t i = 0; i < count; ++i)
    draft.blocks.push_back(generated_content(i == 0 ? first_text : "more"));
  draft.cited_chunk_ids = {"c3"};
  return draft;
}

TEST(GeneratedTaskOperations, RefusalsHaveTheirFixedTexts) {
  const std::vector<Block> two = {generated_block("b1", "one"), generated_block("b2", "two")};
  // A named vector, because the rows hold spans and a span over a temporary would dangle.
  const std::vector<Block> none;
  struct Row {
    std::string name;
    GeneratedTaskDraft draft;
    QuickTaskRunMode mode;
    // A view of two or none; both must live as long as the rows.
    std::span<const Block> current;
    std::string code;
    std::string message;
  };
  // Selection and SeveralBlocks both take a selection draft. Its replacements must match the
  // current blocks in number and position, so b2, b1 against b1, b2 is refused as outside the
  // selection although both ids are in it. Missing blocks or a missing anchor are a fault of the
  // scope and have their own code. The range of 1 to 16 drafted blocks is tried just outside each
  // end, at 0 and 17. The last row's first block has 1,048,577 bytes, one more than 1 MiB, and
  // fails validation.
  const std::vector<Row> rows = {
      {"single block without a block", generated_single_draft(), QuickTaskRunMode::SingleBlock, none,
       "INVALID_TASK_SCOPE", "任务范围中没有可写段落，请重新发起任务"},
      {"single-block draft for a selection", generated_single_draft(), QuickTaskRunMode::Selection, two,
       "INVALID_AGENT_OUTPUT", "Agent 返回的结果类型与任务范围不匹配，请重新生成"},
      {"selection draft for a single block", generated_selection_draft({"b1"}), QuickTaskRunMode::SingleBlock,
       two, "INVALID_AGENT_OUTPUT", "Agent 返回的结果类型与任务范围不匹配，请重新生成"},
      {"document draft for several blocks", generated_document_draft(1), QuickTaskRunMode::SeveralBlocks, two,
       "INVALID_AGENT_OUTPUT", "Agent 返回的结果类型与任务范围不匹配，请重新生成"},
      {"too few replacements", generated_selection_draft({"b1"}), QuickTaskRunMode::SeveralBlocks, two,
       "INVALID_AGENT_OUTPUT", "Agent 返回的选区段落数量不匹配，请重新生成"},
      {"replacements out of order", generated_selection_draft({"b2", "b1"}), QuickTaskRunMode::Selection, two,
       "INVALID_AGENT_OUTPUT", "Agent 返回了选区外的段落，请重新生成"},
      {"document without an anchor", generated_document_draft(1), QuickTaskRunMode::DocumentInsertion, none,
       "INVALID_TASK_SCOPE", "文档任务范围中没有插入锚点，请重新发起任务"},
      {"no drafted block", generated_document_draft(0), QuickTaskRunMode::DocumentInsertion, two,
       "INVALID_AGENT_OUTPUT", "文档任务必须生成 1 到 16 个连续段落"},
      {"17 drafted blocks", generated_document_draft(17), QuickTaskRunMode::DocumentInsertion, two,
       "INVALID_AGENT_OUTPUT", "文档任务必须生成 1 到 16 个连续段落"},
      {"a drafted block that does not validate", generated_document_draft(2, std::string(1'048'577, 'x')),
       QuickTaskRunMode::DocumentInsertion, two, "INVALID_AGENT_OUTPUT",
       "Agent 返回的文档段落无法应用，请重新生成"},
  };
  const core::model::Document document;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto generated = build_generated_task_operations(row.draft, row.mode, document, row.current, {});
    ASSERT_FALSE(generated.has_value());
    EXPECT_EQ(generated.error().code(), row.code);
    EXPECT_EQ(generated.error().message(), row.message);
    EXPECT_EQ(generated.error().diagnostic_id(), std::nullopt);
  }
}

TEST(GeneratedTaskOperations, ReplacementsExpectTheCurrentHashes) {
  const std::vector<Block> two = {generated_block("b1", "one"), generated_block("b2", "two")};
  const core::model::Document document;
  const auto single = build_generated_task_operations(generated_single_draft(), QuickTaskRunMode::SingleBlock,
                                                      document, two, {})
                          .value();
  // Two current blocks are passed in, but this mode replaces only the first.
  ASSERT_EQ(single.operations.size(), 1U);
  EXPECT_EQ(std::get<ReplaceBlock>(single.operations[0]),
            (ReplaceBlock{.block_id = "b1",
                          .expected_hash = two[0].content_hash,
                          .replacement = generated_content("Beta.")}));
  EXPECT_EQ(single.cited_chunk_ids, std::vector<std::string>{"c1"});
  EXPECT_EQ(single.cited_document_ids, std::vector<std::string>{"d9"});

  const auto several = build_generated_task_operations(generated_selection_draft({"b1", "b2"}),
                                                       QuickTaskRunMode::SeveralBlocks, document, two, {})
                           .value();
  ASSERT_EQ(several.operations.size(), 2U);
  EXPECT_EQ(std::get<ReplaceBlock>(several.operations[1]).block_id, "b2");
  // A drafted replacement holds only an id and content, so the expected hash has to come from the
  // current block. Checking the second one shows that each replacement gets the hash of its own
  // block.
  EXPECT_EQ(std::get<ReplaceBlock>(several.operations[1]).expected_hash, two[1].content_hash);
  EXPECT_EQ(std::get<ReplaceBlock>(several.operations[1]).replacement.content, "new b2");
  EXPECT_EQ(several.cited_chunk_ids, std::vector<std::string>{"c2"});
  EXPECT_TRUE(several.cited_document_ids.empty());
}

TEST(GeneratedTaskOperations, DocumentDraftsInsertOneChainAfterTheAnchor) {
  // An empty block will do as an anchor: the first insert only names its id and hash, and no
  // operation changes its text.
  const std::vector<Block> anchor = {generated_block("a", "")};
  core::model::Document document;
  // The rename must carry the document's present title as the one it expects.
  document.title = "未命名文档";
  for (const bool rename : {false, true}) {
    SCOPED_TRACE(rename);
    const auto generated =
        build_generated_task_operations(generated_document_draft(16), QuickTaskRunMode::DocumentInsertion,
                                        document, anchor, {.allow_rename = rename})
            .value();
    // A rename comes before the inserts and moves them up by one. It does not count towards the 16
    // blocks, so the full draft gives 17 operations with it and 16 without.
    const std::size_t first_insert = rename ? 1 : 0;
    ASSERT_EQ(generated.operations.size(), 16U + first_insert);
    // The draft has a title in both passes; allow_rename alone decides whether it leads to an
    // operation.
    if (rename) {
      EXPECT_EQ(std::get<RenameDocument>(generated.operations[0]),
                (RenameDocument{.expected_title = "未命名文档", .title = "New title"}));
    }
    // Follows the chain from the anchor. Each insert must point at the block inserted just before
    // it, by id and by hash, although that block is not in the document yet.
    std::string previous_id = "a";
    std::string previous_hash = anchor[0].content_hash;
    for (std::size_t i = first_insert; i < generated.operations.size(); ++i) {
      // std::get throws for another kind of operation, so this also proves that nothing but
      // inserts follows the optional rename.
      const auto& insert = std::get<InsertBlock>(generated.operations[i]);
      EXPECT_EQ(insert.after_block_id, previous_id);
      EXPECT_EQ(insert.expected_after_hash, previous_hash);
      EXPECT_EQ(insert.block.version, 1);
      // The stored hash must match the block's own content, because the next insert expects
      // exactly this hash.
      EXPECT_EQ(insert.block.content_hash, insert.block.as_content().content_hash());
      previous_id = insert.block.id;
      previous_hash = insert.block.content_hash;
    }
    // Only the first drafted block has the text one, so this shows that it is also the first to be
    // inserted.
    EXPECT_EQ(std::get<InsertBlock>(generated.operations[first_insert]).block.content, "one");
    EXPECT_EQ(generated.cited_chunk_ids, std::vector<std::string>{"c3"});
    EXPECT_TRUE(generated.cited_document_ids.empty());
  }
}

}  // namespace
}  // namespace orvo::desktop::task_runtime
