#include "storage/repository/document_rows.h"

#include <fmt/format.h>

#include <limits>
#include <string>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "storage/repository/persisted_json.h"
#include "storage/repository/sql_placeholders.h"
#include "storage/repository/stored_timestamp.h"

namespace orvo::storage {
namespace {

using core::model::Block;
using core::model::Document;

std::string kind_json(core::model::BlockKind kind) {
  std::string out;
  core::json::append_json_string(out, core::model::block_kind_name(kind));
  return out;
}

StorageResult<core::model::BlockProperties> read_properties_json(std::string_view text) {
  const core::json::Node node = TRY(from_json_result(core::json::parse(text)));
  return from_json_result(core::model::read_block_properties(&node));
}

// One row of "SELECT id, kind_json, content, properties_json, content_hash,
// version, original_markdown, markdown_source, body_json".
StorageResult<Block> read_block_row(const Statement& row) {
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

}  // namespace

StorageResult<std::optional<Document>> load_document(Database& db, std::string_view document_id) {
  Statement query = TRY(db.prepare(
      "SELECT workspace_id, parent_document_id, notebook_id, title, revision, status_json, is_favorite, "
      "created_at, updated_at FROM documents WHERE id = ?1"));
  TRY(query.bind_all(document_id));
  const bool found = TRY(query.step());
  if (!found) return std::optional<Document>();

  Document document;
  document.id = std::string(document_id);
  document.workspace_id = TRY(query.column_text(0));
  document.parent_document_id = TRY(query.column_optional_text(1));
  document.notebook_id = TRY(query.column_optional_text(2));
  document.title = TRY(query.column_text(3));
  document.revision = TRY(query.column_int64(4));
  const std::string status = TRY(query.column_text(5));
  const std::int64_t favorite = TRY(query.column_int64(6));
  const std::string created_at = TRY(query.column_text(7));
  const std::string updated_at = TRY(query.column_text(8));
  if (favorite != 0 && favorite != 1) {
    return std::unexpected(StorageError::invalid_data(
        fmt::format("document {} has invalid favorite state {}", document_id, favorite)));
  }
  document.is_favorite = favorite == 1;
  document.blocks = TRY(load_blocks(db, document_id));
  document.status = TRY(from_json_result(core::model::parse_document_status(status)));
  document.created_at = TRY(parse_timestamp(created_at));
  document.updated_at = TRY(parse_timestamp(updated_at));
  return std::optional<Document>(std::move(document));
}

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
  return index == known.blocks.size();
}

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

StorageResult<Document> load_existing_document(Database& db, std::string_view document_id) {
  std::optional<Document> document = TRY(load_document(db, document_id));
  if (!document) return std::unexpected(StorageError::not_found("document", std::string(document_id)));
  return *std::move(document);
}

StorageResult<void> persist_document(Database& db, const Document& document, core::Timestamp now) {
  Statement update = TRY(
      db.prepare("UPDATE documents SET parent_document_id = ?1, notebook_id = ?2, title = ?3, revision = ?4, "
                 "status_json = ?5, is_favorite = ?6, updated_at = ?7 WHERE id = ?8"));
  TRY(update.bind_all(document.parent_document_id, document.notebook_id, document.title, document.revision,
                      core::model::document_status_json(document.status), document.is_favorite,
                      format_timestamp(document.updated_at), document.id));
  TRY(update.run());
  if (db.last_changes() == 0) return std::unexpected(StorageError::not_found("document", document.id));
  return persist_blocks(db, document, now);
}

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
  upsert.reset();
  TRY(upsert.bind_all(block.id, document.id, position, kind_json(block.kind), block.content,
                      core::json::to_json_text(block.properties.value()), block.content_hash, block.version,
                      block.original_markdown, block.markdown_source, body, now));
  TRY(upsert.run());
  if (db.last_changes() == 0) return std::unexpected(StorageError::already_exists("block", block.id));
  return {};
}

StorageResult<void> upsert_block(Database& db, const Document& document, const Block& block,
                                 std::int64_t position, const std::string& now) {
  Statement upsert = TRY(prepare_block_upsert(db));
  return upsert_block(db, upsert, document, block, position, now);
}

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
  TRY(remove_gone.bind_all(document.id, count));
  return remove_gone.run();
}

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
