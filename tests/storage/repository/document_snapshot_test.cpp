#include "storage/repository/document_snapshot.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "storage/repository/blocks_hash.h"
#include "tests/storage/repository/change_log_fixture.h"
#include "tests/support/result_assertions.h"

namespace orvo::storage {
namespace {

DocumentSnapshot valid_snapshot() {
  core::model::BlockContent content;
  content.content = "a";
  core::model::Document document =
      core::model::Document::create("ws-1", "Notes", {*core::model::Block::with_id("block-1", content)});
  document.revision = 4;
  DocumentSnapshot snapshot;
  snapshot.snapshot_id = "snap-1";
  snapshot.document_id = document.id;
  snapshot.revision = 4;
  snapshot.blocks_hash = *blocks_hash(document);
  snapshot.document = std::move(document);
  snapshot.device_id = "device-1";
  snapshot.created_at = core::Timestamp::from_unix(1'740'816'930, 500'000'000);
  return snapshot;
}

TEST(DocumentSnapshot, ValidationRefusesWithTheFirstFailingCheck) {
  const std::vector<std::pair<std::function<void(DocumentSnapshot&)>, std::string>> cases = {
      {[](DocumentSnapshot& s) { s.snapshot_id = " "; }, "snapshot ID cannot be empty"},
      {[](DocumentSnapshot& s) { s.document_id = ""; }, "document ID cannot be empty"},
      {[](DocumentSnapshot& s) {
         s.device_id = "";
         s.document.title = " ";  // later checks never run
       },
       "device ID cannot be empty"},
      {[](DocumentSnapshot& s) { s.revision += 1; }, "snapshot metadata does not match its document"},
      {[](DocumentSnapshot& s) {
         for (char& c : s.document_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       "snapshot metadata does not match its document"},
      {[](DocumentSnapshot& s) { s.document.workspace_id = "\t"; }, "workspace ID cannot be empty"},
      {[](DocumentSnapshot& s) { s.document.parent_document_id = " "; },
       "parent document ID cannot be empty"},
      {[](DocumentSnapshot& s) { s.document.notebook_id = ""; }, "notebook ID cannot be empty"},
      {[](DocumentSnapshot& s) { s.document.title = " \t "; }, "document title cannot be empty"},
      {[](DocumentSnapshot& s) { s.document.blocks[0].version = 0; },
       "block block-1 has a non-positive version"},
      {[](DocumentSnapshot& s) {
         s.document.blocks[0].content = "edited after hashing";
         s.document.blocks[0].recompute_hash();
       },
       "snapshot Block hash does not match its document"},
      {[](DocumentSnapshot& s) { s.blocks_hash[0] = s.blocks_hash[0] == 'a' ? 'b' : 'a'; },
       "snapshot Block hash does not match its document"},
  };
  ASSERT_OK(validate_snapshot(valid_snapshot()));
  for (const auto& [vary, text] : cases) {
    SCOPED_TRACE(text);
    DocumentSnapshot snapshot = valid_snapshot();
    vary(snapshot);
    const auto result = validate_snapshot(snapshot);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code(), StorageErrc::InvalidData);
    EXPECT_EQ(result.error().message(), "invalid local content: " + text);
  }
}

TEST(DocumentSnapshot, JsonHasSevenKeysInOrderAndReadsBackEqual) {
  const DocumentSnapshot snapshot = valid_snapshot();
  const std::string text = document_snapshot_json(snapshot);
  EXPECT_TRUE(text.starts_with("{\"snapshotId\":\"snap-1\",\"documentId\":\"" + snapshot.document_id +
                               "\",\"revision\":4,\"document\":{"));
  EXPECT_TRUE(text.ends_with(",\"blocksHash\":\"" + snapshot.blocks_hash +
                             "\",\"deviceId\":\"device-1\",\"createdAt\":\"2025-03-01T08:15:30.500Z\"}"));
  EXPECT_EQ(*parse_document_snapshot(text), snapshot);
}

TEST(DocumentSnapshot, ReaderTakesAnyKeyOrderExtraKeysAndTheArrayForm) {
  const DocumentSnapshot snapshot = valid_snapshot();
  const std::string document = core::model::document_json(snapshot.document);
  const std::string reordered =
      "{\"future\":[1],\"createdAt\":\"2025-03-01T10:15:30.5+02:00\",\"deviceId\":"
      "\"device-1\",\"blocksHash\":\"" +
      snapshot.blocks_hash + "\",\"document\":" + document + ",\"revision\":4,\"documentId\":\"" +
      snapshot.document_id + "\",\"snapshotId\":\"snap-1\"}";
  EXPECT_EQ(*parse_document_snapshot(reordered), snapshot);
  const std::string array = "[\"snap-1\",\"" + snapshot.document_id + "\",4," + document + ",\"" +
                            snapshot.blocks_hash + "\",\"device-1\",\"2025-03-01T08:15:30.5Z\"]";
  EXPECT_EQ(*parse_document_snapshot(array), snapshot);

  const std::vector<std::pair<std::string, std::string>> refused = {
      {"[\"snap-1\"]", "invalid length 1, expected struct DocumentSnapshot with 7 elements"},
      {"[1,2,3,4,5,6,7,8]", "invalid length 8, expected 7 elements in sequence"},
      {"\"text\"", "invalid type: string \"text\", expected struct DocumentSnapshot"},
      {"{\"snapshotId\":\"a\",\"snapshotId\":\"b\"}", "duplicate field `snapshotId`"},
  };
  for (const auto& [input, message] : refused) {
    SCOPED_TRACE(input);
    const auto result = parse_document_snapshot(input);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, message);
  }
  core::json::JsonWriter writer;
  writer.begin_object().key("snapshotId").string("a").end_object();
  const std::string missing = writer.take();
  const auto result = parse_document_snapshot(missing);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "missing field `documentId`");
}

}  // namespace
}  // namespace orvo::storage
