#include <gtest/gtest.h>

#include "storage/documents/document_store.h"
#include "storage/repository/document_marker_ids.h"
#include "tests/storage/repository/change_log_fixture.h"
#include "tests/support/result_assertions.h"

namespace orvo::storage {
namespace {

using OpenDocumentTest = testing::ChangeLogTest;

TEST_F(OpenDocumentTest, FirstOpenDropsTheUnreadMarkerAndLaterOpensChangeNothing) {
  const auto read = add_document("read");
  const auto waiting = add_document("waiting");
  ASSERT_OK(db().execute("INSERT INTO document_unread_markers(document_id, source, created_at) VALUES ('" +
                         read.id + "', 'lirra', '2025-03-01T08:30:00.000Z'), ('" + waiting.id +
                         "', 'lirra', '2025-03-01T08:30:00.000Z')"));
  // Two markers of the same millisecond are listed by id.
  const auto unread = VALUE_OR_FAIL(list_unread_lirra_document_ids(db(), workspace_id()));
  EXPECT_EQ(unread, (std::vector<std::string>{std::min(read.id, waiting.id), std::max(read.id, waiting.id)}));

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(VALUE_OR_FAIL(store().documents().open_document(read.id)), read);
    EXPECT_EQ(VALUE_OR_FAIL(list_unread_lirra_document_ids(db(), workspace_id())),
              std::vector<std::string>{waiting.id});
  }
  const auto missing = store().documents().open_document("missing");
  ASSERT_ERROR(missing);
  EXPECT_EQ(missing.error().message(), "document missing was not found");
  EXPECT_EQ(value("SELECT count(*) FROM document_unread_markers"), "1");
}

}  // namespace
}  // namespace orvo::storage
