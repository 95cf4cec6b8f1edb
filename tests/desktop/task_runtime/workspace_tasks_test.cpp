/*
 * Checks the replay of a workspace task's local searches against the documents it wants to read,
 * and the normalising of its queries, titles and source ids. SetUp stores three documents, two of
 * which hold a word that the other two lack, so the hits of each query are known. The refusal
 * table fixes which error is reported, and the test after it fixes what a replay that holds
 * returns.
 */
#include "desktop/task_runtime/workspace_tasks.h"

#include <gtest/gtest.h>

#include "storage/documents/document_store.h"
#include "tests/desktop/task_runtime/task_runtime_fixture.h"
#include "tests/support/result_assertions.h"

namespace orvo::desktop::task_runtime {
namespace {

using core::model::Block;
using core::model::BlockContent;
using core::model::BlockKind;
using core::model::Document;

class WorkspaceDiscoveryTest : public testing::TaskRuntimeFixture {
 public:
  void SetUp() override {
    // Has to run first: it opens the state whose store seed() writes to.
    TaskRuntimeFixture::SetUp();
    apple = seed("Apple notes", "zephyrine orchards");
    banana = seed("Banana notes", "quillonite harbours");
    cherry = seed("Cherry notes", "plain words only");
  }

  Document seed(const std::string& title, const std::string& text) {
    BlockContent content = MUST(BlockContent::from_inline_markdown(BlockKind::Paragraph, text));
    Block block = MUST(Block::create(std::move(content)));
    return with_store([&](storage::ProfileStore& store) {
      Document document = Document::create(store.bootstrap_state().workspace_id, title, {std::move(block)});
      MUST(store.documents().write_document(document));
      // The document is read back from the store, so the tests hold it as stored and not as it was
      // built in memory.
      return MUST(store.get_document(document.id));
    });
  }

  // `read_set` is the final list of documents the task would read; the replay checks it against
  // what the searches, pins and approvals allow.
  CommandResult<WorkspaceDiscoveryReplay> replay(WorkspaceTaskDiscoveryInput discovery,
                                                 std::vector<std::string> read_set) {
    return with_store([&](storage::ProfileStore& store) {
      return replay_workspace_task_discovery(store, store.bootstrap_state().workspace_id,
                                             std::move(discovery), read_set);
    });
  }

  Document apple;
  Document banana;
  Document cherry;
};

TEST_F(WorkspaceDiscoveryTest, ReplayRefusals) {
  struct Row {
    std::string name;
    WorkspaceTaskDiscoveryInput discovery;
    std::vector<std::string> read_set;
    std::string code;
    std::string message;
  };
  // Each discovery holds the first query, the additional queries, the pinned ids and the approved
  // expansions. The first query counts as a round, so four additional ones make five and exceed
  // the limit of 4. When the fourth is also blank, the malformed query is reported, so form is
  // checked before number. An approval is needed for a document that only an additional search
  // found, and is refused for one the first search already found. No hits at all shares the code
  // for too many, because the total must lie between 1 and 64.
  const std::vector<Row> rows = {
      {"four additional queries",
       {"zephyrine", {"one", "two", "three", "four"}, {}, {}},
       {apple.id},
       "WORKSPACE_DISCOVERY_TOO_LARGE",
       "每个工作区任务最多执行 4 轮本地搜索"},
      {"a malformed fourth query reported as malformed",
       {"zephyrine", {"one", "two", "three", " "}, {}, {}},
       {apple.id},
       "INVALID_WORKSPACE_DISCOVERY",
       "本地搜索词不能为空，且不能超过 512 UTF-8 字节"},
      {"a repeated query once trimmed",
       {"zephyrine", {" zephyrine "}, {}, {}},
       {apple.id},
       "INVALID_WORKSPACE_DISCOVERY",
       "本地搜索词不能重复"},
      {"a pinned id outside the read set",
       {"zephyrine", {}, {cherry.id}, {}},
       {apple.id},
       "INVALID_WORKSPACE_DISCOVERY",
       "固定来源和一次性扩展必须属于最终读取集合"},
      {"a blank pinned id",
       {"zephyrine", {}, {" "}, {}},
       {apple.id},
       "INVALID_WORKSPACE_DISCOVERY",
       "固定来源包含无效文档 ID"},
      {"an additional hit read without approval",
       {"zephyrine", {"quillonite"}, {}, {}},
       {apple.id, banana.id},
       "WORKSPACE_SCOPE_EXPANSION_REQUIRED",
       "追加搜索发现的来源必须逐篇选择“仅本次允许”"},
      {"an initial hit listed as an expansion",
       {"zephyrine", {}, {}, {apple.id}},
       {apple.id},
       "WORKSPACE_SCOPE_EXPANSION_REQUIRED",
       "追加搜索发现的来源必须逐篇选择“仅本次允许”"},
      {"nothing found",
       {"nowhere-to-be-found", {}, {}, {}},
       {apple.id},
       "WORKSPACE_DISCOVERY_TOO_LARGE",
       "本地候选总数必须在 1 至 64 篇之间"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto result = replay(row.discovery, row.read_set);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), row.code);
    EXPECT_EQ(result.error().message(), row.message);
  }
}

TEST_F(WorkspaceDiscoveryTest, ReplaysThatHold) {
  // Apple comes from the first query and needs no approval; banana comes from the additional one
  // and does. Banana is approved twice but returned once, and the candidates keep the order in
  // which the searches found them.
  const WorkspaceDiscoveryReplay approved =
      MUST(replay({" zephyrine ", {"quillonite"}, {}, {banana.id, banana.id}}, {apple.id, banana.id}));
  EXPECT_EQ(approved.query, "zephyrine");
  EXPECT_EQ(approved.initial_candidate_ids, std::vector<std::string>{apple.id});
  EXPECT_EQ(approved.candidate_ids, (std::vector<std::string>{apple.id, banana.id}));
  EXPECT_EQ(approved.approved_expansion_ids, std::vector<std::string>{banana.id});

  // Three additional queries are the most allowed. No query matches cherry, so it becomes a
  // candidate only by being pinned, after the search hits. Apple is a candidate without being in
  // the read set, so a hit need not be read.
  const WorkspaceDiscoveryReplay pinned =
      MUST(replay({"zephyrine", {"one", "two", "three"}, {cherry.id, cherry.id}, {}}, {cherry.id}));
  EXPECT_EQ(pinned.pinned_ids, std::vector<std::string>{cherry.id});
  EXPECT_EQ(pinned.candidate_ids.back(), cherry.id);
  EXPECT_EQ(pinned.candidate_ids.front(), apple.id);
}

TEST(WorkspaceTaskInputs, QueriesTitlesAndIds) {
  // 514 characters go in and 512 remain, so the spaces are trimmed before the length is measured.
  EXPECT_EQ(normalize_workspace_discovery_query(" " + std::string(512, 'q') + " ").value(),
            std::string(512, 'q'));
  EXPECT_EQ(normalize_workspace_discovery_query(std::string(513, 'q')).error().code(),
            "INVALID_WORKSPACE_DISCOVERY");
  EXPECT_EQ(normalize_workspace_discovery_query("   ").error().message(),
            "本地搜索词不能为空，且不能超过 512 UTF-8 字节");

  EXPECT_EQ(normalize_workspace_input("  ", "输出标题", 200).error().message(), "输出标题不能为空");
  // Both the label and the limit are arguments and reappear in the message; 201 characters is one
  // more than the 200 allowed here.
  EXPECT_EQ(normalize_workspace_input(std::string(201, 't'), "输出标题", 200).error().message(),
            "输出标题包含无效字符或超过 200 字符");
  EXPECT_EQ(normalize_workspace_input(" Report ", "输出标题", 200).value(), "Report");

  std::vector<std::string> seventeen;
  // 17 different ids, one above the limit of 16, so removing duplicates cannot bring the list
  // under it.
  for (int i = 0; i < 17; ++i) seventeen.push_back("doc-" + std::to_string(i));
  EXPECT_EQ(deduplicate_workspace_source_ids(seventeen).error().message(), "工作区任务最多读取 16 篇文档");
  EXPECT_EQ(deduplicate_workspace_source_ids(std::vector<std::string>{}).error().message(),
            "请至少选择一篇来源文档");
  EXPECT_EQ(deduplicate_workspace_source_ids(std::vector<std::string>{"a", " "}).error().message(),
            "来源文档 ID 无效");
  // Ids are compared exactly as given: the second "a" is dropped, but " a" stays as a separate id,
  // untrimmed. Only an id that is blank throughout is refused. The first occurrence keeps its
  // place.
  EXPECT_EQ(deduplicate_workspace_source_ids(std::vector<std::string>{"a", "a", " a"}).value(),
            (std::vector<std::string>{"a", " a"}));
}

}  // namespace
}  // namespace orvo::desktop::task_runtime
