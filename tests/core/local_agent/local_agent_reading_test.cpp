/*
 * Exercises paged reading of a document together with the ledger that remembers what a session has
 * read. read_document_page picks the blocks after an anchor, bounded by count and bytes, returns
 * them as JSON and records them in the ledger passed in. A caller continues by sending back
 * nextAfterBlockId as the anchor, along with the revision it expects.
 */
#include "core/local_agent/local_agent_reading.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "core/model/block_content.h"

namespace orvo::core::local_agent {
namespace {

model::Block reading_block(std::string id, std::string text) {
  auto content = model::BlockContent::from_inline_markdown(model::BlockKind::Paragraph, std::move(text));
  EXPECT_TRUE(content.has_value());
  auto block = model::Block::with_id(std::move(id), *std::move(content));
  EXPECT_TRUE(block.has_value());
  return *std::move(block);
}

model::Document reading_document(int count, std::int64_t revision = 3) {
  model::Document document;
  document.id = "doc";
  document.title = "Notes";
  document.revision = revision;
  for (int i = 1; i <= count; ++i) {
    document.blocks.push_back(reading_block("b" + std::to_string(i), "text " + std::to_string(i)));
  }
  return document;
}

ReadDocumentArgs reading_args(std::optional<std::string> after, std::optional<std::int64_t> revision,
                              std::optional<std::uint64_t> limit) {
  return ReadDocumentArgs{"doc", std::move(after), revision, limit};
}

TEST(LocalAgentReadingTest, PageSizeIsBoundedByTheLimit) {
  const model::Document document = reading_document(120);
  struct Case {
    std::optional<std::uint64_t> limit;
    std::size_t blocks;
  };
  // An absent limit means 50, and given limits are held between 1 and 100, so 0 gives one block
  // and 500 gives 100. With 120 blocks each page ends early, which is why truncated is true in
  // every row.
  for (const Case& c : {Case{0, 1}, Case{std::nullopt, 50}, Case{500, 100}, Case{7, 7}}) {
    SessionLedger ledger("p", "i");
    auto page = read_document_page(document, reading_args(std::nullopt, std::nullopt, c.limit), ledger);
    ASSERT_TRUE(page.has_value());
    ASSERT_EQ((*page)["blocks"].size(), c.blocks);
    EXPECT_EQ((*page)["truncated"], true);
    EXPECT_EQ((*page)["nextAfterBlockId"], "b" + std::to_string(c.blocks));
    EXPECT_EQ(ledger.document("doc")->blocks.size(), c.blocks);
  }
}

TEST(LocalAgentReadingTest, LaterPagesFollowTheAnchorAtTheSameRevision) {
  const model::Document document = reading_document(3);
  SessionLedger ledger("p", "i");
  // An anchor on the last block is valid and gives an empty page with a null next anchor, so a
  // caller that asks once too often gets an end and not an error.
  auto last = read_document_page(document, reading_args("b3", 3, std::nullopt), ledger);
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE((*last)["blocks"].empty());
  EXPECT_TRUE((*last)["nextAfterBlockId"].is_null());
  EXPECT_EQ((*last)["truncated"], false);

  auto second = read_document_page(document, reading_args("b1", 3, std::nullopt), ledger);
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ((*second)["blocks"].size(), 2U);
  EXPECT_EQ((*second)["blocks"][0]["id"], "b2");
  EXPECT_EQ((*second)["document"], nlohmann::json({{"id", "doc"}, {"revision", 3}, {"title", "Notes"}}));
  const nlohmann::json& block = (*second)["blocks"][0];
  EXPECT_EQ(block["kind"], "paragraph");
  EXPECT_EQ(block["version"], 1);
  EXPECT_EQ(block["contentHash"], document.blocks[1].content_hash);
  EXPECT_EQ(block["markdown"], "text 2\n\n");
}

TEST(LocalAgentReadingTest, RefusalsCarryTheirCodes) {
  model::Document archived = reading_document(2);
  archived.status = model::DocumentStatus::Archived;
  struct Case {
    // Held by pointer, so both documents have to outlive the table.
    const model::Document* document;
    ReadDocumentArgs args;
    LocalAgentError error;
  };
  const model::Document document = reading_document(2);
  // The read anchored at b1 is refused for the absent revision alone, since b1 exists; without a
  // revision, a change between pages would go unnoticed. The b9 row gives the right revision, 3,
  // so that only the anchor can fail.
  const std::vector<Case> cases{
      {&archived,
       reading_args(std::nullopt, std::nullopt, std::nullopt),
       {"DOCUMENT_NOT_FOUND", "本地 Agent 只能读取活动文档。"}},
      {&document,
       reading_args(std::nullopt, 2, std::nullopt),
       {"REVISION_CONFLICT", "文档已在分页读取期间发生变化。"}},
      {&document,
       reading_args("b1", std::nullopt, std::nullopt),
       {"REVISION_CONFLICT", "后续分页必须提供 expectedRevision。"}},
      {&document, reading_args("b9", 3, std::nullopt), {"BLOCK_NOT_FOUND", "分页锚点不存在。"}},
  };
  for (const Case& c : cases) {
    SessionLedger ledger("p", "i");
    auto page = read_document_page(*c.document, c.args, ledger);
    ASSERT_FALSE(page.has_value());
    EXPECT_EQ(page.error(), c.error);
    // A refused read must not create an entry, or the session would appear to have read the
    // document.
    EXPECT_EQ(ledger.document("doc"), nullptr);
  }
}

TEST(LocalAgentReadingTest, ByteBudgetEndsThePageBeforeALargeBlock) {
  model::Document document = reading_document(2);
  // 270,000 characters exceed the 256 KiB limit, which is 262,144 bytes. The first page ends
  // before this block and points to b2; reading on from b2 puts the block first, where no shorter
  // page could help, and that is an error.
  document.blocks.push_back(reading_block("big", std::string(270'000, 'x')));
  document.blocks.push_back(reading_block("after", "tail"));
  SessionLedger ledger("p", "i");
  auto first = read_document_page(document, reading_args(std::nullopt, std::nullopt, std::nullopt), ledger);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)["blocks"].size(), 2U);
  EXPECT_EQ((*first)["nextAfterBlockId"], "b2");
  EXPECT_EQ(ledger.block("doc", "big"), nullptr);

  auto stuck = read_document_page(document, reading_args("b2", 3, std::nullopt), ledger);
  ASSERT_FALSE(stuck.has_value());
  EXPECT_EQ(stuck.error(), (LocalAgentError{"CONTENT_TOO_LARGE", "单个 Block 超过 256 KiB 读取上限。"}));
}

TEST(LocalAgentReadingTest, LedgerKeepsOnlyTheLatestRevisionOfADocument) {
  model::Document document = reading_document(3, 5);
  SessionLedger ledger("p", "i");
  ASSERT_TRUE(read_document_page(document, reading_args(std::nullopt, 5, 2), ledger).has_value());
  EXPECT_NE(ledger.block("doc", "b1"), nullptr);
  EXPECT_NE(ledger.block("doc", "b2"), nullptr);

  // The page read at revision 6 replaces what was recorded at revision 5, so b1 and b2 are dropped
  // although their text is the same. Only b3 follows the anchor, which leaves one block.
  document.revision = 6;
  ASSERT_TRUE(read_document_page(document, reading_args("b2", 6, std::nullopt), ledger).has_value());
  const ReadDocumentLedger* entry = ledger.document("doc");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->revision, 6);
  ASSERT_EQ(entry->blocks.size(), 1U);
  EXPECT_EQ(entry->blocks.begin()->first, "b3");
  EXPECT_EQ(ledger.reads_of_block("b3"),
            (std::vector<LedgerBlockRead>{{"doc", 6, {"b3", 1, document.blocks[2].content_hash}}}));
  EXPECT_TRUE(ledger.reads_of_block("b1").empty());
}

}  // namespace
}  // namespace orvo::core::local_agent
