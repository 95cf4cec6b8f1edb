#include "storage/attachments/document_attachment.h"
#include "storage/store_handle/store_handle_internal.h"

#include <gtest/gtest.h>

#include "storage/attachments/attachment_store.h"
#include "storage/profile_store/profile_store.h"
#include "tests/support/result_assertions.h"

namespace orvo::storage {
namespace {

class DocumentAttachmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = ProfileStore::in_memory();
    ASSERT_OK(opened);
    m_store.emplace(*std::move(opened));
    const std::string ws = m_store->bootstrap_state().workspace_id;
    ASSERT_OK(store_database(*m_store).execute(fmt_rows(ws)));
  }

  static std::string fmt_rows(const std::string& ws) {
    std::string sql =
        "INSERT INTO documents (id, workspace_id, title, status_json, created_at, updated_at) VALUES "
        "('d1', 'W', 'One', '\"active\"', 't', 't'), ('d2', 'W', 'Two', '\"active\"', 't', 't');"
        "INSERT INTO blocks (id, document_id, position, kind_json, content, properties_json, content_hash, "
        "version, "
        "created_at, updated_at) VALUES ('b1', 'd1', 0, '\"image\"', '', '{}', 'h', 1, 't', 't'), "
        "('b2', 'd2', 0, '\"image\"', '', '{}', 'h', 1, 't', 't');"
        "INSERT INTO attachments (id, workspace_id, document_id, block_id, local_path, content_hash, "
        "byte_size, "
        "media_type, created_at, updated_at) VALUES "
        "('a2', 'W', 'd1', 'b1', '/p/a2.attachment', 'h2', 20, 'image/png', 't', 't'), "
        "('a1', 'W', 'd1', 'b1', '/p/a1.attachment', 'h1', 10, 'image/jpeg', 't', 't'), "
        "('a3', 'W', 'd2', 'b2', '/p/a3.attachment', 'h3', 30, 'image/png', 't', 't');";
    for (std::size_t at = sql.find("'W'"); at != std::string::npos; at = sql.find("'W'", at))
      sql.replace(at, 3, "'" + ws + "'");
    return sql;
  }

  std::vector<std::string> ids(const std::vector<DocumentAttachment>& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a.id + ":" + a.document_id + ":" + a.block_id);
    return out;
  }

  std::optional<ProfileStore> m_store;
};

TEST_F(DocumentAttachmentTest, ListsByIdWithinADocumentAndAWorkspace) {
  EXPECT_EQ(ids(VALUE_OR_FAIL(m_store->attachments().list_document_attachments("d1"))),
            (std::vector<std::string>{"a1:d1:b1", "a2:d1:b1"}));
  EXPECT_EQ(ids(VALUE_OR_FAIL(
                m_store->attachments().list_workspace_attachments(m_store->bootstrap_state().workspace_id))),
            (std::vector<std::string>{"a1:d1:b1", "a2:d1:b1", "a3:d2:b2"}));
  EXPECT_TRUE(VALUE_OR_FAIL(m_store->attachments().list_document_attachments("no-attachments")).empty());
  const DocumentAttachment a1 = VALUE_OR_FAIL(m_store->attachments().get_document_attachment("a1", "d1"));
  EXPECT_EQ(a1.byte_size, 10);
  EXPECT_EQ(a1.media_type, "image/jpeg");
  EXPECT_EQ(document_attachment_json(a1),
            "{\"id\":\"a1\",\"workspaceId\":\"" + a1.workspace_id +
                "\",\"documentId\":\"d1\",\"blockId\":\"b1\",\"localPath\":\"/p/a1.attachment\","
                "\"contentHash\":\"h1\",\"byteSize\":10,\"mediaType\":\"image/jpeg\"}");
}

TEST_F(DocumentAttachmentTest, DeletedBlocksAndDocumentsReadAsEmptyText) {
  ASSERT_OK(store_database(*m_store).execute(
      "DELETE FROM blocks WHERE id = 'b1'; DELETE FROM documents WHERE id = 'd2'"));
  EXPECT_EQ(ids(VALUE_OR_FAIL(m_store->attachments().list_document_attachments("d1"))),
            (std::vector<std::string>{"a1:d1:", "a2:d1:"}));
  EXPECT_EQ(ids(VALUE_OR_FAIL(
                m_store->attachments().list_workspace_attachments(m_store->bootstrap_state().workspace_id))),
            (std::vector<std::string>{"a1:d1:", "a2:d1:", "a3::"}));
  EXPECT_EQ(VALUE_OR_FAIL(read_attachment(store_database(*m_store), "a3"))->document_id, "");
}

TEST_F(DocumentAttachmentTest, AnotherDocumentsAttachmentIsNotFound) {
  EXPECT_EQ(m_store->attachments().get_document_attachment("a3", "d1").error(),
            StorageError::not_found("attachment", "a3"));
  EXPECT_EQ(VALUE_OR_FAIL(read_attachment(store_database(*m_store), "missing")), std::nullopt);
}

}  // namespace
}  // namespace orvo::storage
