#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "tests/desktop/local_agent/local_agent_fixture.h"

namespace orvo::desktop::local_agent::testing {
namespace {

class LocalAgentReadingOpsTest : public LocalAgentBrokerFixture {};

std::string reading_paragraphs(int count, const std::string& word = "paragraph") {
  std::string markdown;
  for (int i = 1; i <= count; ++i) markdown += word + " " + std::to_string(i) + "\n\n";
  return markdown;
}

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
    EXPECT_EQ(agent_failure(dispatch(c.operation, std::string_view(c.arguments))), c.failure)
        << c.operation << " " << c.arguments;
  }
  EXPECT_EQ(dispatch("search_documents", std::string_view(R"({"query":"   "})")), nlohmann::json::array());
  // The positional form holding only the id reads as that id.
  EXPECT_EQ(
      dispatch("read_document", nlohmann::json::array({document_id}))["document"]["id"].get<std::string>(),
      document_id);
}

TEST_F(LocalAgentReadingOpsTest, WorkspaceStatusReportsTheIntegrationAndTheGuestProfile) {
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
  const std::size_t present = dispatch("list_documents", std::string_view("{}"))["documents"].size();
  for (std::size_t i = present; i < 12; ++i) import_document("Doc " + std::to_string(i), "text");
  std::vector<std::size_t> sizes;
  std::vector<std::string> cursors;
  nlohmann::json arguments = {{"limit", 5}};
  for (int page = 0; page < 4; ++page) {
    const nlohmann::json answer = dispatch("list_documents", arguments);
    sizes.push_back(answer["documents"].size());
    if (!answer.contains("nextCursor")) break;
    cursors.push_back(answer["nextCursor"].get<std::string>());
    arguments["cursor"] = cursors.back();
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{5, 5, 2}));
  EXPECT_EQ(cursors, (std::vector<std::string>{"5", "10"}));
  const nlohmann::json plus = dispatch("list_documents", std::string_view(R"({"cursor":"+10","limit":5})"));
  EXPECT_EQ(plus["documents"].size(), 2U);
}

TEST_F(LocalAgentReadingOpsTest, PagesAreBoundedAndRecordedInTheSessionLedger) {
  const std::string document_id = import_document("Long", reading_paragraphs(120));
  struct Case {
    std::uint64_t limit;
    std::size_t blocks;
  };
  for (const Case& c : {Case{0, 1}, Case{500, 100}}) {
    const nlohmann::json page =
        dispatch("read_document", nlohmann::json{{"documentId", document_id}, {"limit", c.limit}});
    ASSERT_EQ(page["blocks"].size(), c.blocks) << c.limit;
    EXPECT_EQ(page["truncated"], true);
    EXPECT_EQ(page["nextAfterBlockId"], page["blocks"].back()["id"]);
  }
  EXPECT_EQ(ledger.document(document_id)->blocks.size(), 100U);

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
  shell.ok("update_block", {{"documentId", document_id},
                            {"blockId", a["id"]},
                            {"content", "alpha changed"},
                            {"expectedHash", a["contentHash"]}});
  const std::int64_t revision = first["document"]["revision"].get<std::int64_t>() + 1;
  EXPECT_EQ(
      agent_failure(dispatch("read_document", nlohmann::json{{"documentId", document_id},
                                                             {"afterBlockId", first["nextAfterBlockId"]},
                                                             {"expectedRevision", revision - 1}})),
      "REVISION_CONFLICT 文档已在分页读取期间发生变化。");
  const nlohmann::json next =
      dispatch("read_document", nlohmann::json{{"documentId", document_id},
                                               {"afterBlockId", first["nextAfterBlockId"]},
                                               {"expectedRevision", revision}});
  ASSERT_EQ(next["blocks"].size(), 1U);
  const auto* entry = ledger.document(document_id);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->revision, revision);
  ASSERT_EQ(entry->blocks.size(), 1U);
  EXPECT_EQ(entry->blocks.begin()->first, next["blocks"][0]["id"].get<std::string>());
}

}  // namespace
}  // namespace orvo::desktop::local_agent::testing
