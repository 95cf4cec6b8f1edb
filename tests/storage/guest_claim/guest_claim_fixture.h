/*
 * Builds claim data in memory, with ids and times set from arguments and constants instead of a
 * generator or a clock. The small helpers make one block, document or source each, and
 * sample_claim_bundle joins their results into one bundle. The parts refer to each other by plain
 * string ids, so an id changed in one place must change wherever it is named. A block or chunk
 * that cannot be created is reported as a failure of the running test.
 */
#pragma once
// A small guest claim bundle with fixed ids and times (an Inbox, a notebook,
// a document with an image, one ready source with two chunks, one
// attachment), for the validation table and the pinned manifest.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "core/model/block.h"
#include "core/model/document.h"
#include "core/source/source_hash.h"
#include "core/source/source_records.h"
#include "storage/guest_claim/guest_claim_records.h"

namespace orvo::storage::testing {

// The argument is an offset from one fixed base and may be negative: claim_time(-100) lies 100
// seconds before claim_time(0), with the same fraction.
inline core::Timestamp claim_time(std::int64_t seconds) {
  return core::Timestamp::from_unix(1'767'225'600 + seconds, 250'000'000);
}

inline core::model::Block claim_paragraph(std::string id, std::string text) {
  core::model::BlockContent content;
  content.content = std::move(text);
  auto block = core::model::Block::with_id(std::move(id), std::move(content));
  if (!block) ADD_FAILURE() << block.error().message();
  return *block;
}

inline core::model::Block claim_image(std::string id, std::string attachment_id,
                                      std::string media_type = "image/png") {
  core::model::BlockContent content;
  content.kind = core::model::BlockKind::Image;
  content.properties.mutable_value() = {{"attachmentId", attachment_id}, {"mediaType", media_type}};
  auto block = core::model::Block::with_id(std::move(id), std::move(content));
  if (!block) ADD_FAILURE() << block.error().message();
  return *block;
}

inline core::model::Document claim_document(std::string id, std::string workspace_id,
                                            core::model::Blocks blocks) {
  core::model::Document document;
  document.id = std::move(id);
  document.workspace_id = std::move(workspace_id);
  // Reads document.id, since the id parameter has already been moved from.
  document.title = "Title of " + document.id;
  document.revision = 1;
  document.blocks = std::move(blocks);
  document.created_at = claim_time(0);
  document.updated_at = claim_time(10);
  return document;
}

inline GuestClaimSource claim_source(std::string id, std::string workspace_id, int chunk_count) {
  GuestClaimSource source;
  // A reference into the result, so the writes to file below land in the returned source.
  core::source::SourceFile& file = source.source;
  file.id = id;
  file.workspace_id = std::move(workspace_id);
  file.file_name = id + ".txt";
  file.media_type = "text/plain";
  file.byte_size = 42;
  file.content_hash = std::string(64, 'c');
  file.modified_at = claim_time(-100);
  file.lifecycle = core::source::SourceLifecycle::WorkspaceKnowledge;
  file.local_path = "/guest/sources/" + id + ".source";
  file.created_at = claim_time(1);
  file.updated_at = claim_time(2);
  for (int i = 0; i < chunk_count; ++i) {
    auto chunk = core::source::SourceChunk::create(id, i, "Heading \"q\"", std::nullopt,
                                                   "chunk text " + std::to_string(i));
    if (!chunk) ADD_FAILURE() << chunk.error().message();
    // Replaces the id from create with a predictable one, such as src-1-chunk-0 for the first
    // chunk of src-1.
    chunk->id = id + "-chunk-" + std::to_string(i);
    source.chunks.push_back(*chunk);
  }
  file.chunk_count = chunk_count;
  // With a count of 0 the status, strategy and hash keep their defaults.
  if (chunk_count > 0) {
    file.parse_status = core::source::SourceParseStatus::Ready;
    file.extraction_strategy = core::source::SourceExtractionStrategy::ChunkedRetrieval;
    // Taken after the loop, because the hash is computed from the complete chunk list.
    file.chunk_set_hash = *core::source::canonical_source_chunks_hash(source.chunks);
  }
  return source;
}

inline GuestClaimBundle sample_claim_bundle() {
  const std::string ws = "ws-guest";
  GuestClaimBundle bundle;
  bundle.snapshot.source_workspace_id = ws;
  bundle.snapshot.inbox_document_id = "doc-inbox";
  core::model::Notebook notebook{"nb-1", ws, "Notes 笔记", claim_time(0), claim_time(5), std::nullopt};
  bundle.snapshot.notebooks = {notebook};
  core::model::Document inbox =
      claim_document("doc-inbox", ws, {claim_paragraph("blk-inbox", "hello\tthere")});
  core::model::Document pictures =
      claim_document("doc-b", ws, {claim_paragraph("blk-b1", "caption"), claim_image("blk-img", "att-1")});
  pictures.notebook_id = "nb-1";
  core::model::Document child = claim_document("doc-a", ws, {claim_paragraph("blk-a1", "child")});
  // Makes doc-a a child of doc-b, which stands before it in the list below although its id sorts
  // after.
  child.parent_document_id = "doc-b";
  bundle.snapshot.documents = {inbox, pictures, child};
  bundle.sources = {claim_source("src-1", ws, 2)};
  // The attachment and the image block name each other: att-1 is the attachmentId of blk-img in
  // doc-b, and image/png matches the default media type of claim_image.
  DocumentAttachment attachment{
      "att-1", ws,         "doc-b", "blk-img", "/guest/attachments/att-1.attachment", std::string(64, 'd'),
      1024,    "image/png"};
  bundle.attachments = {attachment};
  return bundle;
}

}  // namespace orvo::storage::testing
