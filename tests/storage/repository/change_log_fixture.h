/*
 * Gives each test its own store, opened while the fixture is constructed. add_document writes a
 * document and hands back the in-memory copy; change_of and edit take ids, hashes and revision
 * from such a copy and only build a change set, leaving it to the test to apply it. ManualClock is
 * not wired to the store: a test passes its clock() to the code it drives.
 */
#pragma once
// A real store file in a temporary directory with helpers to make documents,
// build change sets and drive the change log's clock, for the change-log,
// undo and document-rule tests.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/id/new_id.h"
#include "core/model/document.h"
#include "core/patch/change_set.h"
#include "storage/profile_store/profile_store.h"
#include "storage/repository/change_clock.h"
#include "storage/repository/document_rows.h"
#include "storage/store_handle/store_handle_internal.h"
#include "tests/storage/first_value.h"
#include "tests/support/temp_directory.h"

namespace orvo::storage::testing {

using orvo::testing::TempDirectory;

// A clock that answers what the test sets; it never moves by itself.
class ManualClock {
 public:
  explicit ManualClock(core::Timestamp start) : m_now(start) {}
  void set(core::Timestamp now) { m_now = now; }
  // The returned function captures this and reads the time when called. A later set() therefore
  // shows in clocks already handed out, and the ManualClock must stay in place for as long as any
  // of them is used.
  ChangeClock clock() {
    return [this] { return m_now; };
  }

 private:
  core::Timestamp m_now;
};

// Sets the text alone; every other field keeps the default of BlockContent.
inline core::model::Block paragraph(std::string_view text) {
  core::model::BlockContent content;
  content.content = std::string(text);
  auto block = core::model::Block::create(std::move(content));
  if (!block) ADD_FAILURE() << block.error().message();
  return *block;
}

class ChangeLogTest : public ::testing::Test {
 protected:
  ChangeLogTest()
      : m_store(*ProfileStore::open_durable(m_dir.file("workspace.sqlite3"), RecoverInterruptedWork::Yes)) {}

  ProfileStore& store() { return m_store; }
  Database& db() { return store_database(m_store); }
  const std::string& workspace_id() const { return m_store.bootstrap_state().workspace_id; }
  const std::string& device_id() const { return m_store.bootstrap_state().device_id; }
  std::string value(std::string_view sql) { return first_value(db(), sql); }
  std::string change_count() { return value("SELECT count(*) FROM changesets"); }

  // Inserts an active document of `count` paragraphs "p0", "p1", ...
  core::model::Document add_document(std::string_view title, std::size_t count = 2,
                                     std::string_view workspace = {}) {
    // A count of 0 gives a document without blocks, and the default of 2 gives p0 and p1.
    core::model::Blocks blocks;
    for (std::size_t i = 0; i < count; ++i) blocks.push_back(paragraph("p" + std::to_string(i)));
    auto document = core::model::Document::create(workspace.empty() ? workspace_id() : std::string(workspace),
                                                  std::string(title), std::move(blocks));
    // The document row and its blocks go in within one write transaction, the row first; TRY
    // leaves before the blocks if the row is refused.
    auto written = store_write_transaction(m_store, [&](Database& database) -> StorageResult<void> {
      TRY(insert_document(database, document, DocumentRole::Ordinary));
      return persist_blocks(database, document, document.updated_at);
    });
    if (!written) ADD_FAILURE() << written.error().message();
    return document;
  }

  core::patch::ChangeSet change_of(const core::model::Document& document,
                                   core::patch::PatchOperations operations) {
    core::patch::ChangeSet change;
    change.id = core::new_id();
    change.workspace_id = document.workspace_id;
    change.document_id = document.id;
    change.device_id = device_id();
    // Comes from the copy passed in, not from the store, so passing an older copy yields a change
    // based on an older revision.
    change.base_revision = document.revision;
    change.operations = std::move(operations);
    // A fixed time: changes built here share it and differ by their new ids.
    change.created_at = core::Timestamp::from_unix(1'740'816'930, 123'000'000);
    return change;
  }

  // Replaces block `index` of `document` with a paragraph of `text`.
  core::patch::ChangeSet edit(const core::model::Document& document, std::size_t index,
                              std::string_view text) {
    core::model::BlockContent replacement;
    replacement.content = std::string(text);
    // Names the block by id together with the content hash held in the copy. The index is not
    // checked, so it must be below the number of blocks.
    return change_of(document, {core::patch::ReplaceBlock{document.blocks[index].id,
                                                          document.blocks[index].content_hash, replacement}});
  }

  // Leaves is_default unset, so the store's own workspace remains the one the helpers use.
  void add_workspace(std::string_view id) {
    ASSERT_TRUE(
        db().execute(fmt::format("INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('{}', "
                                 "'Other', '2025-01-01T00:00:00.000000000Z', "
                                 "'2025-01-01T00:00:00.000000000Z')",
                                 id)));
  }
  void add_device(std::string_view id) {
    ASSERT_TRUE(
        db().execute(fmt::format("INSERT INTO devices (id, name, created_at, updated_at) VALUES ('{}', "
                                 "'Phone', '2025-01-01T00:00:00.000000000Z', "
                                 "'2025-01-01T00:00:00.000000000Z')",
                                 id)));
  }

 private:
  // Must stay above m_store: the constructor needs the directory to open the file, and members are
  // destroyed in reverse, so the store closes before its directory goes.
  TempDirectory m_dir;
  ProfileStore m_store;
};

}  // namespace orvo::storage::testing
