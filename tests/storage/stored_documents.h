#pragma once
// Writes documents for store tests straight through the row functions, with
// the caller's ids, status and update time, in one write transaction.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/model/document.h"
#include "storage/profile_store/profile_store.h"
#include "storage/repository/document_rows.h"
#include "storage/store_handle/store_handle_internal.h"

namespace orvo::storage::testing {

struct DocumentSpec {
  std::string id{};
  std::string title{};
  std::vector<std::string> paragraphs{};  // one block each, ids "<id>-b<n>"
  std::int64_t updated_second = 0;        // seconds after a fixed instant
  core::model::DocumentStatus status = core::model::DocumentStatus::Active;
  bool favorite = false;
  std::optional<std::string> notebook_id{};
  std::optional<std::string> workspace_id{};  // default: the store's
};

inline core::model::Document make_document(const ProfileStore& store, const DocumentSpec& spec) {
  core::model::Blocks blocks;
  for (std::size_t i = 0; i < spec.paragraphs.size(); ++i) {
    core::model::BlockContent content;
    content.content = spec.paragraphs[i];
    auto block = core::model::Block::with_id(spec.id + "-b" + std::to_string(i), std::move(content));
    if (!block) ADD_FAILURE() << "block refused: " << block.error().message();
    if (block) blocks.push_back(*std::move(block));
  }
  core::model::Document document = core::model::Document::create(
      spec.workspace_id.value_or(store.bootstrap_state().workspace_id), spec.title, std::move(blocks));
  document.id = spec.id;
  document.status = spec.status;
  document.is_favorite = spec.favorite;
  document.notebook_id = spec.notebook_id;
  document.created_at = core::Timestamp::from_unix(1740787200);
  document.updated_at = core::Timestamp::from_unix(1740787200 + spec.updated_second);
  return document;
}

// Inserts every document; fails the test on any error.
inline void add_documents(ProfileStore& store, const std::vector<DocumentSpec>& specs) {
  auto written = store_write_transaction(store, [&](Database& db) -> StorageResult<void> {
    for (const DocumentSpec& spec : specs) {
      const core::model::Document document = make_document(store, spec);
      TRY(insert_document(db, document, DocumentRole::Ordinary));
      TRY(persist_blocks(db, document, document.updated_at));
    }
    return {};
  });
  if (!written) ADD_FAILURE() << "documents not written: " << written.error().message();
}

}  // namespace orvo::storage::testing
