#include "storage/repository/document_rows.h"
#include "storage/store_handle/store_handle_internal.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/hash/sha256.h"
#include "storage/documents/document_store.h"
#include "storage/profile_store/profile_store.h"
#include "storage/repository/blocks_hash.h"
#include "storage/repository/row_readers.h"
#include "tests/storage/first_value.h"
#include "tests/support/result_assertions.h"

namespace orvo::storage {
namespace {

using core::model::Block;
using core::model::BlockContent;
using core::model::BlockKind;
using core::model::Document;

Block make_row_block(std::string id, std::string content) {
  return MUST(
      Block::with_id(std::move(id), BlockContent{BlockKind::Paragraph, std::move(content), {}, {}, {}, {}}));
}

std::string text_of(Database& db, std::string_view sql) { return testing::first_value(db, sql); }

class DocumentRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = ProfileStore::in_memory();
    ASSERT_OK(opened);
    m_store.emplace(*std::move(opened));
  }

  Database& db() { return store_database(*m_store); }
  const std::string& workspace() { return m_store->bootstrap_state().workspace_id; }

  Document make_document(std::string id, core::model::Blocks blocks) {
    Document document = Document::create(workspace(), "Title", std::move(blocks));
    document.id = std::move(id);
    return document;
  }

  StorageResult<void> create(const Document& document) {
    return store_write_transaction(*m_store, [&](Database& conn) -> StorageResult<void> {
      TRY(insert_document(conn, document, DocumentRole::Ordinary));
      return persist_blocks(conn, document, document.updated_at);
    });
  }

  StorageResult<void> persist(const Document& document) {
    return store_write_transaction(
        *m_store, [&](Database& conn) { return persist_document(conn, document, document.updated_at); });
  }

  std::optional<ProfileStore> m_store;
};

TEST_F(DocumentRowsTest, ReorderingKeepsCreatedAtAndRenumbersPositions) {
  Document document = make_document("d", {make_row_block("A", "a"), make_row_block("B", "b")});
  ASSERT_OK(create(document));
  ASSERT_OK(
      db().execute("UPDATE blocks SET created_at = 'first', updated_at = 'first' WHERE document_id = 'd'"));
  document.blocks = {document.blocks[1], document.blocks[0]};
  ASSERT_OK(persist(document));
  EXPECT_EQ(text_of(db(),
                    "SELECT group_concat(id || position || created_at, ',') FROM "
                    "(SELECT * FROM blocks WHERE document_id = 'd' ORDER BY position)"),
            "B0first,A1first");
  EXPECT_EQ(text_of(db(), "SELECT count(*) FROM blocks WHERE updated_at = 'first'"), "0");
  EXPECT_EQ(VALUE_OR_FAIL(m_store->get_document("d")).blocks, document.blocks);
}

TEST_F(DocumentRowsTest, LargeStoredPositionsDisappearAndEmptyListDeletesEveryRow) {
  Document document =
      make_document("d", {make_row_block("A", "a"), make_row_block("B", "b"), make_row_block("C", "c")});
  ASSERT_OK(create(document));
  ASSERT_OK(db().execute("UPDATE blocks SET position = position * 1000 + 500 WHERE document_id = 'd'"));
  document.blocks.erase(document.blocks.begin() + 1);
  ASSERT_OK(persist(document));
  EXPECT_EQ(text_of(db(),
                    "SELECT group_concat(id || position, ',') FROM "
                    "(SELECT * FROM blocks WHERE document_id = 'd' ORDER BY position)"),
            "A0,C1");
  document.blocks.clear();
  ASSERT_OK(persist(document));
  EXPECT_EQ(text_of(db(), "SELECT count(*) FROM blocks WHERE document_id = 'd'"), "0");
  EXPECT_TRUE(VALUE_OR_FAIL(m_store->get_document("d")).blocks.empty());
}

TEST_F(DocumentRowsTest, ABlockOfAnotherDocumentIsRefusedAndLeftAlone) {
  ASSERT_OK(create(make_document("owner", {make_row_block("shared", "mine")})));
  Document thief = make_document("thief", {make_row_block("own", "x")});
  ASSERT_OK(create(thief));
  thief.blocks.push_back(make_row_block("shared", "stolen"));
  auto refused = persist(thief);
  ASSERT_ERROR(refused);
  EXPECT_EQ(refused.error(), StorageError::already_exists("block", "shared"));
  EXPECT_EQ(text_of(db(), "SELECT document_id || content || position FROM blocks WHERE id = 'shared'"),
            "ownermine0");
  EXPECT_EQ(text_of(db(), "SELECT group_concat(id || position) FROM blocks WHERE document_id = 'thief'"),
            "own0");
}

TEST_F(DocumentRowsTest, PositionOverflowIsRefused) {
  ASSERT_OK(create(make_document("d", {make_row_block("A", "a")})));
  ASSERT_OK(db().execute(fmt::format("UPDATE blocks SET position = {} WHERE id = 'A'",
                                     std::numeric_limits<std::int64_t>::max() - 1)));
  auto refused = persist(make_document("d", {make_row_block("A", "a")}));
  EXPECT_EQ(refused.error(), StorageError::invalid_data("Block position overflow"));
}

TEST_F(DocumentRowsTest, PersistingAMissingDocumentIsNotFound) {
  EXPECT_EQ(persist(make_document("ghost", {})).error(), StorageError::not_found("document", "ghost"));
}

TEST_F(DocumentRowsTest, TheRevisionIsTheLoadedDocumentsAndAMissingOneIsNotFound) {
  Document document = make_document("d", {make_row_block("A", "a")});
  document.revision = 7;
  ASSERT_OK(create(document));
  EXPECT_EQ(VALUE_OR_FAIL(load_document_revision(db(), "d")), 7);
  document.revision = 8;
  ASSERT_OK(persist(document));
  EXPECT_EQ(VALUE_OR_FAIL(load_document_revision(db(), "d")),
            VALUE_OR_FAIL(load_existing_document(db(), "d")).revision);
  EXPECT_EQ(load_document_revision(db(), "ghost").error(), StorageError::not_found("document", "ghost"));
}

TEST_F(DocumentRowsTest, UnreadableRowsFailTheLoad) {
  ASSERT_OK(create(make_document("d", {make_row_block("A", "a")})));
  struct Case {
    std::string_view name;
    std::string_view corrupt;
    StorageErrc code;
    std::string message;
  };
  const Case cases[] = {
      {"unknown kind", "UPDATE blocks SET kind_json = '\"nope\"'", StorageErrc::Serialization, ""},
      {"favourite 2", "UPDATE documents SET is_favorite = 2 WHERE id = 'd'", StorageErrc::InvalidData,
       "invalid local content: document d has invalid favorite state 2"},
      {"bad timestamp", "UPDATE documents SET created_at = 'yesterday' WHERE id = 'd'",
       StorageErrc::InvalidData, ""},
      {"status of another kind", "UPDATE documents SET status_json = '\"gone\"' WHERE id = 'd'",
       StorageErrc::Serialization, ""},
  };
  ASSERT_OK(db().execute("PRAGMA ignore_check_constraints = 1"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(db().execute("SAVEPOINT corrupt"));
    ASSERT_OK(db().execute(c.corrupt));
    auto loaded = load_document(db(), "d");
    ASSERT_ERROR(loaded);
    EXPECT_EQ(loaded.error().code(), c.code) << loaded.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(loaded.error().message(), c.message);
    }
    ASSERT_OK(db().execute("ROLLBACK TO corrupt; RELEASE corrupt"));
  }
}

TEST_F(DocumentRowsTest, TimestampsWithOffsetsReadAsUtcAndAbsentColumnsAsNone) {
  ASSERT_OK(create(make_document("d", {})));
  ASSERT_OK(db().execute("UPDATE documents SET created_at = '2025-03-01T16:15:30+08:00' WHERE id = 'd'"));
  const Document loaded = VALUE_OR_FAIL(m_store->get_document("d"));
  EXPECT_EQ(loaded.created_at, core::Timestamp::from_unix(1740816930));
  EXPECT_EQ(loaded.parent_document_id, std::nullopt);
  EXPECT_EQ(loaded.notebook_id, std::nullopt);
}

TEST_F(DocumentRowsTest, ListingPutsFavouritesFirstThenRecentThenId) {
  const auto at = [](std::int64_t day) { return core::Timestamp::from_unix(1735689600 + day * 86400); };
  struct Row {
    const char* id;
    bool favorite;
    std::int64_t day;
  };
  for (const Row& row : {Row{"old-fav", true, 0}, Row{"today-b", false, 300}, Row{"today-a", false, 300},
                         Row{"mid", false, 100}}) {
    Document document = make_document(row.id, {});
    document.is_favorite = row.favorite;
    document.updated_at = at(row.day);
    ASSERT_OK(create(document));
  }
  std::vector<std::string> ids;
  for (const Document& document : VALUE_OR_FAIL(m_store->documents().list_documents(workspace())))
    ids.push_back(document.id);
  // The inbox was updated when the store opened, after every day above.
  const std::string inbox = m_store->bootstrap_state().inbox_document_id;
  EXPECT_EQ(ids, (std::vector<std::string>{"old-fav", inbox, "today-a", "today-b", "mid"}));
}

TEST_F(DocumentRowsTest, BlocksHashCoversTheBlockListJson) {
  Document document = make_document("d", {});
  EXPECT_EQ(VALUE_OR_FAIL(blocks_hash(document)), core::hash::sha256_hex("[]"));
  document.blocks = {make_row_block("A", "a")};
  EXPECT_EQ(VALUE_OR_FAIL(blocks_hash(document)),
            core::hash::sha256_hex(core::model::blocks_json(document.blocks)));
}

TEST_F(DocumentRowsTest, EnsureExistsChecksOnlyWorkspacesAndDevices) {
  ASSERT_OK(ensure_exists(db(), "workspaces", workspace()));
  ASSERT_OK(ensure_exists(db(), "devices", m_store->bootstrap_state().device_id));
  EXPECT_EQ(ensure_exists(db(), "devices", "x").error(), StorageError::not_found("device", "x"));
  EXPECT_EQ(ensure_exists(db(), "documents", "x").error(),
            StorageError::invalid_data("unsupported existence check"));
}

}  // namespace
}  // namespace orvo::storage
