/*
 * Drives the broker's reading operations in process and checks their answers, their refusals and
 * what they leave in the session ledger. Requests go through the fixture's dispatch, which turns a
 * failure into an object with code and message, so answers and refusals can be compared alike.
 * Documents are imported or changed through the application's commands, and the reads then follow
 * cursors, block anchors and revisions from one page to the next. The last test computes each page
 * a second time from the whole document and expects the same text and the same ledger entries.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "core/local_agent/local_agent_arguments.h"
#include "core/local_agent/local_agent_reading.h"
#include "storage/profile_store/profile_store.h"
#include "tests/desktop/local_agent/local_agent_fixture.h"

namespace orvo::desktop::local_agent::testing {
namespace {

class LocalAgentReadingOpsTest : public LocalAgentBrokerFixture {};

// Numbered paragraphs, counted from 1 and parted by blank lines so that each imports as a block of
// its own: a count of 250 is later read back as 250 block ids.
std::string reading_paragraphs(int count, const std::string& word = "paragraph") {
  std::string markdown;
  for (int i = 1; i <= count; ++i) markdown += word + " " + std::to_string(i) + "\n\n";
  return markdown;
}

// Operation names are matched exactly, case included. The code tells how far a request came:
// INVALID_REQUEST for an unknown operation or arguments of the wrong shape, a storage error for
// arguments that decode but hold a value that cannot be used.
TEST_F(LocalAgentReadingOpsTest, UnknownOperationsAndUnreadableArgumentsAreRefused) {
  const std::string document_id = import_document("Notes", "one");
  struct Case {
    std::string operation;
    std::string arguments;
    std::string failure;
  };
  const Case cases[] = {
      {"Read_document", R"({"documentId":")" + document_id + R"("})",
       "INVALID_REQUEST 未知的本地 Agent 操作。"},
      {"read_documents", "{}", "INVALID_REQUEST 未知的本地 Agent 操作。"},
      {"read_document", R"({"document_id":")" + document_id + R"("})", "INVALID_REQUEST 工具参数无效。"},
      {"list_documents", R"({"limit":-1})", "INVALID_REQUEST 工具参数无效。"},
      {"list_documents", R"({"limit":2.5})", "INVALID_REQUEST 工具参数无效。"},
      {"list_documents", R"({"limit":"5"})", "INVALID_REQUEST 工具参数无效。"},
      {"read_document", R"("bare")", "INVALID_REQUEST 工具参数无效。"},
      {"read_document", R"({"documentId":"missing"})", "DOCUMENT_NOT_FOUND 找不到目标文档或请求。"},
      {"list_documents", R"({"cursor":"abc"})", "LOCAL_STORAGE_ERROR 本地数据操作未完成。"},
      {"list_documents", R"({"cursor":"-1"})", "LOCAL_STORAGE_ERROR 本地数据操作未完成。"},
      {"search_documents", R"({"query":"a b c d e f g h i j k l m n o p q"})",
       "LOCAL_STORAGE_ERROR 本地数据操作未完成。"},
      {"search_documents", R"({"query":"a\u0000b"})", "LOCAL_STORAGE_ERROR 本地数据操作未完成。"},
      {"search_documents", R"({"query":")" + std::string(513, 'q') + R"("})",
       "LOCAL_STORAGE_ERROR 本地数据操作未完成。"},
      {"search_documents", R"({"query":")" + std::string(1'900'000, 'q') + R"("})",
       "LOCAL_STORAGE_ERROR 本地数据操作未完成。"},
  };
  for (const Case& c : cases) {
    // The explicit string_view picks the overload that parses the text as it stands. Taken as a
    // json value, the text would be dumped as one quoted string and no longer be the arguments
    // object.
    EXPECT_EQ(agent_failure(dispatch(c.operation, std::string_view(c.arguments))), c.failure)
        << c.operation << " " << c.arguments;
  }
  // A query of blanks alone is no failure: it finds nothing and answers an empty array.
  EXPECT_EQ(dispatch("search_documents", std::string_view(R"({"query":"   "})")), nlohmann::json::array());
  // The positional form holding only the id reads as that id.
  EXPECT_EQ(
      dispatch("read_document", nlohmann::json::array({document_id}))["document"]["id"].get<std::string>(),
      document_id);
}

TEST_F(LocalAgentReadingOpsTest, WorkspaceStatusReportsTheIntegrationAndTheGuestProfile) {
  // Only the integration is swapped for the reader; the session is still the fixture's ledger,
  // opened for agent-writer. The id and permission expected below therefore show that the status
  // describes the integration passed in. The arguments may be null here.
  const nlohmann::json status = dispatch("workspace_status", std::string_view("null"), &reader);
  EXPECT_EQ(status["integration"]["permission"].get<std::string>(), "read_only");
  EXPECT_EQ(status["integration"]["id"].get<std::string>(), "agent-reader");
  EXPECT_EQ(status["profile"]["kind"].get<std::string>(), "guest");
  EXPECT_EQ(status["profile"]["displayName"].get<std::string>(), "本地匿名空间");
  EXPECT_EQ(status["profile"]["id"].get<std::string>(), "test-profile");
  EXPECT_EQ(status["protocolVersion"], 1);
  EXPECT_EQ(status["ready"], true);
  EXPECT_EQ(status["serverVersion"].get<std::string>(), "0.1.64");
  EXPECT_EQ(status["workspace"]["id"].get<std::string>(), shell.workspace_id());
}

TEST_F(LocalAgentReadingOpsTest, DocumentListIsPagedByOffsetCursors) {
  // A workspace may already hold documents, so these are counted first and only the difference up
  // to 12 is imported. The page sizes below depend on that total.
  const std::size_t present = dispatch("list_documents", std::string_view("{}"))["documents"].size();
  for (std::size_t i = present; i < 12; ++i) import_document("Doc " + std::to_string(i), "text");
  std::vector<std::size_t> sizes;
  std::vector<std::string> cursors;
  nlohmann::json arguments = {{"limit", 5}};
  // Three pages are expected, and the third ends the loop by carrying no nextCursor. The bound of
  // four stops the test if cursors never run out, and a surplus page would then show in the sizes.
  for (int page = 0; page < 4; ++page) {
    const nlohmann::json answer = dispatch("list_documents", arguments);
    sizes.push_back(answer["documents"].size());
    if (!answer.contains("nextCursor")) break;
    cursors.push_back(answer["nextCursor"].get<std::string>());
    arguments["cursor"] = cursors.back();
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{5, 5, 2}));
  // A cursor is the number of documents already passed, in decimal: after two pages of 5 the next
  // one starts at 10 and holds the remaining 2 of 12.
  EXPECT_EQ(cursors, (std::vector<std::string>{"5", "10"}));
  // A leading plus sign is accepted, so "+10" reads as offset 10 and gives the same last two
  // documents.
  const nlohmann::json plus = dispatch("list_documents", std::string_view(R"({"cursor":"+10","limit":5})"));
  EXPECT_EQ(plus["documents"].size(), 2U);
}

TEST_F(LocalAgentReadingOpsTest, PagesAreBoundedAndRecordedInTheSessionLedger) {
  const std::string document_id = import_document("Long", reading_paragraphs(120));
  struct Case {
    std::uint64_t limit;
    std::size_t blocks;
  };
  // Limits outside the range are moved to its nearest end instead of being refused: 0 gives one
  // block and 500 gives 100. The document has 120 blocks, so both pages stop short of its end and
  // must say so.
  for (const Case& c : {Case{0, 1}, Case{500, 100}}) {
    const nlohmann::json page =
        dispatch("read_document", nlohmann::json{{"documentId", document_id}, {"limit", c.limit}});
    ASSERT_EQ(page["blocks"].size(), c.blocks) << c.limit;
    EXPECT_EQ(page["truncated"], true);
    // The anchor for the next page is the last block handed out, so a reader continues after it
    // without a gap or a repeat.
    EXPECT_EQ(page["nextAfterBlockId"], page["blocks"].back()["id"]);
  }
  // Both pages began at the first block, so the single block of the first read is among the 100 of
  // the second. The ledger keys blocks by id and holds 100 entries, not 101.
  EXPECT_EQ(ledger.document(document_id)->blocks.size(), 100U);

  // 270 KiB in a single paragraph is one block above the 256 KiB budget. A block is not cut to
  // fit, so a page that would have to start with it fails as a whole.
  const std::string large = import_document("Large", std::string(270 * 1024, 'x'));
  EXPECT_EQ(agent_failure(dispatch("read_document", nlohmann::json{{"documentId", large}})),
            "CONTENT_TOO_LARGE 单个 Block 超过 256 KiB 读取上限。");
}

TEST_F(LocalAgentReadingOpsTest, ReadingAtANewRevisionForgetsTheBlocksOfTheOldOne) {
  const std::string document_id = import_document("Three", "alpha\n\nbeta\n\ngamma");
  const nlohmann::json first =
      dispatch("read_document", nlohmann::json{{"documentId", document_id}, {"limit", 2}});
  ASSERT_EQ(first["blocks"].size(), 2U);
  const nlohmann::json a = first["blocks"][0];
  // The change goes through the application's command and not through dispatch, as if made outside
  // the session. It has to name the hash of the content it replaces, which the first page
  // supplied.
  shell.ok("update_block", {{"documentId", document_id},
                            {"blockId", a["id"]},
                            {"content", "alpha changed"},
                            {"expectedHash", a["contentHash"]}});
  // One update moves the document on by exactly one revision, so the new number can be derived
  // from the first page without another read, which would itself add to the ledger.
  const std::int64_t revision = first["document"]["revision"].get<std::int64_t>() + 1;
  EXPECT_EQ(
      agent_failure(dispatch("read_document", nlohmann::json{{"documentId", document_id},
                                                             {"afterBlockId", first["nextAfterBlockId"]},
                                                             {"expectedRevision", revision - 1}})),
      "REVISION_CONFLICT 文档已在分页读取期间发生变化。");
  // The anchor from the old page still works once the new revision is named, because the update
  // kept the ids. Alpha and beta lie at or before the anchor, so gamma alone is left.
  const nlohmann::json next =
      dispatch("read_document", nlohmann::json{{"documentId", document_id},
                                               {"afterBlockId", first["nextAfterBlockId"]},
                                               {"expectedRevision", revision}});
  ASSERT_EQ(next["blocks"].size(), 1U);
  const auto* entry = ledger.document(document_id);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->revision, revision);
  // Alpha and beta were recorded at the old revision and must be gone. Had they been kept, the
  // entry would hold three blocks under a revision at which two of them were not read.
  ASSERT_EQ(entry->blocks.size(), 1U);
  EXPECT_EQ(entry->blocks.begin()->first, next["blocks"][0]["id"].get<std::string>());
}

// The broker reads a page's blocks from the store without the rest of the
// document; the same page read from the whole document must be the same
// answer, byte for byte, and leave the same ledger.
TEST_F(LocalAgentReadingOpsTest, PagesReadFromTheStoreMatchPagesOfTheWholeDocument) {
  // 250 blocks make two full pages of 100 and a short one of 50, enough to place anchors in the
  // middle, at the edges and at the end.
  const std::string long_id = import_document("Long", reading_paragraphs(250));
  const std::string large_id =
      import_document("Large", "one\n\ntwo\n\n" + std::string(270 * 1024, 'x') + "\n\nfour\n\nfive");
  const std::string other_id = import_document("Other", "elsewhere");
  const std::string archived_id = import_document("Archived", "gone");
  shell.ok("archive_document", {{"documentId", archived_id}});

  // The page as the whole document gives it, recorded in `session`.
  const auto whole_document_page = [&](const nlohmann::json& arguments,
                                       SessionLedger& session) -> nlohmann::json {
    // The arguments take the same way as in dispatch, dumped to text and parsed by the
    // application's own reader, so both sides decode the same input.
    auto node = core::json::parse(arguments.dump());
    EXPECT_TRUE(node.has_value());
    auto args = core::local_agent::read_read_document_args(*node);
    EXPECT_TRUE(args.has_value());
    // The lock lasts until the lambda returns. Dispatch takes the same lock for its own read, so
    // the two sides of a comparison have to run one after the other.
    auto guard = state::lock(shell.state->repository(), state::kDocumentRepositoryLockName);
    EXPECT_TRUE(guard.has_value());
    auto document = (**guard)->get_document(args->document_id);
    if (!document) {
      // Failures take the shape that dispatch gives them, which lets refusals be compared by the
      // same dump as pages.
      const LocalAgentError error = storage_error(document.error());
      return nlohmann::json{{"code", error.code}, {"message", error.message}};
    }
    auto page = core::local_agent::read_document_page(*document, *args, session);
    if (!page) return nlohmann::json{{"code", page.error().code}, {"message", page.error().message}};
    return *page;
  };
  // Reads that only prepare the cases or check their reach are recorded here. Sent to one of the
  // two compared ledgers, they would add blocks that the other lacks.
  SessionLedger scratch{"test-profile", "agent-writer"};
  const auto page_of = [&](const nlohmann::json& arguments) {
    return whole_document_page(arguments, scratch);
  };
  // Every block id of a document and its revision, read in pages of 100.
  const auto all_of = [&](const std::string& document_id) {
    std::vector<std::string> ids;
    nlohmann::json arguments = {{"documentId", document_id}, {"limit", 100}};
    // Keeps the revision of the last page that succeeded, so the large document still yields one
    // although its second page is refused.
    std::int64_t revision = 0;
    while (true) {
      const nlohmann::json page = page_of(arguments);
      if (page.contains("code")) break;  // a block alone over the budget
      revision = page["document"]["revision"].get<std::int64_t>();
      for (const nlohmann::json& block : page["blocks"]) ids.push_back(block["id"].get<std::string>());
      if (page["nextAfterBlockId"].is_null()) break;
      arguments["afterBlockId"] = page["nextAfterBlockId"];
      // Each later page names the revision of the one before, so a change in the middle of the
      // walk would end it with a refusal instead of mixing blocks of two revisions.
      arguments["expectedRevision"] = revision;
    }
    return std::pair(ids, revision);
  };
  const auto [long_ids, long_revision] = all_of(long_id);
  ASSERT_EQ(long_ids.size(), 250U);
  const std::vector<std::string> large_ids = all_of(large_id).first;
  ASSERT_EQ(large_ids.size(), 2U);  // the third block alone overruns the budget, and ends the reading
  const std::int64_t large_revision = all_of(large_id).second;

  // A change moves the long document to its next revision.
  shell.ok("update_block",
           {{"documentId", long_id},
            {"blockId", long_ids[5]},
            {"content", "changed"},
            {"expectedHash", page_of({{"documentId", long_id}, {"limit", 6}})["blocks"][5]["contentHash"]}});
  // The ids gathered before the update go on serving as anchors; only the revision is read again.
  // The old number is kept for the cases that ask for an outdated revision.
  const std::int64_t revision = all_of(long_id).second;
  ASSERT_EQ(revision, long_revision + 1);

  const auto after = [](const std::string& document, const std::string& anchor, std::int64_t at,
                        std::uint64_t limit) {
    return nlohmann::json{
        {"documentId", document}, {"afterBlockId", anchor}, {"expectedRevision", at}, {"limit", limit}};
  };
  struct Case {
    std::string name;
    nlohmann::json arguments;
  };
  // Anchors are zero-based positions and the anchor itself is not part of the page. After
  // long_ids[148] there are 101 blocks left, one more than fits; after [149] exactly 100; after
  // [199] 50; after [249] none.
  const std::vector<Case> cases = {
      {"first page", {{"documentId", long_id}}},
      {"first page at the revision",
       {{"documentId", long_id}, {"expectedRevision", revision}, {"limit", 100}}},
      {"middle page", after(long_id, long_ids[99], revision, 100)},
      {"middle page of one block", after(long_id, long_ids[120], revision, 0)},
      {"a full page with one block after it", after(long_id, long_ids[148], revision, 100)},
      {"a full page that ends the document", after(long_id, long_ids[149], revision, 100)},
      {"last page", after(long_id, long_ids[199], revision, 100)},
      {"after the last block", after(long_id, long_ids[249], revision, 100)},
      {"an anchor that is no block", after(long_id, "no-such-block", revision, 100)},
      {"an anchor of another document", after(long_id, all_of(other_id).first[0], revision, 100)},
      {"an older revision", after(long_id, long_ids[99], long_revision, 100)},
      {"an older revision without an anchor", {{"documentId", long_id}, {"expectedRevision", long_revision}}},
      {"an anchor without a revision", {{"documentId", long_id}, {"afterBlockId", long_ids[99]}}},
      {"a missing anchor at an older revision", after(long_id, "no-such-block", long_revision, 100)},
      {"a page before a block over the budget", {{"documentId", large_id}}},
      {"a page starting at a block over the budget", after(large_id, large_ids[1], large_revision, 100)},
      {"an archived document", {{"documentId", archived_id}}},
      {"a missing document", {{"documentId", "no-such-document"}}},
  };
  // Like the fixture's ledger, this one starts empty and lives through all the cases, so after
  // each case both have seen the same run of reads, refused ones included.
  SessionLedger whole_ledger{"test-profile", "agent-writer"};
  for (const Case& c : cases) {
    const nlohmann::json expected = whole_document_page(c.arguments, whole_ledger);
    const nlohmann::json paged = dispatch("read_document", c.arguments);
    // Comparing the text is stricter than comparing the values: 1 and 1.0 are equal as json
    // numbers but print differently.
    EXPECT_EQ(paged.dump(), expected.dump()) << c.name;
    // Both documents are looked up after each case, not just the one that was read, so a read that
    // disturbs the other entry is noticed too.
    for (const std::string& document_id : {long_id, large_id}) {
      const auto* whole = whole_ledger.document(document_id);
      const auto* page = ledger.document(document_id);
      // Until a document has been read, neither ledger may have an entry for it. The assertion
      // also makes the dereference of both pointers below valid.
      ASSERT_EQ(page == nullptr, whole == nullptr) << c.name;
      if (page != nullptr) {
        EXPECT_EQ(*page, *whole) << c.name;
      }
    }
  }
  // The cases reach both ends of a page: a full page with more to come, a
  // full page at the end, a short last page and an empty one.
  EXPECT_EQ(page_of(after(long_id, long_ids[148], revision, 100))["truncated"], true);
  // The page holds 100 blocks and is still not truncated, so that flag depends on whether a block
  // follows and not on the page being full.
  EXPECT_EQ(page_of(after(long_id, long_ids[149], revision, 100))["truncated"], false);
  EXPECT_EQ(page_of(after(long_id, long_ids[199], revision, 100))["blocks"].size(), 50U);
  // An anchor at the very last block is a valid request with an empty answer, not a failure.
  EXPECT_EQ(page_of(after(long_id, long_ids[249], revision, 100))["blocks"].size(), 0U);
}

}  // namespace
}  // namespace orvo::desktop::local_agent::testing
