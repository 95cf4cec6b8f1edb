/*
 * Sends create_draft calls through the fixture's dispatch and checks the answers against what the
 * database then holds. A request id stands for one set of arguments: sent again with the same ones
 * it replays the first draft, with others it conflicts, so a test that wants a new draft needs an
 * unused id. Context blocks are judged against the fixture's session ledger, which a test can
 * replace to begin a session that has read nothing.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "tests/desktop/local_agent/local_agent_fixture.h"

namespace orvo::desktop::local_agent::testing {
namespace {

class LocalAgentDraftOpsTest : public LocalAgentBrokerFixture {
 protected:
  nlohmann::json draft(std::string request_id, std::string title, std::string markdown,
                       nlohmann::json context = nlohmann::json::array()) {
    return dispatch("create_draft", nlohmann::json{{"requestId", std::move(request_id)},
                                                   {"title", std::move(title)},
                                                   {"markdown", std::move(markdown)},
                                                   {"contextBlockIds", std::move(context)}});
  }
};

// Each round adds one paragraph closed by a blank line, so count is also the number of blocks: 2
// gives "p0\n\np1\n\n".
std::string draft_paragraphs(int count) {
  std::string markdown;
  for (int i = 0; i < count; ++i) markdown += "p" + std::to_string(i) + "\n\n";
  return markdown;
}

TEST_F(LocalAgentDraftOpsTest, SizesAreBoundedAtTheirEdges) {
  struct Case {
    std::string name;
    std::string title;
    std::string markdown;
    std::string failure;  // empty: the draft is created
  };
  const std::string too_large = "CONTENT_TOO_LARGE 草稿标题或正文无效，或正文超过 1 MiB。";
  // The 1 MiB limit covers title and body together: the one byte of "T" plus 1,048,575 makes
  // exactly 1,048,576 and passes, and one byte more is refused. The title has its own limit of
  // 4096 bytes but shares the error text. The NUL title is built with its length, 3, because a
  // plain literal would end at the NUL.
  const Case cases[] = {
      {"title of 4096 bytes", std::string(4096, 't'), "x", ""},
      {"title of 4097 bytes", std::string(4097, 't'), "x", too_large},
      {"blank title", " \t ", "x", too_large},
      {"title with a NUL", std::string("a\0b", 3), "x", "INVALID_REQUEST 工具参数无效。"},
      {"title and body of 1 MiB", "T", std::string(1'048'575, 'b'), ""},
      {"one byte more", "T", std::string(1'048'576, 'b'), too_large},
      {"512 blocks", "T", draft_paragraphs(512), ""},
      {"513 blocks", "T", draft_paragraphs(513), "CONTENT_TOO_LARGE 草稿超过 512 个 Block。"},
  };
  int request = 0;
  for (const Case& c : cases) {
    // A fresh id for each case, size-1, size-2 and so on, keeps one from being answered as a
    // replay of, or a conflict with, an earlier one.
    const nlohmann::json answer = draft("size-" + std::to_string(++request), c.title, c.markdown);
    if (c.failure.empty()) {
      // The default is true so that an answer without the member fails here instead of passing for
      // a new draft.
      EXPECT_EQ(answer.value("replayed", true), false) << c.name << ": " << agent_failure(answer);
    } else {
      EXPECT_EQ(agent_failure(answer), c.failure) << c.name;
    }
  }
}

TEST_F(LocalAgentDraftOpsTest, DraftIsANewRootDocumentAndReplaysInItsCurrentState) {
  const nlohmann::json first = draft("r1", "  Draft title  ", "");
  ASSERT_EQ(first["replayed"], false) << agent_failure(first);
  const nlohmann::json summary = first["document"];
  EXPECT_EQ(summary["title"].get<std::string>(), "Draft title");
  EXPECT_EQ(summary["revision"], 0);
  EXPECT_EQ(summary["status"].get<std::string>(), "active");
  const std::string id = summary["id"].get<std::string>();
  // Each coalesce yields a dash for NULL, so "--" means the draft has neither a parent document
  // nor a notebook.
  const std::string root =
      "SELECT coalesce(parent_document_id, '-') || coalesce(notebook_id, '-') FROM documents WHERE id = '" +
      id + "'";
  EXPECT_EQ(sql(root), "--");
  const nlohmann::json blocks = read_all(id)["blocks"];
  ASSERT_EQ(blocks.size(), 1U);
  EXPECT_EQ(blocks[0]["kind"].get<std::string>(), "paragraph");
  // An empty paragraph: the serializer writes nothing but its line ends.
  EXPECT_EQ(blocks[0]["markdown"].get<std::string>().find_first_not_of('\n'), std::string::npos);

  // The rename tells a replay that looks the document up again from one that repeats the first
  // answer.
  shell.ok("rename_document", {{"documentId", id}, {"title", "Renamed"}});
  const nlohmann::json again = draft("r1", "  Draft title  ", "");
  EXPECT_EQ(again["replayed"], true);
  EXPECT_EQ(again["document"]["id"].get<std::string>(), id);
  EXPECT_EQ(again["document"]["title"].get<std::string>(), "Renamed");
  EXPECT_EQ(sql("SELECT count(*) FROM local_agent_invocations WHERE tool_name = 'create_draft'"), "1");
  EXPECT_EQ(agent_failure(draft("r1", "Other", "")), "IDEMPOTENCY_CONFLICT requestId 已被用于另一组参数。");
  EXPECT_EQ(agent_failure(dispatch("create_draft", std::string_view("{}"), &reader)),
            "PERMISSION_DENIED 该 integration 只有读取权限。");
}

// The request with contextBlockIds left out replays the one that sent an empty list, so both forms
// must lead to the same hash.
TEST_F(LocalAgentDraftOpsTest, TheHashIsTakenFromTheRecordAsRead) {
  ASSERT_EQ(draft("r1", "T", "x").value("replayed", true), false);
  // The digest is computed outside the program, over compact JSON with the members in this fixed
  // order. printf '%s' adds no line end, which would change the digest, and sha256sum prints 64
  // hex digits before the file name, hence the substr below.
  const orvo::testing::CommandOutput hashed = orvo::testing::run_command(
      "printf '%s' '{\"requestId\":\"r1\",\"title\":\"T\",\"markdown\":\"x\",\"contextBlockIds\":[]}' | "
      "sha256sum");
  EXPECT_EQ(sql("SELECT request_hash FROM local_agent_invocations WHERE request_id = 'r1'"),
            hashed.out.substr(0, 64));
  // Member order and unknown members do not change it; another body does.
  EXPECT_EQ(
      dispatch("create_draft", std::string_view(R"({"extra":1,"markdown":"x","title":"T","requestId":"r1"})"))
          .value("replayed", false),
      true);
  EXPECT_EQ(agent_failure(draft("r1", "T", "y")), "IDEMPOTENCY_CONFLICT requestId 已被用于另一组参数。");
}

TEST_F(LocalAgentDraftOpsTest, ContextMustBeReadOnceInThisSessionAndUnchanged) {
  const std::string document_id = import_document("Source", "alpha\n\nbeta");
  const std::string unread_block = read_all(import_document("Unread", "gamma"))["blocks"][0]["id"];
  // The block of "Unread" was read before this point. A new ledger forgets that, and only "Source"
  // is read into it, so c2 is refused although the block exists.
  ledger = SessionLedger("test-profile", "agent-writer");
  const nlohmann::json page = read_all(document_id);
  const nlohmann::json a = page["blocks"][0];
  const nlohmann::json b = page["blocks"][1];
  EXPECT_EQ(agent_failure(draft("c1", "T", "x", nlohmann::json::array({a["id"], a["id"]}))),
            "INVALID_REQUEST contextBlockIds 不得重复。");
  EXPECT_EQ(agent_failure(draft("c2", "T", "x", nlohmann::json::array({unread_block}))),
            "SCOPE_READ_REQUIRED 草稿上下文必须先在同一 MCP 会话中读取。");
  // Both blocks pass while unchanged, so the refusal of c4 can only come from the edit in between.
  EXPECT_EQ(draft("c3", "T", "x", nlohmann::json::array({a["id"], b["id"]})).value("replayed", true), false);
  shell.ok("update_block", {{"documentId", document_id},
                            {"blockId", b["id"]},
                            {"content", "beta edited"},
                            {"expectedHash", b["contentHash"]}});
  // The other block changed, so the document's revision moved.
  EXPECT_EQ(agent_failure(draft("c4", "T", "x", nlohmann::json::array({a["id"]}))),
            "BLOCK_HASH_MISMATCH 草稿上下文已发生变化。");
}

}  // namespace
}  // namespace orvo::desktop::local_agent::testing
