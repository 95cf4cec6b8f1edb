#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/change_log/change_log_store.h"
#include "storage/documents/document_store.h"
#include "storage/notebooks/notebook_store.h"
#include "tests/storage/repository/change_log_fixture.h"
#include "tests/support/result_assertions.h"

namespace orvo::storage::testing {
namespace {

using core::model::DocumentStatus;

class DocumentLifecycleTest : public ChangeLogTest {
 protected:
  // Brings a new document to `status` through the store's own operations.
  core::model::Document document_in(DocumentStatus status) {
    core::model::Document document = add_document("Doc");
    if (status == DocumentStatus::Archived) {
      EXPECT_TRUE(store().documents().archive_document(document.id));
    }
    if (status == DocumentStatus::Deleted) {
      EXPECT_TRUE(store().documents().delete_document(document.id));
    }
    return *store().get_document(document.id);
  }
};

enum class Op { Delete, Archive, Restore };

struct StatusCase {
  Op op;
  DocumentStatus from;
  std::optional<DocumentStatus> to;  // nullopt: refused
  std::string message;               // "{id}" stands for the document id
};

TEST_F(DocumentLifecycleTest, StatusTable) {
  const std::string kNoOp = "document status operation does not change the value";
  const std::vector<StatusCase> cases = {
      {Op::Delete, DocumentStatus::Active, DocumentStatus::Deleted, ""},
      {Op::Delete, DocumentStatus::Archived, DocumentStatus::Deleted, ""},
      {Op::Delete, DocumentStatus::Deleted, std::nullopt, kNoOp},
      {Op::Archive, DocumentStatus::Active, DocumentStatus::Archived, ""},
      {Op::Archive, DocumentStatus::Archived, std::nullopt, kNoOp},
      {Op::Archive, DocumentStatus::Deleted, std::nullopt,
       "invalid local content: document {id} cannot transition from Deleted to Archived"},
      {Op::Restore, DocumentStatus::Active, std::nullopt, kNoOp},
      {Op::Restore, DocumentStatus::Archived, DocumentStatus::Active, ""},
      {Op::Restore, DocumentStatus::Deleted, DocumentStatus::Active, ""},
  };
  for (const StatusCase& c : cases) {
    const core::model::Document before = document_in(c.from);
    const std::string rows = change_count();
    StorageResult<ApplyOutcome> outcome = c.op == Op::Delete ? store().documents().delete_document(before.id)
                                          : c.op == Op::Archive
                                              ? store().documents().archive_document(before.id)
                                              : store().documents().restore_document(before.id);
    const core::model::Document after = *store().get_document(before.id);
    if (c.to) {
      ASSERT_OK(outcome);
      EXPECT_EQ(after.status, *c.to);
      EXPECT_EQ(after.revision, before.revision + 1);
      EXPECT_EQ(outcome->change_set.actor, core::patch::ChangeActor::Human);
      EXPECT_EQ(outcome->change_set.device_id, device_id());
    } else {
      ASSERT_FALSE(outcome.has_value());
      std::string expected = c.message;
      if (auto at = expected.find("{id}"); at != std::string::npos) expected.replace(at, 4, before.id);
      EXPECT_EQ(outcome.error().message(), expected);
      EXPECT_EQ(after, before);
      EXPECT_EQ(change_count(), rows);
    }
  }
}

TEST_F(DocumentLifecycleTest, UndoingDeleteOfArchivedDocumentArchivesItAgain) {
  const core::model::Document document = document_in(DocumentStatus::Archived);
  const ApplyOutcome deleted = VALUE_OR_FAIL(store().documents().delete_document(document.id));
  ASSERT_OK(store().change_log().undo_change(document.id, deleted.change_set.id));
  EXPECT_EQ(store().get_document(document.id)->status, DocumentStatus::Archived);
}

TEST_F(DocumentLifecycleTest, MissingDocumentIsNotFound) {
  for (auto outcome :
       {store().documents().delete_document("nope"), store().documents().set_document_favorite("nope", true),
        store().documents().rename_document("nope", "Title")}) {
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message(), "document nope was not found");
  }
}

TEST_F(DocumentLifecycleTest, FavoriteAndRename) {
  const core::model::Document document = add_document("Doc");
  ASSERT_OK(store().documents().set_document_favorite(document.id, true));
  EXPECT_TRUE(store().get_document(document.id)->is_favorite);
  auto again = store().documents().set_document_favorite(document.id, true);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "document favorite operation does not change the value");

  ASSERT_OK(store().documents().rename_document(document.id, "  Word \n"));
  EXPECT_EQ(store().get_document(document.id)->title, "Word");
  const std::int64_t revision = store().get_document(document.id)->revision;
  ASSERT_OK(store().documents().rename_document(document.id, "Word"));  // same title: recorded anyway
  EXPECT_EQ(store().get_document(document.id)->revision, revision + 1);

  auto blank = store().documents().rename_document("does-not-exist", " \t ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(), "invalid local content: document title cannot be empty");
}

// A title typed from the title the window showed is stored only while that is still the title: a
// title given elsewhere meanwhile (another device, an agent) is refused, not overwritten, and the
// refusal changes nothing.
TEST_F(DocumentLifecycleTest, RenameFromTheTitleItBeganFrom) {
  struct Case {
    std::string name;
    std::optional<std::string> began_from;
    bool stored;
  };
  const std::vector<Case> cases{
      {"began from the stored title", "Given elsewhere", true},
      {"began from the title before it", "Doc", false},
      {"began from the stored title with blanks", " Given elsewhere", false},
      {"no title it began from: the stored one", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const core::model::Document document = add_document("Doc");
    ASSERT_OK(store().documents().rename_document(document.id, "Given elsewhere"));
    const std::int64_t revision = store().get_document(document.id)->revision;
    auto renamed = store().documents().rename_document(document.id, " Typed here ", c.began_from);
    const core::model::Document now = *store().get_document(document.id);
    if (c.stored) {
      ASSERT_TRUE(renamed.has_value()) << renamed.error().message();
      EXPECT_EQ(now.title, "Typed here");
      EXPECT_EQ(now.revision, revision + 1);
      continue;
    }
    ASSERT_FALSE(renamed.has_value());
    ASSERT_EQ(renamed.error().code(), StorageErrc::Domain);
    EXPECT_EQ(std::get<core::DomainError>(renamed.error().payload()).code(),
              core::DomainErrc::StaleDocumentTitle);
    EXPECT_EQ(now.title, "Given elsewhere");
    EXPECT_EQ(now.revision, revision);
  }
}

// The titles a person gives (create, rename, import) are bounded in
// characters after trimming and may not hold a NUL; a refusal changes nothing.
TEST_F(DocumentLifecycleTest, GivenTitlesAreBounded) {
  std::string cjk_at_bound;
  for (int i = 0; i < 1000; ++i) cjk_at_bound += "\xE6\x96\x87";  // U+6587, three bytes
  struct Case {
    std::string name;
    std::string title;
    std::optional<core::DomainErrc> refused;
  };
  const std::vector<Case> cases{
      {"ascii at the bound", std::string(1000, 'a'), std::nullopt},
      {"ascii past the bound", std::string(1001, 'a'), core::DomainErrc::DocumentTitleTooLong},
      {"blanks around do not count", "  " + std::string(1000, 'a') + " \n", std::nullopt},
      {"three-byte characters at the bound", cjk_at_bound, std::nullopt},
      {"three-byte characters past the bound", cjk_at_bound + "\xE6\x96\x87",
       core::DomainErrc::DocumentTitleTooLong},
      {"a hundred thousand characters", std::string(100'000, 'x'), core::DomainErrc::DocumentTitleTooLong},
      {"a NUL", std::string("a\0b", 3), core::DomainErrc::InvalidDocumentTitle},
  };
  const core::model::Document document = add_document("Doc");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t revision = store().get_document(document.id)->revision;
    const std::size_t documents = store().documents().list_documents(workspace_id())->size();
    core::model::Blocks blocks;
    blocks.push_back(*core::model::Block::create(
        *core::model::BlockContent::from_inline_markdown(core::model::BlockKind::Paragraph, "text")));
    std::vector<StorageResult<void>> outcomes;
    auto keep = [&outcomes](const auto& result) {
      outcomes.push_back(result ? StorageResult<void>() : std::unexpected(result.error()));
    };
    keep(store().notebooks().create_document_in_notebook(workspace_id(), c.title, std::nullopt));
    keep(store().documents().rename_document(document.id, c.title));
    keep(store().notebooks().import_blocks_in_notebook(workspace_id(), c.title, std::move(blocks),
                                                       std::nullopt));
    for (const StorageResult<void>& outcome : outcomes) {
      if (!c.refused) {
        EXPECT_TRUE(outcome.has_value());
        continue;
      }
      ASSERT_FALSE(outcome.has_value());
      ASSERT_EQ(outcome.error().code(), StorageErrc::Domain);
      EXPECT_EQ(std::get<core::DomainError>(outcome.error().payload()).code(), *c.refused);
    }
    if (c.refused) {
      EXPECT_EQ(store().get_document(document.id)->revision, revision);
      EXPECT_EQ(store().documents().list_documents(workspace_id())->size(), documents);
    }
  }
}

TEST_F(DocumentLifecycleTest, InactiveDocumentOnlyChangesStatus) {
  const core::model::Document document = document_in(DocumentStatus::Archived);
  const std::string expected =
      "invalid local content: inactive document " + document.id + " can only change lifecycle status";
  auto favorite = store().documents().set_document_favorite(document.id, true);
  auto renamed = store().documents().rename_document(document.id, "Other");
  ASSERT_FALSE(favorite.has_value());
  ASSERT_FALSE(renamed.has_value());
  EXPECT_EQ(favorite.error().message(), expected);
  EXPECT_EQ(renamed.error().message(), expected);
}

struct BatchCase {
  std::string name;
  std::vector<int> ids;  // indexes into the documents; -1 is a missing id
  int op;                // 0 delete, 1 archive, 2 restore
  std::string message;   // "{0}" ... stand for document ids
};

TEST_F(DocumentLifecycleTest, BatchesAreRefusedWhole) {
  const core::model::Document a = add_document("A");
  const core::model::Document b = add_document("B");
  const core::model::Document archived = document_in(DocumentStatus::Archived);
  const std::vector<std::string> names = {a.id, b.id, archived.id};
  const std::vector<BatchCase> cases = {
      {"empty", {}, 0, "invalid local content: document lifecycle batch must not be empty"},
      {"duplicate",
       {0, 1, 0},
       0,
       "invalid local content: document lifecycle batch contains duplicate id {0}"},
      {"missing first", {-1, 1}, 0, "document missing was not found"},
      {"not allowed",
       {0, 2},
       1,
       "invalid local content: document {2} has an invalid lifecycle state for this batch"},
  };
  const std::string rows = change_count();
  for (const BatchCase& c : cases) {
    std::vector<std::string> ids;
    for (int i : c.ids) ids.push_back(i < 0 ? "missing" : names[static_cast<std::size_t>(i)]);
    auto outcome = c.op == 0   ? store().documents().delete_documents(ids)
                   : c.op == 1 ? store().documents().archive_documents(ids)
                               : store().documents().restore_documents(ids);
    ASSERT_FALSE(outcome.has_value()) << c.name;
    std::string expected = c.message;
    for (std::size_t i = 0; i < names.size(); ++i)
      if (auto at = expected.find("{" + std::to_string(i) + "}"); at != std::string::npos)
        expected.replace(at, 3, names[i]);
    EXPECT_EQ(outcome.error().message(), expected) << c.name;
  }
  EXPECT_EQ(change_count(), rows);
  EXPECT_EQ(*store().get_document(a.id), a);
  EXPECT_EQ(*store().get_document(b.id), b);
}

TEST_F(DocumentLifecycleTest, SuccessfulBatchWritesOneUndoableRowPerDocument) {
  const core::model::Document a = add_document("A");
  const core::model::Document b = add_document("B");
  const std::string rows = change_count();
  const auto outcomes = VALUE_OR_FAIL(
      store().documents().delete_documents({a.id, b.id, document_in(DocumentStatus::Archived).id}));
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(std::stoi(change_count()), std::stoi(rows) + 1 + 3);
  for (const ApplyOutcome& outcome : outcomes) {
    EXPECT_EQ(outcome.document.status, DocumentStatus::Deleted);
    ASSERT_OK(store().change_log().undo_change(outcome.document.id, outcome.change_set.id));
  }
  EXPECT_EQ(store().get_document(a.id)->status, DocumentStatus::Active);
}

TEST_F(DocumentLifecycleTest, InboxCanBeArchivedDeletedAndRestored) {
  const std::string inbox = store().bootstrap_state().inbox_document_id;
  ASSERT_OK(store().documents().archive_document(inbox));
  ASSERT_OK(store().documents().delete_document(inbox));
  ASSERT_OK(store().documents().restore_document(inbox));
  EXPECT_EQ(store().get_document(inbox)->status, DocumentStatus::Active);
}

}  // namespace
}  // namespace orvo::storage::testing
