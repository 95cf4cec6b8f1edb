/*
 * Reads and rewrites the stored file paths of a copied profile database on one connection, inside
 * the single write transaction that begin() opens. The calls depend on each other: list_rows picks
 * the table and prepares the update that rewrite_path then runs for the listed rows, and commit or
 * rollback ends the work. The connection, transaction and prepared update live together in a
 * heap-allocated State that moves with its owner as one pointer.
 */
#include "storage/copied_profile/copied_profile_paths.h"

#include <optional>
#include <utility>

#include "core/result.h"
#include "storage/sqlite/database.h"

namespace orvo::storage {
namespace {

// The SQL for one table. Both tables must keep the same shape, as the callers rely on it: select
// yields the id and then the path, and update takes the new path, the id and the old path.
struct TableStatements {
  std::string_view count, select, update;
};

constexpr TableStatements kSourceFileStatements{
    "SELECT count(*) FROM source_files",
    "SELECT source_file_id, local_path FROM source_files ORDER BY source_file_id",
    "UPDATE source_files SET local_path=?1 WHERE source_file_id=?2 AND local_path=?3"};
constexpr TableStatements kAttachmentStatements{
    "SELECT count(*) FROM attachments", "SELECT id,local_path FROM attachments ORDER BY id",
    "UPDATE attachments SET local_path=?1 WHERE id=?2 AND local_path=?3"};

// Anything other than SourceFiles gets the attachment statements, so a further table needs its own
// case here.
const TableStatements& statements_of(StoredFileTable table) {
  return table == StoredFileTable::SourceFiles ? kSourceFileStatements : kAttachmentStatements;
}

}  // namespace

// Declared in the order they are made, so that they are dropped statement
// first, then the transaction (rolling back unless ended), then the
// connection.
struct CopiedProfilePaths::State {
  Database database;
  std::optional<Transaction> transaction;
  // Empty until list_rows has prepared it, and again after commit or rollback.
  std::optional<Statement> update;
};

CopiedProfilePaths::CopiedProfilePaths(std::unique_ptr<State> state) : m_state(std::move(state)) {}
CopiedProfilePaths::~CopiedProfilePaths() = default;
CopiedProfilePaths::CopiedProfilePaths(CopiedProfilePaths&&) noexcept = default;
CopiedProfilePaths& CopiedProfilePaths::operator=(CopiedProfilePaths&&) noexcept = default;

StorageResult<CopiedProfilePaths> CopiedProfilePaths::begin(const std::filesystem::path& database_path) {
  Database database = TRY(Database::open(database_path, OpenMode::ReadWrite));
  TRY(database.apply_settings("PRAGMA foreign_keys = ON"));
  // The connection moves into its final place on the heap first, and only then does the
  // transaction begin on it.
  auto state = std::make_unique<State>(State{std::move(database), std::nullopt, std::nullopt});
  // BEGIN IMMEDIATE like every writer of the project: nobody else has the
  // copy open, so only the moment the write lock is taken differs.
  state->transaction.emplace(TRY(state->database.begin_immediate()));
  return CopiedProfilePaths(std::move(state));
}

StorageResult<void> CopiedProfilePaths::purge_local_agent_data() {
  Database& db = m_state->database;
  TRY(db.execute("DELETE FROM local_agent_invocations"));
  // A task whose origin has no kind is kept: json_extract gives NULL there, and a comparison with
  // NULL does not match.
  TRY(db.execute("DELETE FROM tasks WHERE json_extract(origin_json, '$.kind') = 'externalAgent'"));
  TRY(db.execute("DELETE FROM local_agent_integrations"));
  return {};
}

StorageResult<std::int64_t> CopiedProfilePaths::count_rows(StoredFileTable table) {
  // An aggregate without GROUP BY yields one row even for an empty table, so only a failing step
  // matters here and an empty table counts as 0.
  Statement count = TRY(m_state->database.prepare(statements_of(table).count));
  (void)TRY(count.step());
  return count.column_int64(0);
}

StorageResult<std::vector<StoredFilePath>> CopiedProfilePaths::list_rows(StoredFileTable table) {
  const TableStatements& statements = statements_of(table);
  std::vector<StoredFilePath> rows;
  {
    Statement select = TRY(m_state->database.prepare(statements.select));
    while (TRY(select.step())) {
      std::string id = TRY(select.column_text(0));
      std::string path = TRY(select.column_text(1));
      rows.push_back(StoredFilePath{std::move(id), std::move(path)});
    }
  }
  // The old statement goes first, so a failed prepare leaves none behind instead of one that would
  // write to the previously listed table.
  m_state->update.reset();
  m_state->update.emplace(TRY(m_state->database.prepare(statements.update)));
  return rows;
}

StorageResult<bool> CopiedProfilePaths::rewrite_path(const StoredFilePath& row, std::string_view rebased) {
  Statement& update = *m_state->update;
  // SQLite refuses new bindings on a statement that has been stepped and not reset, and this one
  // is reused for row after row.
  update.reset();
  TRY(update.bind_all(rebased, row.id, row.local_path));
  TRY(update.run());
  // SQLite counts matched rows, not altered values: rewriting a path to itself still gives true,
  // while a row that is gone or holds another path by now gives 0 changes and false.
  return m_state->database.last_changes() == 1;
}

StorageResult<void> CopiedProfilePaths::commit() {
  m_state->update.reset();
  return m_state->transaction->commit();
}

StorageResult<void> CopiedProfilePaths::rollback() {
  m_state->update.reset();
  return m_state->transaction->rollback();
}

}  // namespace orvo::storage
