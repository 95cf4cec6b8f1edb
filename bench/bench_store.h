#pragma once
// A durable profile store in a fresh temporary directory holding one document
// of `blocks` paragraphs, for the store's benchmarks; removed again at the end.
// Any failure aborts: a benchmark has no one to report to.

#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "core/id/new_id.h"
#include "core/patch/change_set.h"
#include "core/time/timestamp.h"
#include "storage/documents/document_store.h"
#include "storage/profile_store/profile_database.h"
#include "storage/profile_store/profile_store.h"

namespace orvo::bench {

// `operations` as a change set of the store's device on `document`'s revision.
inline core::patch::ChangeSet change_set_of(storage::ProfileStore& store,
                                            const core::model::Document& document,
                                            core::patch::PatchOperations operations) {
  core::patch::ChangeSet change;
  change.id = core::new_id();
  change.workspace_id = document.workspace_id;
  change.document_id = document.id;
  change.device_id = store.bootstrap_state().device_id;
  change.base_revision = document.revision;
  change.operations = std::move(operations);
  change.created_at = core::Timestamp::now();
  return change;
}

class BenchStore {
 public:
  explicit BenchStore(std::size_t blocks) {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvo-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    m_dir = pattern;
    auto store = storage::ProfileStore::open_durable(path(), storage::RecoverInterruptedWork::Yes);
    if (!store) std::abort();
    m_store.emplace(std::move(*store));
    core::model::Blocks list;
    for (std::size_t i = 0; i < blocks; ++i) {
      core::model::BlockContent content;
      content.content = "paragraph " + std::to_string(i) + " with some ordinary text in it";
      list.push_back(*core::model::Block::create(std::move(content)));
    }
    m_document =
        core::model::Document::create(m_store->bootstrap_state().workspace_id, "Bench", std::move(list));
    if (!m_store->documents().write_document(m_document)) std::abort();
  }
  BenchStore(const BenchStore&) = delete;
  BenchStore& operator=(const BenchStore&) = delete;
  ~BenchStore() {
    m_own.reset();
    m_store.reset();
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }

  storage::ProfileStore& store() { return *m_store; }
  std::filesystem::path path() const { return m_dir / "workspace.sqlite3"; }
  core::model::Document& document() { return m_document; }

  // A second connection to the store's file with the profile settings (WAL,
  // synchronous NORMAL, busy timeout): the store hands its own to nobody
  // outside storage/, and a benchmark sometimes needs to write beside it.
  storage::Database& own_connection() {
    if (!m_own) {
      auto opened = storage::open_profile_database(path());
      if (!opened) std::abort();
      m_own.emplace(std::move(opened->database));
    }
    return *m_own;
  }

  // Replacing the text of the block at `index`; `serial` makes each text new.
  core::patch::PatchOperations replace_block_text(std::size_t index, std::int64_t serial) const {
    const core::model::Block& block = m_document.blocks[index];
    core::model::BlockContent replacement;
    replacement.content = "edited text number " + std::to_string(serial);
    return {core::patch::ReplaceBlock{block.id, block.content_hash, std::move(replacement)}};
  }

  // The operations as a change set of this device on the document's revision.
  core::patch::ChangeSet change_of(core::patch::PatchOperations operations) {
    return change_set_of(*m_store, m_document, std::move(operations));
  }

 private:
  std::filesystem::path m_dir;
  std::optional<storage::ProfileStore> m_store;
  std::optional<storage::Database> m_own;
  core::model::Document m_document;
};

}  // namespace orvo::bench
