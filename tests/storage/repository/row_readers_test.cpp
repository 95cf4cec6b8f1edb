#include "storage/repository/row_readers.h"
#include "storage/store_handle/store_handle_internal.h"

#include <gtest/gtest.h>

#include "storage/profile_store/profile_store.h"
#include "storage/repository/sql_placeholders.h"
#include "tests/support/result_assertions.h"

namespace orvo::storage {
namespace {

TEST(RowReaders, QueryOptionalStringAnswersAbsentForNoRow) {
  auto store = VALUE_OR_FAIL(ProfileStore::in_memory());
  Database& db = store_database(store);
  const char* inbox_sql = "SELECT id FROM documents WHERE workspace_id = ?1 AND is_inbox = 1 LIMIT 1";
  EXPECT_EQ(VALUE_OR_FAIL(query_optional_string(db, inbox_sql, {"no-such-workspace"})), std::nullopt);
  EXPECT_EQ(VALUE_OR_FAIL(query_optional_string(db, inbox_sql, {store.bootstrap_state().workspace_id})),
            store.bootstrap_state().inbox_document_id);

  auto miscounted = query_optional_string(db, inbox_sql);
  ASSERT_ERROR(miscounted);
  EXPECT_EQ(miscounted.error().code(), StorageErrc::Sqlite);
  auto integer = query_optional_string(db, "SELECT 5");
  ASSERT_ERROR(integer);
  EXPECT_EQ(integer.error().code(), StorageErrc::Sqlite);
}

TEST(RowReaders, WorkspaceAndDeviceRowsAreReadWithTheirTimes) {
  auto store = VALUE_OR_FAIL(ProfileStore::in_memory());
  ASSERT_OK(store_database(store).execute(
      "UPDATE devices SET created_at = '2025-03-01T16:00:00+08:00', updated_at = '2025-03-02T00:00:00Z'"));
  const core::model::Device device = VALUE_OR_FAIL(store.get_device(store.bootstrap_state().device_id));
  EXPECT_EQ(device.created_at, core::Timestamp::from_unix(1740816000));
  EXPECT_EQ(device.last_seen_at, core::Timestamp::from_unix(1740873600));
  ASSERT_OK(store_database(store).execute("UPDATE workspaces SET updated_at = 'soon'"));
  auto workspace = store.get_workspace(store.bootstrap_state().workspace_id);
  ASSERT_ERROR(workspace);
  EXPECT_EQ(workspace.error().code(), StorageErrc::InvalidData);
}

TEST(RowReaders, CollectorStopsAtTheFirstMissingDocument) {
  auto store = VALUE_OR_FAIL(ProfileStore::in_memory());
  const std::string inbox = store.bootstrap_state().inbox_document_id;
  auto loaded = load_documents_by_id(store_database(store), {inbox, "gone", "also-gone"});
  EXPECT_EQ(loaded.error(), StorageError::not_found("document", "gone"));
  const auto documents = VALUE_OR_FAIL(load_documents_by_id(store_database(store), {inbox, inbox}));
  ASSERT_EQ(documents.size(), 2u);
  EXPECT_EQ(documents[1].id, inbox);
}

TEST(RowReaders, FiltersAndPlaceholders) {
  EXPECT_EQ(read_documents_other_than_output({"a", "out", "b", "out "}, "out"),
            (std::vector<std::string>{"a", "b", "out "}));
  EXPECT_EQ(numbered_parameters(3), (std::vector<std::string>{"?2", "?3", "?4"}));
  EXPECT_EQ(join_placeholders(selection_placeholders(3)), "(?2), (?3), (?4)");
  EXPECT_TRUE(numbered_parameters(0).empty());
}

}  // namespace
}  // namespace orvo::storage
