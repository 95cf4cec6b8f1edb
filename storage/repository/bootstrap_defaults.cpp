#include "storage/repository/bootstrap_defaults.h"

#include "core/id/new_id.h"
#include "core/json/json_writer.h"
#include "core/model/block.h"
#include "core/model/document.h"
#include "storage/repository/row_readers.h"
#include "storage/repository/stored_timestamp.h"

namespace orvo::storage {
namespace {

struct DefaultRowSql {
  std::string_view pick;
  std::string_view insert;
  std::string_view mark_default;
  // A row whose mark differs from what mark_default would write.
  std::string_view stray_mark;
};

constexpr DefaultRowSql kWorkspaceSql{
    "SELECT id FROM workspaces ORDER BY is_default DESC, created_at, id LIMIT 1",
    "INSERT OR IGNORE INTO workspaces (id, name, is_default, sync_status, created_at, updated_at) "
    "VALUES (?1, ?2, 1, 'local', ?3, ?3)",
    "UPDATE workspaces SET is_default = CASE WHEN id = ?1 THEN 1 ELSE 0 END",
    "SELECT 'stray' FROM workspaces WHERE is_default IS NOT CASE WHEN id = ?1 THEN 1 ELSE 0 END LIMIT 1",
};

constexpr DefaultRowSql kDeviceSql{
    "SELECT id FROM devices ORDER BY is_default DESC, created_at, id LIMIT 1",
    "INSERT OR IGNORE INTO devices (id, name, is_default, sync_status, created_at, updated_at) "
    "VALUES (?1, ?2, 1, 'local', ?3, ?3)",
    "UPDATE devices SET is_default = CASE WHEN id = ?1 THEN 1 ELSE 0 END",
    "SELECT 'stray' FROM devices WHERE is_default IS NOT CASE WHEN id = ?1 THEN 1 ELSE 0 END LIMIT 1",
};

constexpr std::string_view kInboxSql =
    "SELECT id FROM documents WHERE workspace_id = ?1 AND is_inbox = 1 LIMIT 1";

// The row to keep as the default, or a new one; afterwards exactly it is
// marked default.
StorageResult<std::string> settle_default_row(Database& db, const DefaultRowSql& sql, std::string_view name,
                                              const std::string& now) {
  std::optional<std::string> found = TRY(query_optional_string(db, sql.pick));
  std::string id = found ? *std::move(found) : core::new_id();
  Statement insert = TRY(db.prepare(sql.insert));
  TRY(insert.bind_all(id, name, now));
  TRY(insert.run());
  Statement mark = TRY(db.prepare(sql.mark_default));
  TRY(mark.bind_all(id));
  TRY(mark.run());
  return id;
}

StorageResult<std::string> settle_inbox(Database& db, const std::string& workspace_id,
                                        const std::string& now) {
  std::optional<std::string> found = TRY(query_optional_string(db, kInboxSql, {workspace_id}));
  const bool is_new = !found.has_value();
  std::string inbox_id = found ? *std::move(found) : core::new_id();

  Statement insert =
      TRY(db.prepare("INSERT OR IGNORE INTO documents (id, workspace_id, title, revision, status_json, "
                     "is_inbox, sync_status, "
                     "created_at, updated_at) VALUES (?1, ?2, ?3, 0, ?4, 1, 'local', ?5, ?5)"));
  TRY(insert.bind_all(inbox_id, workspace_id, kInboxTitle,
                      core::model::document_status_json(core::model::DocumentStatus::Active), now));
  TRY(insert.run());
  if (!is_new) return inbox_id;

  const core::model::Block first = TRY(core::model::Block::create(core::model::BlockContent{}));
  std::string kind_json;
  core::json::append_json_string(kind_json, core::model::block_kind_name(first.kind));
  Statement block = TRY(db.prepare(
      "INSERT INTO blocks (id, document_id, position, kind_json, content, properties_json, content_hash, "
      "version, original_markdown, created_at, updated_at) "
      "VALUES (?1, ?2, 0, ?3, ?4, ?5, ?6, ?7, NULL, ?8, ?8)"));
  TRY(block.bind_all(first.id, inbox_id, kind_json, first.content,
                     core::json::to_json_text(first.properties.value()), first.content_hash, first.version,
                     now));
  TRY(block.run());
  return inbox_id;
}

// The row the write below would keep as the default, when it is already the
// only one marked so; none when the write would change something.
StorageResult<std::optional<std::string>> settled_default_row(Database& db, const DefaultRowSql& sql) {
  std::optional<std::string> found = TRY(query_optional_string(db, sql.pick));
  if (!found) return std::nullopt;
  if (TRY(query_optional_string(db, sql.stray_mark, {*found}))) return std::nullopt;
  return found;
}

// The defaults when every one of them is in place as the write would leave
// it, read in one snapshot; none when something must be written.
StorageResult<std::optional<BootstrapState>> read_settled_defaults(Database& db) {
  BootstrapState state;
  std::optional<std::string> workspace = TRY(settled_default_row(db, kWorkspaceSql));
  if (!workspace) return std::nullopt;
  state.workspace_id = *std::move(workspace);
  std::optional<std::string> device = TRY(settled_default_row(db, kDeviceSql));
  if (!device) return std::nullopt;
  state.device_id = *std::move(device);
  std::optional<std::string> inbox = TRY(query_optional_string(db, kInboxSql, {state.workspace_id}));
  if (!inbox) return std::nullopt;
  state.inbox_document_id = *std::move(inbox);
  return state;
}

// read_settled_defaults inside a read transaction. A reader takes no lock
// that holds off a writer (WAL), so opening a busy store only to read never
// waits for, or blocks, the writers.
StorageResult<std::optional<BootstrapState>> read_settled_defaults_in_snapshot(Database& db) {
  Transaction snapshot = TRY(db.begin_deferred());
  StorageResult<std::optional<BootstrapState>> state = read_settled_defaults(db);
  // Ending a transaction that only read releases its snapshot; nothing to undo.
  StorageResult<void> ended = snapshot.rollback();
  if (!state) return state;
  TRY(ended);
  return state;
}

}  // namespace

StorageResult<BootstrapState> bootstrap_defaults(Database& db, const ChangeClock& clock) {
  if (std::optional<BootstrapState> settled = TRY(read_settled_defaults_in_snapshot(db)))
    return *std::move(settled);

  const std::string now = format_timestamp(clock());
  // Something is missing. BEGIN IMMEDIATE: the reads below decide what is
  // written, so the write lock is taken first (and the reads are repeated
  // under it, as another opener may have written meanwhile); a writer on
  // another connection then makes this wait for the busy timeout instead of
  // failing the upgrade from read to write.
  Transaction transaction = TRY(db.begin_immediate());
  BootstrapState state;
  state.workspace_id = TRY(settle_default_row(db, kWorkspaceSql, kDefaultWorkspaceName, now));
  state.device_id = TRY(settle_default_row(db, kDeviceSql, kDefaultDeviceName, now));
  state.inbox_document_id = TRY(settle_inbox(db, state.workspace_id, now));
  TRY(transaction.commit());
  return state;
}

}  // namespace orvo::storage
