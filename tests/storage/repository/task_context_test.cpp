#include "storage/repository/task_context.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <memory>

#include "core/result.h"
#include "storage/profile_store/profile_store.h"
#include "tests/storage/stored_documents.h"
#include "tests/support/result_assertions.h"

namespace orvo::storage::testing {
namespace {

constexpr std::string_view kContextForeign =
    "invalid local content: workspace context contains missing, inactive, foreign, empty, or malformed "
    "documents";
constexpr std::string_view kContextCount =
    "invalid local content: workspace context must select 1 to 16 documents";
constexpr std::string_view kContextUnique =
    "invalid local content: workspace context document IDs must be non-empty and unique";

template <class Result>
std::string context_outcome(const Result& result) {
  return result ? std::string("ok") : result.error().message();
}

class TaskContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = std::make_unique<ProfileStore>(MUST(ProfileStore::in_memory()));
    std::vector<DocumentSpec> specs;
    for (int i = 0; i < 18; ++i)
      specs.push_back({.id = fmt::format("s{}", i), .title = "S", .paragraphs = {"x"}});
    specs.push_back({.id = "archived",
                     .title = "A",
                     .paragraphs = {"x"},
                     .status = core::model::DocumentStatus::Archived});
    specs.push_back({.id = "empty", .title = "E", .paragraphs = {}});
    specs.push_back({.id = "two", .title = "T", .paragraphs = {"x", "y"}});
    specs.push_back({.id = "big", .title = "B", .paragraphs = std::vector<std::string>(512, "z")});
    specs.push_back({.id = "bigger", .title = "B", .paragraphs = std::vector<std::string>(513, "z")});
    add_documents(*store, specs);
    MUST(db().execute(
        "INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('elsewhere', 'O', 't', 't')"));
    add_documents(*store,
                  {{.id = "foreign", .title = "F", .paragraphs = {"x"}, .workspace_id = "elsewhere"}});
  }

  Database& db() { return store_database(*store); }
  std::string workspace() const { return store->bootstrap_state().workspace_id; }

  std::string stats_outcome(std::vector<std::string> ids) {
    auto stats = workspace_document_context_stats(db(), workspace(), ids);
    if (!stats) return stats.error().message();
    return fmt::format("{} {} {}", stats->documents, stats->blocks, stats->bytes);
  }

  // The byte total summed straight from the tables, as a reference.
  std::int64_t reference_bytes(std::string_view in_list) {
    Statement q = MUST(db().prepare(fmt::format(
        "SELECT (SELECT COALESCE(SUM(COALESCE(length(CAST(id AS BLOB)),0) + "
        "COALESCE(length(CAST(workspace_id "
        "AS BLOB)),0) + COALESCE(length(CAST(parent_document_id AS BLOB)),0) + COALESCE(length(CAST(title AS "
        "BLOB)),0) + COALESCE(length(CAST(status_json AS BLOB)),0) + COALESCE(length(CAST(created_at AS "
        "BLOB)),0) + COALESCE(length(CAST(updated_at AS BLOB)),0)), 0) FROM documents WHERE id IN ({0})) + "
        "(SELECT COALESCE(SUM(COALESCE(length(CAST(id AS BLOB)),0) + COALESCE(length(CAST(document_id AS "
        "BLOB)),0) + COALESCE(length(CAST(kind_json AS BLOB)),0) + COALESCE(length(CAST(content AS BLOB)),0) "
        "+ "
        "COALESCE(length(CAST(properties_json AS BLOB)),0) + COALESCE(length(CAST(content_hash AS BLOB)),0) "
        "+ "
        "COALESCE(length(CAST(original_markdown AS BLOB)),0) + COALESCE(length(CAST(markdown_source AS "
        "BLOB)),0) + COALESCE(length(CAST(body_json AS BLOB)),0)), 0) FROM blocks WHERE document_id IN "
        "({0}))",
        in_list)));
    MUST(q.step());
    return MUST(q.column_int64(0));
  }

  // Pads the first Block of `id` so that the document measures `bytes`.
  void pad_to(std::string_view id, std::int64_t bytes) {
    const auto stats =
        MUST(workspace_document_context_stats(db(), workspace(), std::vector{std::string(id)}));
    MUST(db().execute(
        fmt::format("UPDATE blocks SET content = content || printf('%.*c', {}, 'p') WHERE id = '{}-b0'",
                    bytes - stats.bytes, id)));
  }

  // The schema refuses a blank title; an older or damaged file may hold one.
  void blank_title(std::string_view id) {
    MUST(db().execute(
        fmt::format("PRAGMA ignore_check_constraints = 1; UPDATE documents SET title = ' ' WHERE id "
                    "= '{}'; PRAGMA ignore_check_constraints = 0",
                    id)));
  }

  std::unique_ptr<ProfileStore> store;
};

std::vector<std::string> context_ids(std::string_view prefix, int count) {
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) ids.push_back(fmt::format("{}{}", prefix, i));
  return ids;
}

TEST_F(TaskContextTest, SelectionsAreCountedAndChecked) {
  const std::int64_t one = reference_bytes("'s0'");
  const std::int64_t sixteen = reference_bytes(
      "'s0','s1','s2','s3','s4','s5','s6','s7','s8','s9','s10','s11','s12','s13','s14','s15'");
  struct Case {
    std::vector<std::string> ids;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, std::string(kContextCount)},
      {{"s0"}, fmt::format("1 1 {}", one)},
      {context_ids("s", 16), fmt::format("16 16 {}", sixteen)},
      {context_ids("s", 17), std::string(kContextCount)},
      {{"s0", "s0"}, std::string(kContextUnique)},
      {{"   "}, std::string(kContextUnique)},
      {{"s0", "s0 "}, std::string(kContextForeign)},
      {{"s0", "missing"}, std::string(kContextForeign)},
      {{"archived"}, std::string(kContextForeign)},
      {{"foreign"}, std::string(kContextForeign)},
      {{"empty"}, std::string(kContextForeign)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(stats_outcome(c.ids), c.expected) << fmt::format("{}", fmt::join(c.ids, ","));
  auto stats = workspace_document_context_stats(db(), "nowhere", std::vector<std::string>{"s0"});
  EXPECT_EQ(stats.error().message(), "workspace nowhere was not found");
}

TEST_F(TaskContextTest, BoundsAreInclusiveAndOverLargeSelectionsAreAbsent) {
  const std::vector<std::string> big = {"big"};
  const std::vector<std::string> bigger = {"bigger"};
  pad_to("big", kMaxContextBytes);
  EXPECT_EQ(stats_outcome(big), fmt::format("1 512 {}", kMaxContextBytes));
  EXPECT_EQ(reference_bytes("'big'"), kMaxContextBytes);
  auto loaded = VALUE_OR_FAIL(load_bounded_workspace_documents(db(), workspace(), big));
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->front().blocks.size(), 512U);

  // Within the bounds the payloads are checked: a blank title fails.
  blank_title("big");
  EXPECT_EQ(context_outcome(load_bounded_workspace_documents(db(), workspace(), big)),
            "invalid local content: workspace context contains malformed document or Block payloads");
  MUST(db().execute("UPDATE documents SET title = 'B' WHERE id = 'big'"));

  // One byte over: absent, its payload unchecked (a blank title does not fail).
  pad_to("big", kMaxContextBytes + 1);
  blank_title("big");
  EXPECT_FALSE(VALUE_OR_FAIL(load_bounded_workspace_documents(db(), workspace(), big)).has_value());
  EXPECT_EQ(VALUE_OR_FAIL(workspace_document_context_stats(db(), workspace(), big)).bytes,
            kMaxContextBytes + 1);
  EXPECT_FALSE(VALUE_OR_FAIL(load_bounded_workspace_documents(db(), workspace(), bigger)).has_value());
  EXPECT_FALSE(db().in_transaction());
}

core::task::AgentTask context_task(core::scope::ScopeLevel level, std::vector<std::string> reads,
                                   std::optional<std::string> primary, std::string workspace) {
  core::task::AgentTask task;
  task.id = "t1";
  task.workspace_id = std::move(workspace);
  task.primary_document_id = std::move(primary);
  task.scope.level = level;
  task.scope.read_scope.note_ids = std::move(reads);
  return task;
}

TEST_F(TaskContextTest, PreflightByScopeLevel) {
  using core::scope::ScopeLevel;
  auto sources = [](int n, std::string output) {
    auto ids = context_ids("s", n);
    ids.push_back(std::move(output));
    return ids;
  };
  struct Case {
    ScopeLevel level;
    std::vector<std::string> reads;
    std::optional<std::string> primary;
    std::string expected;
  };
  const std::string too_large_document = "document task context exceeds the bounded local execution limit";
  const std::string too_large_workspace = "workspace task context exceeds the bounded local execution limit";
  const std::vector<Case> cases = {
      {ScopeLevel::Blocks, {"missing"}, std::nullopt, "ok"},
      {ScopeLevel::Collection, {"missing"}, std::nullopt, "ok"},
      {ScopeLevel::Document, {"s0"}, "s0", "ok"},
      {ScopeLevel::Document,
       {"s0", "s0"},
       "s0",
       "invalid local content: document task must read exactly its primary document"},
      {ScopeLevel::Document,
       {"s0"},
       std::nullopt,
       "invalid local content: document task must read exactly its primary document"},
      {ScopeLevel::Document, {"bigger"}, "bigger", too_large_document},
      {ScopeLevel::Workspace, sources(16, "s17"), "s17", "ok"},
      {ScopeLevel::Workspace, sources(16, "s17"), std::nullopt,
       "invalid local content: workspace task is missing its output document"},
      {ScopeLevel::Workspace, sources(1, "s0"), "s0",
       "invalid local content: workspace task must read its output document exactly once"},
      {ScopeLevel::Workspace, {"s17"}, "s17", std::string(kContextCount)},
      {ScopeLevel::Workspace,
       {"s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9", "s10", "s11", "s12", "s13", "s14", "s15",
        "s16", "two"},
       "two",
       std::string(kContextCount)},
      {ScopeLevel::Workspace, sources(2, "two"), "two", too_large_workspace},
      {ScopeLevel::Workspace, {"bigger", "s0"}, "s0", too_large_workspace},
  };
  for (const Case& c : cases) {
    const auto task = context_task(c.level, c.reads, c.primary, workspace());
    EXPECT_EQ(context_outcome(preflight_task_documents(db(), task)), c.expected)
        << fmt::format("{}", fmt::join(c.reads, ","));
  }
  const auto task = context_task(ScopeLevel::Blocks, {"s1", "s0"}, std::nullopt, workspace());
  const auto documents = VALUE_OR_FAIL(load_workspace_task_documents(db(), task));
  ASSERT_EQ(documents.size(), 2U);
  EXPECT_EQ(documents[0].id, "s1");
  EXPECT_EQ(context_outcome(load_workspace_task_documents(
                db(), context_task(ScopeLevel::Blocks, {"gone"}, std::nullopt, workspace()))),
            "document gone was not found");
  EXPECT_FALSE(db().in_transaction());
}

}  // namespace
}  // namespace orvo::storage::testing
