#include <gtest/gtest.h>

#include <cctype>

#include "core/scope/scope_rules.h"
#include "core/scope/task_scope.h"
#include "core/source/source_records.h"
#include "tests/core/scope/scope_fixtures.h"
#include "tests/support/result_assertions.h"

namespace orvo::core::scope {
namespace {

using namespace testing;
using model::Document;
using source::SourceFile;
using source::SourceParseStatus;

const Timestamp kLater = Timestamp::from_unix(kT0.unix_seconds() + 1);

SourceFile ready_source(std::string id) {
  SourceFile f;
  f.id = std::move(id);
  f.workspace_id = "w";
  f.file_name = "a.md";
  f.media_type = "text/markdown";
  f.local_path = "sources/a.source";
  f.content_hash = std::string(64, 'a');
  f.parse_status = SourceParseStatus::Ready;
  f.chunk_count = 2;
  f.chunk_set_hash = std::string(64, 'b');
  f.extraction_strategy = source::SourceExtractionStrategy::DirectContext;
  return f;
}

TaskScope read_scope_of(const Document& d, Timestamp at = kT0) {
  return TaskScope::for_document_read("t", "i", d, held(at)).value();
}

TEST(ScopeChecks, MembershipAndSnapshots) {
  const Document d = document(3);
  const TaskScope scope =
      std::move(read_scope_of(d)).with_source_files(std::vector{ready_source("s1")}, held()).value();
  const UtcClock now = held(kLater);
  EXPECT_EQ(scope_error(scope.require_read_document("d", now)), "ok");
  EXPECT_EQ(scope_error(scope.require_read_document("x", now)), "document x is outside the task read scope");
  EXPECT_EQ(scope_error(scope.require_read_block("b2", now)), "ok");
  EXPECT_EQ(scope_error(scope.require_read_block(" b2", now)), "block  b2 is outside the task read scope");
  EXPECT_EQ(scope_error(scope.require_read_source_file("s1", now)), "ok");
  EXPECT_EQ(scope_error(scope.require_read_source_file("s2", now)),
            "source file s2 is outside the task read scope");
  EXPECT_EQ(scope_error(scope.require_frozen_document(d, now)), "ok");
  EXPECT_EQ(scope_error(scope.require_frozen_block(d.blocks[1], now)), "ok");
  EXPECT_EQ(scope_error(scope.require_frozen_source_file(ready_source("s1"), now)), "ok");

  Document moved = d;
  moved.revision = 8;
  auto stale = scope.require_frozen_document(moved, now);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), DomainError::stale_read_document("d", 7, 8));

  model::Block edited = d.blocks[1];
  edited.content = "changed in place";
  edited.recompute_hash();
  auto stale_block = scope.require_frozen_block(edited, now);
  ASSERT_FALSE(stale_block);
  EXPECT_EQ(stale_block.error(), DomainError::stale_read_block("b2", 1, 1));

  SourceFile reparsed = ready_source("s1");
  reparsed.chunk_set_hash = std::string(64, 'c');
  EXPECT_EQ(scope_error(scope.require_frozen_source_file(reparsed, now)),
            "source file s1 changed after the task scope froze");
}

TEST(ScopeChecks, MissingSnapshotsOfAnUnvalidatedScope) {
  const Document d = document(2);
  TaskScope scope = read_scope_of(d);
  scope.read_scope.frozen_documents.clear();
  scope.read_scope.frozen_blocks.clear();
  scope.read_scope.source_file_ids = {"s1"};
  EXPECT_EQ(scope_error(scope.require_frozen_document(d, held())),
            invalid_text("document d has no frozen snapshot"));
  EXPECT_EQ(scope_error(scope.require_frozen_block(d.blocks[0], held())),
            invalid_text("Block b1 has no frozen snapshot"));
  EXPECT_EQ(scope_error(scope.require_frozen_source_file(ready_source("s1"), held())),
            invalid_text("source file s1 has no frozen snapshot"));
}

TEST(ScopeChecks, SourceWithoutChunkSetHashWhileFrozenWithOne) {
  SourceFile failed = ready_source("s1");
  failed.parse_status = SourceParseStatus::Failed;
  failed.chunk_count = 0;
  failed.chunk_set_hash.reset();
  failed.extraction_strategy.reset();
  failed.parse_error = "unreadable";
  const TaskScope scope =
      std::move(read_scope_of(document(1))).with_source_files(std::vector{failed}, held()).value();
  SourceFile with_hash = failed;
  with_hash.chunk_set_hash = std::string(64, 'b');
  EXPECT_EQ(scope_error(scope.require_frozen_source_file(with_hash, held())),
            "source file s1 changed after the task scope froze");
}

TEST(ScopeChecks, FrozenInTheFutureFailsEveryCheck) {
  const Document d = document(2);
  const TaskScope scope =
      TaskScope::for_document_selection("t", "i", d, {{"b1", 0, 2}}, held(kLater)).value();
  const UtcClock now = held(kT0);
  const std::string not_frozen = "task scope must be frozen before execution";
  EXPECT_EQ(scope_error(scope.require_read_document("d", now)), not_frozen);
  EXPECT_EQ(scope_error(scope.require_read_block("b1", now)), not_frozen);
  EXPECT_EQ(scope_error(scope.require_read_source_file("x", now)), not_frozen);
  EXPECT_EQ(scope_error(scope.require_frozen_document(d, now)), not_frozen);
  EXPECT_EQ(scope_error(scope.require_frozen_block(d.blocks[0], now)), not_frozen);
  EXPECT_EQ(scope_error(scope.require_frozen_source_file(ready_source("x"), now)), not_frozen);
  EXPECT_EQ(scope_error(scope.require_frozen_selection(d, now)), not_frozen);
  // Without a selection the selection check succeeds for any document.
  const TaskScope no_selection = read_scope_of(d, kLater);
  EXPECT_EQ(scope_error(no_selection.require_frozen_selection(document(1, "elsewhere"), now)), "ok");
}

TEST(ScopeChecks, EveryCheckReadsTheClock) {
  const Document d = document(3);
  const TaskScope scope =
      TaskScope::for_document_selection("t", "i", d, {{"b1", 0, 2}, {"b2", 0, 1}}, held()).value();
  SteppingClock clock({kT0});
  ASSERT_OK(scope.require_frozen_selection(d, clock.clock()));
  // The document check (membership, then snapshot) and each selected Block.
  EXPECT_EQ(*clock.reads, 3);
}

struct SelectionRow {
  std::string name;
  std::function<void(Document&, TaskScope&)> change;
  std::string expected;
};

TEST(ScopeChecks, SelectionAgainstTheLiveDocument) {
  // Blocks b1..b4; the selection covers b2 ("té 2", from 1 to 4) and b3.
  Document base = document(4);
  base.blocks[1] = block("b2", "té 2");
  const std::vector<SelectionRow> rows = {
      {"current", [](Document&, TaskScope&) {}, "ok"},
      {"revision moved", [](Document& d, TaskScope&) { d.revision = 8; },
       "document d changed after the task scope froze: expected revision 7, found 8"},
      {"selection revision differs from the frozen document",
       [](Document&, TaskScope& s) { s.selection_snapshot->document_revision = 6; },
       "document d changed after the task scope froze: expected revision 6, found 7"},
      {"no selected Blocks", [](Document&, TaskScope& s) { s.selection_snapshot->blocks.clear(); },
       invalid_text("a frozen text selection must contain at least one Block")},
      {"first selected Block missing", [](Document& d, TaskScope&) { d.blocks.erase(d.blocks.begin() + 1); },
       "block b2 was not found"},
      {"last selected Block missing at the end",
       [](Document& d, TaskScope&) { d.blocks.erase(d.blocks.begin() + 2, d.blocks.end()); },
       invalid_text("selected Blocks are no longer contiguous")},
      {"a Block between the selected ones",
       [](Document& d, TaskScope&) { d.blocks.insert(d.blocks.begin() + 2, block("n", "new")); },
       "block n is outside the task read scope"},
      {"a selected Block edited",
       [](Document& d, TaskScope&) {
         d.blocks[2].content = "x";
         d.blocks[2].recompute_hash();
       },
       "block b3 changed after the task scope froze: expected version 1, found 1"},
      {"end inside a two-byte character",
       [](Document&, TaskScope& s) { s.selection_snapshot->blocks[0].end = 2; },
       invalid_text("the frozen text selection for Block b2 is stale")},
      {"empty range at a boundary",
       [](Document&, TaskScope& s) { s.selection_snapshot->blocks[1].start = 1; }, "ok"},
      {"upper-case source hash",
       [](Document&, TaskScope& s) {
         auto& hash = s.selection_snapshot->blocks[0].source_hash;
         for (char& c : hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       invalid_text("the frozen text selection for Block b2 is stale")},
      {"source length differs",
       [](Document&, TaskScope& s) { s.selection_snapshot->blocks[0].source_length = 6; },
       invalid_text("the frozen text selection for Block b2 is stale")},
      {"Markdown source replaced without a hash change",
       [](Document& d, TaskScope&) { d.blocks[1].markdown_source = "*té 2*"; },
       invalid_text("the frozen text selection for Block b2 is stale")},
  };
  for (const SelectionRow& row : rows) {
    Document d = base;
    TaskScope scope =
        TaskScope::for_document_selection("t", "i", d, {{"b2", 1, 4}, {"b3", 0, 1}}, held()).value();
    row.change(d, scope);
    EXPECT_EQ(scope_error(scope.require_frozen_selection(d, held())), row.expected) << row.name;
  }
}

TEST(ScopeChecks, UpperCaseSourceHashPassesValidationButNotTheLiveCheck) {
  const Document d = document(2);
  TaskScope scope = TaskScope::for_document_selection("t", "i", d, {{"b1", 0, 2}}, held()).value();
  for (char& c : scope.selection_snapshot->blocks[0].source_hash) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(scope_error(scope.validate_task_snapshot(kT0)), "ok");
  EXPECT_EQ(scope_error(scope.require_frozen_selection(d, held())),
            invalid_text("the frozen text selection for Block b1 is stale"));
}

TEST(ScopeChecks, BlockWithoutMarkdownSourceIsMeasuredOnItsContent) {
  Document d = document(1);
  d.blocks[0].markdown_source.reset();  // content "text 1"
  const TaskScope scope = TaskScope::for_document_selection("t", "i", d, {{"b1", 0, 6}}, held()).value();
  EXPECT_EQ(scope.selection_snapshot->blocks[0].source_length, 6u);
  EXPECT_EQ(scope.selection_snapshot->blocks[0].source_hash, markdown_source_hash("text 1"));
  EXPECT_EQ(scope_error(scope.require_frozen_selection(d, held())), "ok");
}

TEST(ScopeChecks, WithSourceFilesReplacesAndRestamps) {
  const TaskScope first = std::move(read_scope_of(document(2)))
                              .with_source_files(std::vector{ready_source("s1")}, held())
                              .value();
  const TaskScope second =
      TaskScope(first)
          .with_source_files(std::vector{ready_source("s2"), ready_source("s3")}, held(kLater))
          .value();
  EXPECT_EQ(second.read_scope.source_file_ids, (std::vector<std::string>{"s2", "s3"}));
  EXPECT_EQ(second.read_scope.frozen_source_files,
            (std::vector{FrozenSourceFile::from_source(ready_source("s2")),
                         FrozenSourceFile::from_source(ready_source("s3"))}));
  EXPECT_GT(second.read_scope.frozen_at, first.read_scope.frozen_at);
  EXPECT_EQ(second.read_scope.frozen_at, kLater);

  const TaskScope none = TaskScope(first).with_source_files({}, held()).value();
  EXPECT_TRUE(none.read_scope.source_file_ids.empty());
  EXPECT_TRUE(none.read_scope.frozen_source_files.empty());

  SourceFile invalid = ready_source("s4");
  invalid.content_hash = "x";
  EXPECT_EQ(scope_error(TaskScope(first).with_source_files(std::vector{invalid}, held())),
            "source file schema is invalid: byte size, chunk count, or content Hash is invalid");
  SourceFile pending = ready_source("s5");
  pending.parse_status = SourceParseStatus::Pending;
  pending.chunk_count = 0;
  pending.chunk_set_hash.reset();
  pending.extraction_strategy.reset();
  EXPECT_EQ(
      scope_error(TaskScope(first).with_source_files(std::vector{pending}, held())),
      invalid_text(
          "frozen source snapshots must be unique, readable, and have valid content and chunk metadata"));
  EXPECT_EQ(scope_error(TaskScope(first).with_source_files(
                std::vector{ready_source("s1"), ready_source("s1")}, held())),
            invalid_text("read source file IDs must be non-empty and unique"));
  // A clock that steps back between the stamp and the validation.
  SteppingClock back({kLater, kT0});
  EXPECT_EQ(scope_error(TaskScope(first).with_source_files(std::vector{ready_source("s1")}, back.clock())),
            "task scope must be frozen before execution");
}

}  // namespace
}  // namespace orvo::core::scope
