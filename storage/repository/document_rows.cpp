/*
 * Moves documents and blocks between the core::model types and their tables. Loading a document or
 * summary reads the documents row, then parses its status and times; blocks come from a query of
 * their own, and stored JSON that does not parse is an error. Writing takes two paths:
 * persist_blocks replaces a document's whole block list through an upsert, while NewBlockRows adds
 * new rows in batches. Both respect two rules of the blocks table: an id occurs once, and a
 * document has one block per position. Only load_document_block_window opens a transaction, so
 * writes of several statements rely on the caller's.
 */
#include "storage/repository/document_rows.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "storage/repository/persisted_json.h"
#include "storage/repository/sql_placeholders.h"
#include "storage/repository/stored_timestamp.h"
#include "storage/sqlite/read_transaction.h"

namespace orvo::storage {
namespace {

using core::model::Block;
using core::model::Document;

// The column holds a JSON string, quotes included, not the bare name. stored_document_matches
// compares against this same text.
std::string kind_json(core::model::BlockKind kind) {
  std::string out;
  core::json::append_json_string(out, core::model::block_kind_name(kind));
  return out;
}

// Can fail twice, on text that is not JSON and on JSON that is not valid block properties; both
// come back as a StorageError.
StorageResult<core::model::BlockProperties> read_properties_json(std::string_view text) {
  const core::json::Node node = TRY(from_json_result(core::json::parse(text)));
  return from_json_result(core::model::read_block_properties(&node));
}

// One row of "SELECT id, kind_json, content, properties_json, content_hash,
// version, original_markdown, markdown_source, body_json".
StorageResult<Block> read_block_row(const Statement& row) {
  // Columns are read by number, so a SELECT feeding this must keep the order above. All columns
  // are fetched before anything is parsed; a NULL body_json leaves block.body unset.
  Block block;
  block.id = TRY(row.column_text(0));
  const std::string kind = TRY(row.column_text(1));
  block.content = TRY(row.column_text(2));
  const std::string properties = TRY(row.column_text(3));
  block.content_hash = TRY(row.column_text(4));
  block.version = TRY(row.column_int64(5));
  block.original_markdown = TRY(row.column_optional_text(6));
  block.markdown_source = TRY(row.column_optional_text(7));
  const std::optional<std::string> body = TRY(row.column_optional_text(8));
  block.kind = TRY(from_json_result(core::model::parse_block_kind(kind)));
  block.properties = TRY(read_properties_json(properties));
  if (body) block.body = TRY(from_json_result(core::rich_text::parse_block_body(*body)));
  return block;
}

// The stored position only sorts the rows and is not returned: blocks at 0, 2 and 5 become list
// indexes 0, 1 and 2.
StorageResult<core::model::Blocks> load_blocks(Database& db, std::string_view document_id) {
  Statement query = TRY(
      db.prepare("SELECT id, kind_json, content, properties_json, content_hash, version, original_markdown, "
                 "markdown_source, body_json FROM blocks WHERE document_id = ?1 ORDER BY position"));
  TRY(query.bind_all(document_id));
  core::model::Blocks blocks;
  while (TRY(query.step())) {
    Block block = TRY(read_block_row(query));
    blocks.push_back(std::move(block));
  }
  return blocks;
}

// The columns of a documents row as every reader takes them, the id first.
constexpr std::string_view kDocumentColumns =
    "id, workspace_id, parent_document_id, notebook_id, title, revision, status_json, is_favorite, "
    "created_at, updated_at";

// A documents row read in two steps, so that load_document keeps its order
// of checks (the favourite flag, then the blocks, then the status and the
// times): `document` holds every column but those three texts.
struct DocumentRow {
  Document document;
  std::string status, created_at, updated_at;
};

// One row of "SELECT <kDocumentColumns>".
StorageResult<DocumentRow> read_document_row(const Statement& query) {
  DocumentRow row;
  Document& document = row.document;
  document.id = TRY(query.column_text(0));
  document.workspace_id = TRY(query.column_text(1));
  document.parent_document_id = TRY(query.column_optional_text(2));
  document.notebook_id = TRY(query.column_optional_text(3));
  document.title = TRY(query.column_text(4));
  document.revision = TRY(query.column_int64(5));
  row.status = TRY(query.column_text(6));
  const std::int64_t favorite = TRY(query.column_int64(7));
  row.created_at = TRY(query.column_text(8));
  row.updated_at = TRY(query.column_text(9));
  // Any other number is refused here, since the comparison below would silently turn a 2 into
  // false.
  if (favorite != 0 && favorite != 1) {
    return std::unexpected(StorageError::invalid_data(
        fmt::format("document {} has invalid favorite state {}", document.id, favorite)));
  }
  document.is_favorite = favorite == 1;
  return row;
}

// Takes the row by value so that the document can be moved out. The std::move on return is needed
// because a member, unlike a local variable, would otherwise be copied.
StorageResult<Document> finish_document_row(DocumentRow row) {
  row.document.status = TRY(from_json_result(core::model::parse_document_status(row.status)));
  row.document.created_at = TRY(parse_timestamp(row.created_at));
  row.document.updated_at = TRY(parse_timestamp(row.updated_at));
  return std::move(row.document);
}

// An empty optional means there is no such row; errors are kept for failed statements and invalid
// favourite flags.
StorageResult<std::optional<DocumentRow>> load_document_row(Database& db, std::string_view document_id) {
  Statement query = TRY(db.prepare(fmt::format("SELECT {} FROM documents WHERE id = ?1", kDocumentColumns)));
  TRY(query.bind_all(document_id));
  if (!TRY(query.step())) return std::optional<DocumentRow>();
  return std::optional<DocumentRow>(TRY(read_document_row(query)));
}

}  // namespace

StorageResult<std::optional<Document>> load_document(Database& db, std::string_view document_id) {
  std::optional<DocumentRow> row = TRY(load_document_row(db, document_id));
  if (!row) return std::optional<Document>();
  // Row and blocks are read by separate statements, so they show the same moment only when the
  // caller holds a transaction. A missing document returns before this query.
  row->document.blocks = TRY(load_blocks(db, document_id));
  return std::optional<Document>(TRY(finish_document_row(*std::move(row))));
}

StorageResult<std::optional<core::model::DocumentSummary>> load_document_summary(
    Database& db, std::string_view document_id) {
  std::optional<DocumentRow> row = TRY(load_document_row(db, document_id));
  if (!row) return std::optional<core::model::DocumentSummary>();
  // The blocks are never loaded on this path, so summary() runs on a document with an empty block
  // list.
  const Document document = TRY(finish_document_row(*std::move(row)));
  return std::optional<core::model::DocumentSummary>(document.summary());
}

// Favourites come first, then the latest updated_at, with the id settling ties so that the order
// is stable. updated_at is compared as stored text. One row that cannot be parsed fails the whole
// list.
StorageResult<std::vector<core::model::DocumentSummary>> list_document_summaries(
    Database& db, std::string_view workspace_id) {
  Statement query = TRY(db.prepare(fmt::format(
      "SELECT {} FROM documents WHERE workspace_id = ?1 ORDER BY is_favorite DESC, updated_at DESC, id",
      kDocumentColumns)));
  TRY(query.bind_all(workspace_id));
  std::vector<core::model::DocumentSummary> summaries;
  while (TRY(query.step())) {
    const Document document = TRY(finish_document_row(TRY(read_document_row(query))));
    summaries.push_back(document.summary());
  }
  return summaries;
}

namespace {

// load_document_block_window inside the caller's snapshot.
StorageResult<std::optional<DocumentBlockWindow>> read_document_block_window(
    Database& db, std::string_view document_id, std::optional<std::string_view> after_block_id,
    std::size_t count) {
  std::optional<core::model::DocumentSummary> summary = TRY(load_document_summary(db, document_id));
  if (!summary) return std::optional<DocumentBlockWindow>();
  DocumentBlockWindow window{*std::move(summary), true, {}};
  // Positions need not run without gaps: the page starts after the anchor's.
  std::int64_t after_position = -1;
  // Without an anchor the -1 stays and lets position 0 in. With blocks at 0, 3 and 7 and the
  // anchor at 3, the query asks for positions above 3 and the page starts with the block at 7.
  if (after_block_id) {
    Statement anchor = TRY(db.prepare("SELECT position FROM blocks WHERE document_id = ?1 AND id = ?2"));
    TRY(anchor.bind_all(document_id, *after_block_id));
    if (!TRY(anchor.step())) {
      // An anchor that is not in this document is no error: the caller gets the summary, no blocks
      // and this flag.
      window.anchor_found = false;
      return std::optional<DocumentBlockWindow>(std::move(window));
    }
    after_position = TRY(anchor.column_int64(0));
  }
  // SQLite takes a negative LIMIT as no limit, which a very large `count` would become if it were
  // cast without the clamp.
  const auto limit =
      static_cast<std::int64_t>(std::min<std::size_t>(count, std::numeric_limits<std::int64_t>::max()));
  Statement query = TRY(
      db.prepare("SELECT id, kind_json, content, properties_json, content_hash, version, original_markdown, "
                 "markdown_source, body_json FROM blocks WHERE document_id = ?1 AND position > ?2 "
                 "ORDER BY position LIMIT ?3"));
  TRY(query.bind_all(document_id, after_position, limit));
  // Capped, so that a huge `count` does not reserve memory for blocks that may not exist; the
  // vector still grows past 256 when the rows are there.
  window.blocks.reserve(std::min<std::size_t>(count, 256));
  while (TRY(query.step())) window.blocks.push_back(TRY(read_block_row(query)));
  return std::optional<DocumentBlockWindow>(std::move(window));
}

}  // namespace

StorageResult<std::optional<DocumentBlockWindow>> load_document_block_window(
    Database& db, std::string_view document_id, std::optional<std::string_view> after_block_id,
    std::size_t count) {
  // Summary, anchor position and page are three statements. The shared snapshot keeps a writer
  // from moving blocks after the anchor was read, which would make the page skip or repeat some.
  return in_read_transaction(
      db, [&] { return read_document_block_window(db, document_id, after_block_id, count); });
}

// Compares column by column and stops at the first difference, without building a stored Document.
// Values of `known` are turned into their stored text instead of parsing the row, so a status or
// time spelled differently counts as a mismatch even if it means the same. A missing document is a
// mismatch, not an error.
StorageResult<bool> stored_document_matches(Database& db, const Document& known) {
  Statement document_row = TRY(db.prepare(
      "SELECT workspace_id, parent_document_id, notebook_id, title, revision, status_json, is_favorite, "
      "created_at, updated_at FROM documents WHERE id = ?1"));
  TRY(document_row.bind_all(known.id));
  if (!TRY(document_row.step())) return false;
  const bool same_document =
      TRY(document_row.column_text(0)) == known.workspace_id &&
      TRY(document_row.column_optional_text(1)) == known.parent_document_id &&
      TRY(document_row.column_optional_text(2)) == known.notebook_id &&
      TRY(document_row.column_text(3)) == known.title &&
      TRY(document_row.column_int64(4)) == known.revision &&
      TRY(document_row.column_text(5)) == core::model::document_status_json(known.status) &&
      TRY(document_row.column_int64(6)) == (known.is_favorite ? 1 : 0) &&
      TRY(document_row.column_text(7)) == format_timestamp(known.created_at) &&
      TRY(document_row.column_text(8)) == format_timestamp(known.updated_at);
  if (!same_document) return false;

  Statement rows = TRY(
      db.prepare("SELECT id, kind_json, content, content_hash, version, original_markdown, markdown_source "
                 "FROM blocks WHERE document_id = ?1 ORDER BY position"));
  TRY(rows.bind_all(known.id));
  std::size_t index = 0;
  while (TRY(rows.step())) {
    // There are more stored rows than known blocks; returning here also keeps the index below in
    // range.
    if (index == known.blocks.size()) return false;
    const Block& block = known.blocks[index++];
    const bool same_block =
        TRY(rows.column_text(0)) == block.id && TRY(rows.column_text(1)) == kind_json(block.kind) &&
        TRY(rows.column_text(2)) == block.content && TRY(rows.column_text(3)) == block.content_hash &&
        TRY(rows.column_int64(4)) == block.version &&
        TRY(rows.column_optional_text(5)) == block.original_markdown &&
        TRY(rows.column_optional_text(6)) == block.markdown_source;
    if (!same_block) return false;
  }
  // Catches the opposite case: with three known blocks and two stored rows the loop ends at index
  // 2, and 2 is not 3.
  return index == known.blocks.size();
}

// Writes the documents row alone; the blocks need a write of their own. is_inbox is set from
// `role` here, and persist_document later leaves it, workspace_id and created_at untouched.
StorageResult<void> insert_document(Database& db, const Document& document, DocumentRole role) {
  Statement insert =
      TRY(db.prepare("INSERT INTO documents (id, workspace_id, parent_document_id, notebook_id, title, "
                     "revision, status_json, "
                     "is_favorite, is_inbox, sync_status, created_at, updated_at) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 'local', ?10, ?11)"));
  TRY(insert.bind_all(document.id, document.workspace_id, document.parent_document_id, document.notebook_id,
                      document.title, document.revision, core::model::document_status_json(document.status),
                      document.is_favorite, role == DocumentRole::Inbox,
                      format_timestamp(document.created_at), format_timestamp(document.updated_at)));
  return insert.run();
}

StorageResult<std::int64_t> load_document_revision(Database& db, std::string_view document_id) {
  Statement query = TRY(db.prepare("SELECT revision FROM documents WHERE id = ?1"));
  TRY(query.bind_all(document_id));
  if (!TRY(query.step()))
    return std::unexpected(StorageError::not_found("document", std::string(document_id)));
  return query.column_int64(0);
}

// For callers that cannot go on without the document: the empty optional of load_document becomes
// a NotFound error.
StorageResult<Document> load_existing_document(Database& db, std::string_view document_id) {
  std::optional<Document> document = TRY(load_document(db, document_id));
  if (!document) return std::unexpected(StorageError::not_found("document", std::string(document_id)));
  return *std::move(document);
}

// The documents row takes its time from document.updated_at, while `now` stamps the block rows.
StorageResult<void> persist_document(Database& db, const Document& document, core::Timestamp now) {
  Statement update = TRY(
      db.prepare("UPDATE documents SET parent_document_id = ?1, notebook_id = ?2, title = ?3, revision = ?4, "
                 "status_json = ?5, is_favorite = ?6, updated_at = ?7 WHERE id = ?8"));
  TRY(update.bind_all(document.parent_document_id, document.notebook_id, document.title, document.revision,
                      core::model::document_status_json(document.status), document.is_favorite,
                      format_timestamp(document.updated_at), document.id));
  TRY(update.run());
  // SQLite counts a matched row as changed even when its values stay the same, so zero means that
  // no row has this id. Returning here leaves the blocks alone.
  if (db.last_changes() == 0) return std::unexpected(StorageError::not_found("document", document.id));
  return persist_blocks(db, document, now);
}

// The final WHERE stops an id owned by another document from being overwritten: the conflict then
// changes no row, which upsert_block detects. created_at is missing from the update list, so an
// existing block keeps its own, and ?12 fills both times of a new one.
StorageResult<Statement> prepare_block_upsert(Database& db) {
  return db.prepare(
      "INSERT INTO blocks (id, document_id, position, kind_json, content, properties_json, content_hash, "
      "version, original_markdown, markdown_source, body_json, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?12) "
      "ON CONFLICT(id) DO UPDATE SET position = excluded.position, kind_json = excluded.kind_json, "
      "content = excluded.content, properties_json = excluded.properties_json, "
      "content_hash = excluded.content_hash, version = excluded.version, "
      "original_markdown = excluded.original_markdown, markdown_source = excluded.markdown_source, "
      "body_json = excluded.body_json, updated_at = excluded.updated_at "
      "WHERE blocks.document_id = excluded.document_id");
}

StorageResult<void> upsert_block(Database& db, Statement& upsert, const Document& document,
                                 const Block& block, std::int64_t position, const std::string& now) {
  std::optional<std::string> body;
  if (block.body) body = core::rich_text::block_body_json(*block.body);
  // SQLite refuses new bindings on a statement that has been stepped and not reset, so a shared
  // statement is reset before each row.
  upsert.reset();
  TRY(upsert.bind_all(block.id, document.id, position, kind_json(block.kind), block.content,
                      core::json::to_json_text(block.properties.value()), block.content_hash, block.version,
                      block.original_markdown, block.markdown_source, body, now));
  TRY(upsert.run());
  // An insert or an update within this document changes one row; zero means the id belongs to
  // another document.
  if (db.last_changes() == 0) return std::unexpected(StorageError::already_exists("block", block.id));
  return {};
}

// Prepares a statement for each call, so it suits a single block; loops share one through the
// overload above.
StorageResult<void> upsert_block(Database& db, const Document& document, const Block& block,
                                 std::int64_t position, const std::string& now) {
  Statement upsert = TRY(prepare_block_upsert(db));
  return upsert_block(db, upsert, document, block, position, now);
}

// Works in three steps: lift all stored rows, write the blocks at 0..n-1, delete what stayed
// above. A failure in between leaves lifted positions behind, so the caller's transaction has to
// be rolled back.
StorageResult<void> persist_blocks(Database& db, const Document& document, core::Timestamp now) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  Statement max_query =
      TRY(db.prepare("SELECT COALESCE(MAX(position), 0) FROM blocks WHERE document_id = ?1"));
  TRY(max_query.bind_all(document.id));
  const bool has_row = TRY(max_query.step());
  std::int64_t stored_max = 0;
  if (has_row) stored_max = TRY(max_query.column_int64(0));
  const auto count = static_cast<std::int64_t>(document.blocks.size());
  // Moving every stored row above the new positions 0..n-1 keeps the
  // (document_id, position) uniqueness rule intact at every step below.
  if (stored_max > kMax - count || stored_max + count > kMax - 1)
    return std::unexpected(StorageError::invalid_data("Block position overflow"));
  // The shift is larger than any stored position, so even within the one UPDATE no moved row lands
  // on one still waiting. With rows at 0..4 and three new blocks it is 4 + 3 + 1 = 8: the rows go
  // to 8..12, kept blocks return to 0..2, and the delete takes everything from 3 up.
  const std::int64_t shift = stored_max + count + 1;

  Statement move_up = TRY(db.prepare("UPDATE blocks SET position = position + ?1 WHERE document_id = ?2"));
  TRY(move_up.bind_all(shift, document.id));
  TRY(move_up.run());

  // One statement for every row: a document of many thousands of blocks
  // costs one parse, not one per block.
  const std::string now_text = format_timestamp(now);
  Statement upsert = TRY(prepare_block_upsert(db));
  for (std::size_t i = 0; i < document.blocks.size(); ++i)
    TRY(upsert_block(db, upsert, document, document.blocks[i], static_cast<std::int64_t>(i), now_text));

  // Every block of the document now stands at 0..n-1; a stored row that is
  // no longer one of them is still at its shifted position, n or above.
  // (Naming the kept ids instead bound one parameter per block, which a
  // large document took quadratic time to prepare and beyond SQLite's
  // parameter limit could not prepare at all.)
  Statement remove_gone = TRY(db.prepare("DELETE FROM blocks WHERE document_id = ?1 AND position >= ?2"));
  // For an empty document `count` is 0, and every row is removed.
  TRY(remove_gone.bind_all(document.id, count));
  return remove_gone.run();
}

namespace {

// These two numbers tie the placeholders in new_block_insert_sql to the bindings in flush; a new
// column has to change all three places.
constexpr int kSharedParameters = 2;  // ?1 the document id, ?2 the time
constexpr int kRowParameters = 10;

// Numbers the parameters so that id and time are bound once for all rows: row 0 uses ?3 to ?12,
// row 1 ?13 to ?22. `rows` must be at least 1, as VALUES needs a row; flush returns early on an
// empty batch.
std::string new_block_insert_sql(std::size_t rows) {
  std::string sql =
      "INSERT INTO blocks (id, document_id, position, kind_json, content, properties_json, content_hash, "
      "version, original_markdown, markdown_source, body_json, created_at, updated_at) VALUES ";
  for (std::size_t r = 0; r < rows; ++r) {
    const int base = kSharedParameters + static_cast<int>(r) * kRowParameters;
    sql += fmt::format("{}(?{}, ?1, ?{}, ?{}, ?{}, ?{}, ?{}, ?{}, ?{}, ?{}, ?{}, ?2, ?2)", r == 0 ? "" : ", ",
                       base + 1, base + 2, base + 3, base + 4, base + 5, base + 6, base + 7, base + 8,
                       base + 9, base + 10);
  }
  // A taken id inserts nothing; the shortfall is then told apart below.
  sql += " ON CONFLICT(id) DO NOTHING";
  return sql;
}

}  // namespace

// Keeps a pointer to the database, which must outlive this object.
NewBlockRows::NewBlockRows(Database& db, std::string document_id, std::string now)
    : m_db(&db), m_document_id(std::move(document_id)), m_now(std::move(now)) {}

// Places the block after all rows written and waiting: with 5 written and 2 waiting it gets
// position 7. Rows given to append_at count too, whatever their position, so mixing the two calls
// can produce a position already in use.
StorageResult<void> NewBlockRows::append(const Block& block) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const auto waiting = static_cast<std::int64_t>(m_batch.size());
  if (m_count > kMax - waiting) return std::unexpected(StorageError::invalid_data("Block position overflow"));
  return append_at(block, m_count + waiting);
}

// Only queues the row until a limit is reached. An error returned here can therefore concern an
// earlier block of the same batch.
StorageResult<void> NewBlockRows::append_at(const Block& block, std::int64_t position) {
  Row row{block.id,
          kind_json(block.kind),
          block.content,
          core::json::to_json_text(block.properties.value()),
          block.content_hash,
          position,
          block.version,
          block.original_markdown,
          block.markdown_source,
          std::nullopt};
  if (block.body) row.body_json = core::rich_text::block_body_json(*block.body);
  // Counts the texts that grow with a block and leaves out id, kind and hash. One block above the
  // byte limit is sent at once with whatever was waiting. The sum has to come before the
  // push_back, which moves the row away.
  m_batch_bytes += row.content.size() + row.properties_json.size() +
                   (row.original_markdown ? row.original_markdown->size() : 0) +
                   (row.markdown_source ? row.markdown_source->size() : 0) +
                   (row.body_json ? row.body_json->size() : 0);
  m_batch.push_back(std::move(row));
  if (m_batch.size() >= kBatchRows || m_batch_bytes >= kBatchBytes) return flush();
  return {};
}

// Needed after the last block, since a batch below both limits waits until this call; with nothing
// waiting it succeeds without running SQL.
StorageResult<void> NewBlockRows::finish() { return flush(); }

// Writes the waiting rows with one INSERT. On failure the batch and m_count stay as they were.
StorageResult<void> NewBlockRows::flush() {
  if (m_batch.empty()) return {};
  const auto rows = static_cast<std::int64_t>(m_batch.size());
  // Declared out here because `insert` points into it until the end of the function.
  std::optional<Statement> partial;
  Statement* insert = nullptr;
  // The SQL depends on the number of rows. The full size recurs, so its statement is prepared once
  // and kept; a batch cut short by the byte limit or by finish gets its own.
  if (m_batch.size() == kBatchRows) {
    if (!m_full_batch) m_full_batch.emplace(TRY(m_db->prepare(new_block_insert_sql(kBatchRows))));
    insert = &*m_full_batch;
    insert->reset();
  } else {
    partial.emplace(TRY(m_db->prepare(new_block_insert_sql(m_batch.size()))));
    insert = &*partial;
  }
  TRY(insert->bind_text(1, m_document_id));
  TRY(insert->bind_text(2, m_now));
  for (std::size_t r = 0; r < m_batch.size(); ++r) {
    const Row& row = m_batch[r];
    // Same formula as in new_block_insert_sql: for row 1 the base is 2 + 10 = 12, so the id binds
    // to 13 and the body to 22.
    const int base = kSharedParameters + static_cast<int>(r) * kRowParameters;
    const auto optional_text = [&](int index, const std::optional<std::string>& text) {
      // NULL is bound explicitly, so a reused statement cannot carry over text from the previous
      // batch.
      return text ? insert->bind_text(index, *text) : insert->bind_null(index);
    };
    TRY(insert->bind_text(base + 1, row.id));
    TRY(insert->bind_int64(base + 2, row.position));
    TRY(insert->bind_text(base + 3, row.kind_json));
    TRY(insert->bind_text(base + 4, row.content));
    TRY(insert->bind_text(base + 5, row.properties_json));
    TRY(insert->bind_text(base + 6, row.content_hash));
    TRY(insert->bind_int64(base + 7, row.version));
    TRY(optional_text(base + 8, row.original_markdown));
    TRY(optional_text(base + 9, row.markdown_source));
    TRY(optional_text(base + 10, row.body_json));
  }
  TRY(insert->run());
  if (m_db->last_changes() != rows) {
    // Some id was taken: by another document, or by a row of this one.
    Statement owner = TRY(m_db->prepare(
        "SELECT document_id FROM blocks WHERE id = ?1 AND NOT (document_id = ?2 AND position = ?3)"));
    // Looks for each id anywhere but at the place meant for it, so rows that did go in are passed
    // over. If a batch holds one id at 0 and again at 1, the second is skipped by the insert; the
    // lookup for position 1 then finds the row at 0 and reports the repeat.
    for (std::size_t r = 0; r < m_batch.size(); ++r) {
      owner.reset();
      TRY(owner.bind_all(m_batch[r].id, m_document_id, m_batch[r].position));
      const bool taken = TRY(owner.step());
      if (!taken) continue;
      const std::string document_id = TRY(owner.column_text(0));
      if (document_id != m_document_id)
        return std::unexpected(StorageError::already_exists("block", m_batch[r].id));
      return std::unexpected(
          StorageError::invalid_data(fmt::format("block ID {} appears more than once", m_batch[r].id)));
    }
    // Reached when the count fell short but no id was found at another place.
    return std::unexpected(StorageError::invalid_data("block rows were not all written"));
  }
  m_count += rows;
  m_batch.clear();
  m_batch_bytes = 0;
  return {};
}

// A table name cannot be bound as a parameter, so `table` only selects one of two fixed statements
// and is never put into the SQL. Any other name is InvalidData, even if such a table exists.
StorageResult<void> ensure_exists(Database& db, std::string_view table, std::string_view id) {
  std::string_view sql;
  std::string_view entity;
  if (table == "workspaces") {
    sql = "SELECT 1 FROM workspaces WHERE id = ?1";
    entity = "workspace";
  } else if (table == "devices") {
    sql = "SELECT 1 FROM devices WHERE id = ?1";
    entity = "device";
  } else {
    return std::unexpected(StorageError::invalid_data("unsupported existence check"));
  }
  Statement query = TRY(db.prepare(sql));
  TRY(query.bind_all(id));
  const bool found = TRY(query.step());
  if (!found) return std::unexpected(StorageError::not_found(std::string(entity), std::string(id)));
  return {};
}

}  // namespace orvo::storage
