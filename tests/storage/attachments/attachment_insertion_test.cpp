#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "storage/attachments/attachment_metadata.h"
#include "storage/attachments/attachment_store.h"
#include "storage/change_log/change_log_store.h"
#include "tests/storage/repository/change_log_fixture.h"
#include "tests/support/result_assertions.h"

namespace orvo::storage::testing {
namespace {

constexpr std::string_view kHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class AttachmentInsertionTest : public ChangeLogTest {
 protected:
  AttachmentInsertionTest() : m_document(add_document("Pictures")) {}

  // A change set inserting an image block after the first paragraph, and an
  // attachment that fits it.
  void make(std::string_view media_type = "image/png") {
    m_attachment.id = core::new_id();
    core::model::BlockContent content;
    content.kind = core::model::BlockKind::Image;
    content.properties.mutable_value() = {{"attachmentId", m_attachment.id},
                                          {"mediaType", std::string(media_type)}};
    core::model::Block block = *core::model::Block::create(content);
    m_change = change_of(m_document, {core::patch::InsertBlock{m_document.blocks[0].id,
                                                               m_document.blocks[0].content_hash, block}});
    m_attachment.workspace_id = m_document.workspace_id;
    m_attachment.document_id = m_document.id;
    m_attachment.block_id = block.id;
    m_attachment.local_path = core::new_id() + ".attachment";
    m_attachment.content_hash = std::string(kHash);
    m_attachment.byte_size = 1024;
    m_attachment.media_type = std::string(media_type);
  }

  core::model::Document m_document;
  core::patch::ChangeSet m_change;
  DocumentAttachment m_attachment;
};

struct MetadataCase {
  std::string name;
  void (*change)(DocumentAttachment&);
  bool accepted;
};

TEST_F(AttachmentInsertionTest, MetadataTable) {
  const std::vector<MetadataCase> cases = {
      {"fits", [](DocumentAttachment&) {}, true},
      {"0 bytes", [](DocumentAttachment& a) { a.byte_size = 0; }, false},
      {"20 MiB", [](DocumentAttachment& a) { a.byte_size = 20'971'520; }, true},
      {"20 MiB + 1", [](DocumentAttachment& a) { a.byte_size = 20'971'521; }, false},
      {"gif", [](DocumentAttachment& a) { a.media_type = "image/gif"; }, false},
      {"capital PNG", [](DocumentAttachment& a) { a.media_type = "IMAGE/PNG"; }, false},
      {"63 digits", [](DocumentAttachment& a) { a.content_hash.pop_back(); }, false},
      {"not hex", [](DocumentAttachment& a) { a.content_hash[0] = 'g'; }, false},
      {"upper-case hash", [](DocumentAttachment& a) { a.content_hash = "ABCDEF" + a.content_hash.substr(6); },
       true},
      {"other document", [](DocumentAttachment& a) { a.document_id = "other"; }, false},
      {"other workspace", [](DocumentAttachment& a) { a.workspace_id = "other"; }, false},
      {"blank id", [](DocumentAttachment& a) { a.id = " "; }, false},
      {"other block", [](DocumentAttachment& a) { a.block_id = "other"; }, false},
      {"empty path", [](DocumentAttachment& a) { a.local_path = ""; }, false},
      {"absolute path", [](DocumentAttachment& a) { a.local_path = "/home/user/.ssh/id_ed25519"; }, false},
      {"escaping path", [](DocumentAttachment& a) { a.local_path = "../" + a.local_path; }, false},
      {"directory part", [](DocumentAttachment& a) { a.local_path = "sources/" + a.local_path; }, false},
      {"other suffix",
       [](DocumentAttachment& a) { a.local_path.replace(a.local_path.size() - 11, 11, ".source"); }, false},
      {"upper-case uuid", [](DocumentAttachment& a) { a.local_path[0] = 'A'; }, false},
  };
  for (const MetadataCase& c : cases) {
    make();
    c.change(m_attachment);
    const std::string rows = change_count();
    auto outcome = store().attachments().apply_change_with_attachment(m_change, m_attachment);
    if (c.accepted) {
      ASSERT_OK(outcome);
      m_document = outcome->document;
      continue;
    }
    ASSERT_FALSE(outcome.has_value()) << c.name;
    EXPECT_EQ(outcome.error().message(), "invalid local content: document attachment metadata is invalid")
        << c.name;
    EXPECT_EQ(change_count(), rows) << c.name;
  }
  EXPECT_EQ(value("SELECT count(*) FROM attachments"), "3");
}

TEST_F(AttachmentInsertionTest, UpperCaseHashIsStoredInLowerCaseAndReplaysWithEitherCase) {
  make("image/jpeg");
  DocumentAttachment upper = m_attachment;
  upper.content_hash = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
  ASSERT_OK(store().attachments().apply_change_with_attachment(m_change, upper));
  const DocumentAttachment stored =
      VALUE_OR_FAIL(store().attachments().get_document_attachment(upper.id, m_document.id));
  EXPECT_EQ(stored.content_hash, "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789");
  const auto replay = VALUE_OR_FAIL(store().attachments().apply_change_with_attachment(m_change, upper));
  EXPECT_EQ(replay.status, ApplyStatus::Replayed);
  EXPECT_EQ(change_count(), "1");
}

TEST_F(AttachmentInsertionTest, ReplayAndConflictingMetadata) {
  make();
  ASSERT_OK(store().attachments().apply_change_with_attachment(m_change, m_attachment));
  const auto replay =
      VALUE_OR_FAIL(store().attachments().apply_change_with_attachment(m_change, m_attachment));
  EXPECT_EQ(replay.status, ApplyStatus::Replayed);
  DocumentAttachment bigger = m_attachment;
  bigger.byte_size = 2048;
  auto conflict = store().attachments().apply_change_with_attachment(m_change, bigger);
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().message(), "attachment " + m_attachment.id + " already exists");
  EXPECT_EQ(change_count(), "1");
  EXPECT_EQ(value("SELECT count(*) FROM attachments"), "1");
}

TEST_F(AttachmentInsertionTest, AttachmentOutlivesItsBlockAndStaysInItsDocument) {
  make();
  const ApplyOutcome inserted =
      VALUE_OR_FAIL(store().attachments().apply_change_with_attachment(m_change, m_attachment));
  const core::model::Block& image = inserted.document.blocks[1];
  ASSERT_OK(store().change_log().apply_change(
      change_of(inserted.document, {core::patch::DeleteBlock{image.id, image.content_hash}})));
  const auto listed = VALUE_OR_FAIL(store().attachments().list_document_attachments(m_document.id));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].block_id, "");
  const core::model::Document other = add_document("Other");
  auto elsewhere = store().attachments().get_document_attachment(m_attachment.id, other.id);
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_EQ(elsewhere.error().message(), "attachment " + m_attachment.id + " was not found");
}

TEST_F(AttachmentInsertionTest, ImageBlockMustNameTheAttachment) {
  make();
  auto& block = std::get<core::patch::InsertBlock>(m_change.operations[0]).block;
  for (const nlohmann::json& properties :
       {nlohmann::json{{"attachmentId", m_attachment.id}},
        nlohmann::json{{"attachmentId", m_attachment.id}, {"mediaType", 1}},
        nlohmann::json{{"attachmentId", "other"}, {"mediaType", "image/png"}}}) {
    block.properties.mutable_value() = properties;
    block.recompute_hash();
    ASSERT_ERROR(store().attachments().apply_change_with_attachment(m_change, m_attachment));
  }
  EXPECT_EQ(change_count(), "0");
}

}  // namespace
}  // namespace orvo::storage::testing
