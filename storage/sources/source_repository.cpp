/*
 * Keeps source files and their text chunks in SQLite tables and moves a file through its parse
 * states. Free functions do the row work on a Database: they read, decode, validate, insert,
 * update and check sizes. The SourceStore methods check preconditions, then call them, with their
 * changes made inside a write transaction. A file is created pending, may pass through parsing,
 * and ends ready with chunks or failed without them. The chunk count and chunk hash on the file
 * row describe the rows in source_chunks, so both tables change in the same transaction. A row in
 * task_source_files freezes a file against parsing, chunk replacement, failure and recovery.
 */
#include "storage/sources/source_repository.h"

#include <fmt/format.h>

#include <array>

#include "core/source/source_hash.h"
#include "core/text/utf8.h"
#include "storage/notebooks/notebook_rows.h"
#include "storage/repository/stored_timestamp.h"
#include "storage/sources/source_store.h"
#include "storage/store_handle/store_handle_internal.h"
#include "storage/sync/sync_transaction.h"

namespace orvo::storage {
namespace {

using core::source::SourceChunk;
using core::source::SourceExtractionStrategy;
using core::source::SourceFile;
using core::source::SourceFileFormat;
using core::source::SourceLifecycle;
using core::source::SourceParseStatus;

// Position in these arrays is the numeric value of the matching enum, in both directions: "pptx"
// sits at index 2, so it decodes to the SourceFileFormat whose value is 2. Reordering an array or
// its enum alone would silently change the meaning of rows already stored; new values belong at
// the end of both.
constexpr std::array<std::string_view, 5> kFormatColumns = {"pdf", "docx", "pptx", "text", "markdown"};
constexpr std::array<std::string_view, 2> kLifecycleColumns = {"temporary", "workspace_knowledge"};
// Used for decoding only. The insert and update statements take their status text from
// core::source::source_parse_status_text, so the spellings here must agree with that function or a
// saved row cannot be loaded again.
constexpr std::array<std::string_view, 5> kParseStatusColumns = {"pending", "parsing", "ready", "failed",
                                                                 "stale"};
constexpr std::array<std::string_view, 3> kStrategyColumns = {"direct_context", "chunked_retrieval",
                                                              "per_file_summary"};

// Turns stored text back into an enum by finding its index in the column array. The match is exact
// and case-sensitive, so "pdf" gives value 0 while "PDF" falls through to the error. Unknown text
// is reported as invalid data, with kind naming the column in the message, rather than mapped to a
// default.
template <class Enum, std::size_t N>
StorageResult<Enum> decode_column(std::string_view text, const std::array<std::string_view, N>& columns,
                                  std::string_view kind) {
  for (std::size_t i = 0; i < N; ++i) {
    if (columns[i] == text) return static_cast<Enum>(i);
  }
  return std::unexpected(StorageError::invalid_data(fmt::format("unknown persisted {} {}", kind, text)));
}

// Shared condition that is true when a chunk row is too large. Casting to BLOB makes length count
// bytes instead of characters: "é" is one character but two bytes in a UTF-8 database. COALESCE
// counts a missing heading as zero bytes, since a NULL comparison could make the whole OR yield
// NULL. Queries that embed it must keep ?1 for their own key and bind the id, heading and text
// limits as ?2, ?3 and ?4.
constexpr std::string_view kChunkBounds =
    "length(CAST(chunk_id AS BLOB)) > ?2 OR length(CAST(COALESCE(heading, '') AS BLOB)) > ?3 "
    "OR length(CAST(text AS BLOB)) > ?4";

StorageError chunk_out_of_bounds() {
  return StorageError::invalid_data("persisted source chunk exceeds local safety limits");
}

// Deleting zero rows counts as success, so callers can run this for a file that has no chunks yet.
// It leaves chunk_count and chunk_set_hash on the file row untouched; the caller has to update
// those in the same transaction.
StorageResult<void> delete_source_chunks(Database& db, std::string_view source_file_id) {
  Statement statement = TRY(db.prepare("DELETE FROM source_chunks WHERE source_file_id = ?1"));
  TRY(statement.bind_all(source_file_id));
  return statement.run();
}

// Expects a prepared and bound query whose first column is a rowid. No row becomes nullopt, which
// keeps "nothing matched" apart from a database error.
StorageResult<std::optional<std::int64_t>> first_row_id(Statement& statement) {
  if (!TRY(statement.step())) return std::nullopt;
  return TRY(statement.column_int64(0));
}

// Turns the empty result of load_source_file into a not_found error, for callers to whom a missing
// file is a failure. A row that exists but cannot be decoded keeps its own error.
StorageResult<SourceFile> require_source_file(Database& db, std::string_view source_file_id) {
  auto file = TRY(load_source_file(db, source_file_id));
  if (!file) return std::unexpected(StorageError::not_found("source file", std::string(source_file_id)));
  return *std::move(file);
}

}  // namespace

// The three column functions index straight into their arrays without a range check, so the
// argument must be a declared enumerator. The returned view points at static text and stays valid
// after the call.
std::string_view source_format_column(SourceFileFormat format) {
  return kFormatColumns[static_cast<std::size_t>(format)];
}
std::string_view source_lifecycle_column(SourceLifecycle lifecycle) {
  return kLifecycleColumns[static_cast<std::size_t>(lifecycle)];
}
std::string_view source_extraction_strategy_column(SourceExtractionStrategy strategy) {
  return kStrategyColumns[static_cast<std::size_t>(strategy)];
}

StorageResult<SourceFileFormat> decode_source_format(std::string_view text) {
  return decode_column<SourceFileFormat>(text, kFormatColumns, "source format");
}
StorageResult<SourceLifecycle> decode_source_lifecycle(std::string_view text) {
  return decode_column<SourceLifecycle>(text, kLifecycleColumns, "source lifecycle");
}
StorageResult<SourceParseStatus> decode_parse_status(std::string_view text) {
  return decode_column<SourceParseStatus>(text, kParseStatusColumns, "source parse status");
}
StorageResult<SourceExtractionStrategy> decode_extraction_strategy(std::string_view text) {
  return decode_column<SourceExtractionStrategy>(text, kStrategyColumns, "source extraction strategy");
}

// Has three outcomes: a file, nullopt when no row has this id, or an error when a row exists but
// holds text, a timestamp or a combination of fields that is not accepted. Columns are read by
// position, so the SELECT list and the indexes 0 to 16 below must change together.
StorageResult<std::optional<SourceFile>> load_source_file(Database& db, std::string_view source_file_id) {
  Statement row = TRY(db.prepare(
      "SELECT workspace_id, file_name, media_type, format, byte_size, content_hash, modified_at, lifecycle, "
      "removed_from_library_at, parse_status, extraction_strategy, parse_error, local_path, chunk_count, "
      "chunk_set_hash, created_at, updated_at FROM source_files WHERE source_file_id = ?1"));
  TRY(row.bind_all(source_file_id));
  if (!TRY(row.step())) return std::nullopt;
  SourceFile file;
  file.id = std::string(source_file_id);
  file.workspace_id = TRY(row.column_text(0));
  file.file_name = TRY(row.column_text(1));
  file.media_type = TRY(row.column_text(2));
  const std::string format = TRY(row.column_text(3));
  file.byte_size = TRY(row.column_int64(4));
  file.content_hash = TRY(row.column_text(5));
  const std::string modified_at = TRY(row.column_text(6));
  const std::string lifecycle = TRY(row.column_text(7));
  const std::optional<std::string> removed_at = TRY(row.column_optional_text(8));
  const std::string parse_status = TRY(row.column_text(9));
  const std::optional<std::string> strategy = TRY(row.column_optional_text(10));
  file.parse_error = TRY(row.column_optional_text(11));
  file.local_path = TRY(row.column_text(12));
  file.chunk_count = TRY(row.column_int64(13));
  file.chunk_set_hash = TRY(row.column_optional_text(14));
  const std::string created_at = TRY(row.column_text(15));
  const std::string updated_at = TRY(row.column_text(16));

  file.format = TRY(decode_source_format(format));
  file.modified_at = TRY(parse_timestamp(modified_at));
  file.lifecycle = TRY(decode_source_lifecycle(lifecycle));
  // A NULL column leaves the optional field unset; only a present value is parsed. The extraction
  // strategy below follows the same rule.
  if (removed_at) file.removed_from_library_at = TRY(parse_timestamp(*removed_at));
  file.parse_status = TRY(decode_parse_status(parse_status));
  if (strategy) file.extraction_strategy = TRY(decode_extraction_strategy(*strategy));
  file.created_at = TRY(parse_timestamp(created_at));
  file.updated_at = TRY(parse_timestamp(updated_at));
  // Decoding checks columns one at a time; this checks the assembled file, so a row with readable
  // but inconsistent fields is refused here instead of reaching callers.
  TRY(file.validate());
  return file;
}

namespace {

// Keeps an unset instant unset for binding. Writing an empty string instead would make
// load_source_file see a present value and try to parse it as a timestamp.
std::optional<std::string> optional_timestamp_text(const std::optional<core::Timestamp>& instant) {
  if (!instant) return std::nullopt;
  return format_timestamp(*instant);
}

// Passes a missing strategy on as missing. An empty string would be stored as a value, and
// decode_extraction_strategy would later reject it because it is not in kStrategyColumns.
std::optional<std::string_view> strategy_column(const std::optional<SourceExtractionStrategy>& strategy) {
  if (!strategy) return std::nullopt;
  return source_extraction_strategy_column(*strategy);
}

}  // namespace

// Does not validate the file or look for an existing id; create_source_file does both before
// calling. The bind order must follow ?1 to ?18, which follow the column list.
StorageResult<void> insert_source_file(Database& db, const SourceFile& f) {
  Statement insert = TRY(db.prepare(
      "INSERT INTO source_files (source_file_id, workspace_id, file_name, media_type, format, byte_size, "
      "content_hash, modified_at, lifecycle, removed_from_library_at, parse_status, extraction_strategy, "
      "parse_error, local_path, chunk_count, chunk_set_hash, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, "
      "?5, "
      "?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)"));
  TRY(insert.bind_all(f.id, f.workspace_id, f.file_name, f.media_type, source_format_column(f.format),
                      f.byte_size, f.content_hash, format_timestamp(f.modified_at),
                      source_lifecycle_column(f.lifecycle),
                      optional_timestamp_text(f.removed_from_library_at),
                      core::source::source_parse_status_text(f.parse_status),
                      strategy_column(f.extraction_strategy), f.parse_error, f.local_path, f.chunk_count,
                      f.chunk_set_hash, format_timestamp(f.created_at), format_timestamp(f.updated_at)));
  return insert.run();
}

// Overwrites the whole row from the given file except created_at, which is set only on insert.
// Callers therefore pass a fully loaded file with their changes applied, not a partly filled one.
// Validation comes first so that an inconsistent file leaves the row as it was.
StorageResult<void> persist_source_file(Database& db, const SourceFile& f) {
  TRY(f.validate());
  Statement update =
      TRY(db.prepare("UPDATE source_files SET workspace_id = ?1, file_name = ?2, media_type = ?3, format = "
                     "?4, byte_size = ?5, "
                     "content_hash = ?6, modified_at = ?7, lifecycle = ?8, removed_from_library_at = ?9, "
                     "parse_status = ?10, "
                     "extraction_strategy = ?11, parse_error = ?12, local_path = ?13, chunk_count = ?14, "
                     "chunk_set_hash = ?15, "
                     "updated_at = ?16 WHERE source_file_id = ?17"));
  // The numbering differs from the insert: the id comes last, as ?17, because it is the WHERE key,
  // and updated_at takes ?16.
  TRY(update.bind_all(f.workspace_id, f.file_name, f.media_type, source_format_column(f.format), f.byte_size,
                      f.content_hash, format_timestamp(f.modified_at), source_lifecycle_column(f.lifecycle),
                      optional_timestamp_text(f.removed_from_library_at),
                      core::source::source_parse_status_text(f.parse_status),
                      strategy_column(f.extraction_strategy), f.parse_error, f.local_path, f.chunk_count,
                      f.chunk_set_hash, format_timestamp(f.updated_at), f.id));
  TRY(update.run());
  // An UPDATE that matches no row still succeeds in SQL, so the change count is what reveals a
  // missing id.
  if (db.last_changes() != 1) return std::unexpected(StorageError::not_found("source file", f.id));
  return {};
}

// Succeeds only if no task refers to the file. One reference is enough to freeze it, hence LIMIT
// 1; with several, the message names whichever task the query returns first. Methods that would
// alter chunks or parse state call this before they write.
StorageResult<void> ensure_source_is_unbound(Database& db, std::string_view source_file_id) {
  Statement statement =
      TRY(db.prepare("SELECT task_id FROM task_source_files WHERE source_file_id = ?1 LIMIT 1"));
  TRY(statement.bind_all(source_file_id));
  if (!TRY(statement.step())) return {};
  const std::string task_id = TRY(statement.column_text(0));
  return std::unexpected(StorageError::invalid_data(
      fmt::format("source file {} is frozen by task {}", source_file_id, task_id)));
}

// Measures the chunks of one file inside the database, so an oversized text is refused before
// load_source_chunks copies any of it into memory. A file without chunks passes.
StorageResult<void> ensure_source_chunk_rows_bounded(Database& db, std::string_view source_file_id) {
  Statement statement = TRY(db.prepare(fmt::format(
      "SELECT EXISTS(SELECT 1 FROM source_chunks WHERE source_file_id = ?1 AND ({}))", kChunkBounds)));
  TRY(statement.bind_all(source_file_id, kMaxStoredChunkIdBytes, kMaxStoredChunkHeadingBytes,
                         kMaxStoredChunkTextBytes));
  // EXISTS yields exactly one row, holding 0 or 1, so the result of step needs no test for a
  // missing row here, unlike in the single-row check below.
  TRY(statement.step());
  if (TRY(statement.column_int64(0)) != 0) return std::unexpected(chunk_out_of_bounds());
  return {};
}

// Same limits as above for a single rowid, so a lookup of one chunk is not refused because a
// sibling chunk is too large. Here the condition is selected directly, so a missing row gives no
// result and is reported as not_found.
StorageResult<void> ensure_source_chunk_row_bounded(Database& db, std::int64_t row_id) {
  Statement statement =
      TRY(db.prepare(fmt::format("SELECT {} FROM source_chunks WHERE rowid = ?1", kChunkBounds)));
  TRY(statement.bind_all(row_id, kMaxStoredChunkIdBytes, kMaxStoredChunkHeadingBytes,
                         kMaxStoredChunkTextBytes));
  if (!TRY(statement.step()))
    return std::unexpected(StorageError::not_found("source chunk", std::to_string(row_id)));
  if (TRY(statement.column_int64(0)) != 0) return std::unexpected(chunk_out_of_bounds());
  return {};
}

// Validates the chunk but does not touch the owning file row. The caller must store the matching
// count and hash, as replace_source_chunks does.
StorageResult<void> insert_source_chunk(Database& db, const SourceChunk& c) {
  TRY(c.validate());
  Statement insert =
      TRY(db.prepare("INSERT INTO source_chunks (chunk_id, source_file_id, ordinal, heading, page_number, "
                     "text, content_hash) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
  TRY(insert.bind_all(c.id, c.source_file_id, c.ordinal, c.heading, c.page_number, c.text, c.content_hash));
  return insert.run();
}

// Returns the chunks by ascending ordinal, or an empty vector if there are none, without checking
// that the file exists. One chunk that is too large or invalid fails the whole call; no partial
// list is returned.
StorageResult<std::vector<SourceChunk>> load_source_chunks(Database& db, std::string_view source_file_id) {
  TRY(ensure_source_chunk_rows_bounded(db, source_file_id));
  Statement rows =
      TRY(db.prepare("SELECT chunk_id, ordinal, heading, page_number, text, content_hash FROM source_chunks "
                     "WHERE source_file_id = ?1 ORDER BY ordinal"));
  TRY(rows.bind_all(source_file_id));
  std::vector<SourceChunk> chunks;
  while (TRY(rows.step())) {
    SourceChunk chunk = TRY(read_source_chunk_columns(rows, source_file_id));
    TRY(chunk.validate());
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

// Relies on a fixed select order: chunk_id, ordinal, heading, page_number, text, content_hash. The
// file id is not among the columns and comes from the argument, so the query must already be
// restricted to that file. Size limits and validate are left to the caller.
StorageResult<SourceChunk> read_source_chunk_columns(const Statement& row, std::string_view source_file_id) {
  SourceChunk chunk;
  chunk.id = TRY(row.column_text(0));
  chunk.source_file_id = std::string(source_file_id);
  chunk.ordinal = TRY(row.column_int64(1));
  chunk.heading = TRY(row.column_optional_text(2));
  chunk.page_number = TRY(row.column_optional_int64(3));
  chunk.text = TRY(row.column_text(4));
  chunk.content_hash = TRY(row.column_text(5));
  return chunk;
}

// Checks the size of the row before selecting its text. This query also selects source_file_id at
// position 1, which shifts the later columns by one, so read_source_chunk_columns cannot be used
// on it: ordinal is column 2 here but column 1 there.
StorageResult<SourceChunk> load_source_chunk_row(Database& db, std::int64_t row_id) {
  TRY(ensure_source_chunk_row_bounded(db, row_id));
  Statement row = TRY(db.prepare(
      "SELECT chunk_id, source_file_id, ordinal, heading, page_number, text, content_hash FROM source_chunks "
      "WHERE rowid = ?1"));
  TRY(row.bind_all(row_id));
  if (!TRY(row.step()))
    return std::unexpected(StorageError::not_found("source chunk", std::to_string(row_id)));
  SourceChunk chunk;
  chunk.id = TRY(row.column_text(0));
  chunk.source_file_id = TRY(row.column_text(1));
  chunk.ordinal = TRY(row.column_int64(2));
  chunk.heading = TRY(row.column_optional_text(3));
  chunk.page_number = TRY(row.column_optional_int64(4));
  chunk.text = TRY(row.column_text(5));
  chunk.content_hash = TRY(row.column_text(6));
  TRY(chunk.validate());
  return chunk;
}

// Finds the rowid first and hands it to load_source_chunk_row, so only that chunk is measured and
// read. First means the lowest ordinal present, which need not be 0. No chunks gives nullopt.
StorageResult<std::optional<SourceChunk>> load_first_source_chunk(Database& db,
                                                                  std::string_view source_file_id) {
  Statement statement =
      TRY(db.prepare("SELECT rowid FROM source_chunks WHERE source_file_id = ?1 ORDER BY ordinal LIMIT 1"));
  TRY(statement.bind_all(source_file_id));
  const std::optional<std::int64_t> row_id = TRY(first_row_id(statement));
  if (!row_id) return std::nullopt;
  return TRY(load_source_chunk_row(db, *row_id));
}

// Both ids must match, so a chunk that belongs to another file comes back as nullopt, the same as
// an unknown chunk.
StorageResult<std::optional<SourceChunk>> load_source_chunk_for_source(Database& db,
                                                                       std::string_view source_file_id,
                                                                       std::string_view chunk_id) {
  Statement statement =
      TRY(db.prepare("SELECT rowid FROM source_chunks WHERE source_file_id = ?1 AND chunk_id = ?2"));
  TRY(statement.bind_all(source_file_id, chunk_id));
  const std::optional<std::int64_t> row_id = TRY(first_row_id(statement));
  if (!row_id) return std::nullopt;
  return TRY(load_source_chunk_row(db, *row_id));
}

// Marks files left in the parsing state as failed, removes their chunks and returns how many it
// changed. It does so for any unbound file in that state, so it must not run while a parse is
// still in progress. Files referenced by a task are skipped, in line with
// ensure_source_is_unbound.
StorageResult<std::int64_t> recover_interrupted_source_parses(Database& db, core::Timestamp now) {
  constexpr std::string_view kInterrupted =
      "SELECT source_file_id FROM source_files WHERE parse_status = 'parsing' AND NOT EXISTS (SELECT 1 FROM "
      "task_source_files WHERE task_source_files.source_file_id = source_files.source_file_id) "
      "ORDER BY updated_at, source_file_id";
  // A read first: opening a store with nothing to recover must not wait for
  // the write lock another connection holds.
  {
    Statement probe = TRY(db.prepare(kInterrupted));
    if (!TRY(probe.step())) return 0;
  }
  return in_write_transaction(db, [&](Database& tx) -> StorageResult<std::int64_t> {
    // The query is repeated inside the transaction because the set may have changed since the
    // probe. If another connection recovered the only candidate in between, the list is empty and
    // the result is 0.
    Statement select = TRY(tx.prepare(kInterrupted));
    // Ids are gathered before any update, because the updates change parse_status, the very column
    // the query filters on, and altering rows under a running SELECT makes its remaining results
    // unreliable.
    std::vector<std::string> ids;
    while (TRY(select.step())) ids.push_back(TRY(select.column_text(0)));
    const std::string stamp = format_timestamp(now);
    // Clears the same fields as mark_source_file_failed, but as one fixed statement without
    // loading or validating the files. Parameters are numbered by bind order, not by place in the
    // text: ?1 is the id, ?2 the time and ?3 the error.
    Statement fail = TRY(tx.prepare(
        "UPDATE source_files SET parse_status = 'failed', extraction_strategy = NULL, parse_error = ?3, "
        "chunk_count = 0, chunk_set_hash = NULL, updated_at = ?2 WHERE source_file_id = ?1"));
    for (const std::string& id : ids) {
      TRY(delete_source_chunks(tx, id));
      // One prepared statement serves all ids. SQLite does not accept new bindings on a statement
      // that has been stepped and not reset; on the first pass the reset changes nothing.
      fail.reset();
      TRY(fail.bind_all(id, stamp, kInterruptedParseError));
      TRY(fail.run());
    }
    return static_cast<std::int64_t>(ids.size());
  });
}

// --- SourceStore ---------------------------------------------------------

namespace {

std::string status_name(SourceParseStatus status) {
  return std::string(core::source::source_parse_status_debug_name(status));
}

}  // namespace

// Accepts only a file with no parse result: pending, zero chunks and no chunk hash. Chunks and
// their hash are added later through replace_source_chunks. The caller supplies the id and
// timestamps, and the same file is returned once stored.
StorageResult<SourceFile> SourceStore::create_source_file(const SourceFile& file) {
  TRY(file.validate());
  if (file.parse_status != SourceParseStatus::Pending || file.chunk_count != 0 || file.chunk_set_hash)
    return std::unexpected(
        StorageError::invalid_data("a new source file must start in the pending parse state"));
  // The workspace check, the duplicate check and the insert share one write transaction, so
  // another connection cannot add the same id between the check and the insert. A duplicate is
  // reported as already_exists rather than as a raw constraint error.
  return store_write_transaction(*m_store, [&](Database& db) -> StorageResult<SourceFile> {
    TRY(ensure_workspace(db, file.workspace_id));
    if (TRY(load_source_file(db, file.id)))
      return std::unexpected(StorageError::already_exists("source file", file.id));
    TRY(insert_source_file(db, file));
    return file;
  });
}

StorageResult<SourceFile> SourceStore::get_source_file(std::string_view source_file_id) {
  return require_source_file(store_database(*m_store), source_file_id);
}

// Lists a workspace's files by updated_at descending, with the id breaking ties so the order is
// stable. An unknown workspace is an error, not an empty list. Files with removed_from_library_at
// set are included, since the query does not filter on it.
StorageResult<std::vector<SourceFile>> SourceStore::list_source_files(
    std::string_view workspace_id, std::optional<SourceLifecycle> lifecycle) {
  Database& db = store_database(*m_store);
  TRY(ensure_workspace(db, workspace_id));
  Statement query = TRY(db.prepare(
      lifecycle ? "SELECT source_file_id FROM source_files WHERE workspace_id = ?1 AND lifecycle = ?2 "
                  "ORDER BY updated_at DESC, source_file_id"
                : "SELECT source_file_id FROM source_files WHERE workspace_id = ?1 "
                  "ORDER BY updated_at DESC, source_file_id"));
  // The second parameter exists only in the filtered SQL, so the bind call has to follow the same
  // choice as the query text.
  if (lifecycle) {
    TRY(query.bind_all(workspace_id, source_lifecycle_column(*lifecycle)));
  } else {
    TRY(query.bind_all(workspace_id));
  }
  std::vector<std::string> ids;
  while (TRY(query.step())) ids.push_back(TRY(query.column_text(0)));
  std::vector<SourceFile> files;
  files.reserve(ids.size());
  // Each file is loaded by id through the shared reader, which decodes and validates it. One
  // unreadable row, or one deleted since the id query, therefore fails the whole list.
  for (const std::string& id : ids) files.push_back(TRY(require_source_file(db, id)));
  return files;
}

StorageResult<std::vector<SourceChunk>> SourceStore::list_source_chunks(std::string_view source_file_id) {
  Database& db = store_database(*m_store);
  // Makes an unknown file id fail with not_found. Without this check it would look like a known
  // file that has no chunks. The two methods that follow do the same.
  TRY(require_source_file(db, source_file_id));
  return load_source_chunks(db, source_file_id);
}

StorageResult<std::optional<SourceChunk>> SourceStore::first_source_chunk(std::string_view source_file_id) {
  Database& db = store_database(*m_store);
  TRY(require_source_file(db, source_file_id));
  return load_first_source_chunk(db, source_file_id);
}

StorageResult<std::optional<SourceChunk>> SourceStore::get_source_chunk(std::string_view source_file_id,
                                                                        std::string_view chunk_id) {
  Database& db = store_database(*m_store);
  TRY(require_source_file(db, source_file_id));
  return load_source_chunk_for_source(db, source_file_id, chunk_id);
}

// Finds the ids of the chunks just before and after a position by comparing ordinals, not by
// adding or subtracting one, so gaps do not matter. With ordinals 0, 2 and 5, asking for 2 gives 0
// and 5, and asking for 0 gives no previous chunk. The position itself need not exist: 3 gives 2
// and 5.
StorageResult<SourceStore::ChunkNeighbours> SourceStore::source_chunk_neighbours(
    std::string_view source_file_id, std::int64_t ordinal) {
  Database& db = store_database(*m_store);
  TRY(require_source_file(db, source_file_id));
  // Runs one of the two queries and returns at most one id. It reads only chunk_id, so no chunk
  // text is loaded and the size checks are not needed.
  auto neighbour = [&](std::string_view sql) -> StorageResult<std::optional<std::string>> {
    Statement statement = TRY(db.prepare(sql));
    TRY(statement.bind_all(source_file_id, ordinal));
    if (!TRY(statement.step())) return std::nullopt;
    return TRY(statement.column_text(0));
  };
  ChunkNeighbours found;
  found.previous =
      TRY(neighbour("SELECT chunk_id FROM source_chunks WHERE source_file_id = ?1 AND ordinal < ?2 ORDER BY "
                    "ordinal DESC LIMIT 1"));
  found.next =
      TRY(neighbour("SELECT chunk_id FROM source_chunks WHERE source_file_id = ?1 AND ordinal > ?2 ORDER BY "
                    "ordinal LIMIT 1"));
  return found;
}

// Moves a file to parsing and drops the results of an earlier attempt. The file must belong to the
// given workspace and be referenced by no task.
StorageResult<SourceFile> SourceStore::begin_source_parsing(std::string_view workspace_id,
                                                            std::string_view source_file_id) {
  Database& db = store_database(*m_store);
  SourceFile file = TRY(require_source_file(db, source_file_id));
  if (file.workspace_id != workspace_id)
    return std::unexpected(StorageError::invalid_data(
        fmt::format("source file {} is outside workspace {}", source_file_id, workspace_id)));
  TRY(ensure_source_is_unbound(db, source_file_id));
  // Pending, failed and stale files may start. Refusing parsing stops a second start of the same
  // parse, and refusing ready keeps finished chunks from being thrown away by this call.
  if (file.parse_status == SourceParseStatus::Parsing || file.parse_status == SourceParseStatus::Ready)
    return std::unexpected(
        StorageError::invalid_data(fmt::format("source file {} cannot begin parsing while it is {}",
                                               source_file_id, status_name(file.parse_status))));
  file.parse_status = SourceParseStatus::Parsing;
  // Strategy, error, count and hash all describe a finished attempt, so they are cleared together.
  // Leaving the old count or hash would contradict the chunk deletion in the transaction below.
  file.extraction_strategy.reset();
  file.parse_error.reset();
  file.chunk_count = 0;
  file.chunk_set_hash.reset();
  file.updated_at = m_store->clock()();
  TRY(file.validate());
  return store_write_transaction(*m_store, [&](Database& tx) -> StorageResult<SourceFile> {
    TRY(delete_source_chunks(tx, file.id));
    TRY(persist_source_file(tx, file));
    return file;
  });
}

// Stores the complete chunk set of a file and makes it ready. Pending is accepted as well as
// parsing, so begin_source_parsing need not come first. A second call on the now ready file is
// refused.
StorageResult<SourceFile> SourceStore::replace_source_chunks(std::string_view source_file_id,
                                                             std::span<const SourceChunk> chunks,
                                                             SourceExtractionStrategy strategy) {
  Database& db = store_database(*m_store);
  SourceFile file = TRY(require_source_file(db, source_file_id));
  TRY(ensure_source_is_unbound(db, source_file_id));
  if (file.parse_status != SourceParseStatus::Pending && file.parse_status != SourceParseStatus::Parsing)
    return std::unexpected(
        StorageError::invalid_data(fmt::format("source file {} cannot store chunks while it is {}",
                                               source_file_id, status_name(file.parse_status))));
  // The hash covers the set as passed in and is computed before any write, so a set that cannot be
  // hashed leaves the stored file and its chunks unchanged.
  std::string set_hash = TRY(core::source::canonical_source_chunks_hash(chunks));
  for (const SourceChunk& chunk : chunks) {
    // insert_source_chunk stores the owner named in each chunk, not the method argument. A stray
    // chunk would land under another file while still being counted and hashed for this one.
    if (chunk.source_file_id != source_file_id)
      return std::unexpected(StorageError::invalid_data("all chunks must belong to the named source file"));
  }
  file.parse_status = SourceParseStatus::Ready;
  file.extraction_strategy = strategy;
  file.parse_error.reset();
  file.chunk_count = static_cast<std::int64_t>(chunks.size());
  file.chunk_set_hash = std::move(set_hash);
  file.updated_at = m_store->clock()();
  TRY(file.validate());
  return store_write_transaction(*m_store, [&](Database& tx) -> StorageResult<SourceFile> {
    // Old rows go first, so a new chunk that reuses an id or ordinal does not meet its
    // predecessor, and no leftover row falls outside the new count and hash.
    TRY(delete_source_chunks(tx, file.id));
    for (const SourceChunk& chunk : chunks) TRY(insert_source_chunk(tx, chunk));
    TRY(persist_source_file(tx, file));
    return file;
  });
}

// Accepts a file in any parse state, even ready, as long as no task refers to it, and discards its
// chunks. Afterwards begin_source_parsing accepts the file again, which gives a ready file a way
// back to parsing.
StorageResult<SourceFile> SourceStore::mark_source_file_failed(std::string_view source_file_id,
                                                               std::string_view parse_error) {
  // A failed file must carry a reason, so a blank message is refused before the database is read.
  if (core::text::is_blank(parse_error))
    return std::unexpected(StorageError::invalid_data("source parse error must not be empty"));
  Database& db = store_database(*m_store);
  SourceFile file = TRY(require_source_file(db, source_file_id));
  TRY(ensure_source_is_unbound(db, source_file_id));
  file.parse_status = SourceParseStatus::Failed;
  file.extraction_strategy.reset();
  file.parse_error = std::string(parse_error);
  file.chunk_count = 0;
  file.chunk_set_hash.reset();
  file.updated_at = m_store->clock()();
  TRY(file.validate());
  return store_write_transaction(*m_store, [&](Database& tx) -> StorageResult<SourceFile> {
    TRY(delete_source_chunks(tx, file.id));
    TRY(persist_source_file(tx, file));
    return file;
  });
}

// Runs the free function of the same name with this store's database and current time. The
// storage:: prefix is needed because the unqualified name would find this member instead.
StorageResult<std::int64_t> SourceStore::recover_interrupted_source_parses() {
  return storage::recover_interrupted_source_parses(store_database(*m_store), m_store->clock()());
}

}  // namespace orvo::storage
