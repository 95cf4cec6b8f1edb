#pragma once
// Documents and their blocks as rows: one documents row per document, one
// blocks row per block at positions 0..n-1 in list order. These functions
// neither begin nor end a transaction: they run inside their caller's, on the
// store's one connection, and a caller that fails rolls back what they wrote.
// Stored JSON texts are compact; timestamps are in the stored form
// (stored_timestamp.h).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/document.h"
#include "storage/sqlite/database.h"
#include "storage/storage_error.h"

namespace orvo::storage {

// Whether a documents row is the workspace's inbox; written at insert only.
enum class DocumentRole : std::uint8_t { Ordinary, Inbox };

// The document with its blocks in position order, or nullopt when no
// documents row has `document_id`. Blocks are taken exactly as stored (no
// hash recomputed, nothing validated).
// Errors: Sqlite (a column of the wrong type), Serialization (a stored JSON
// text that does not read), InvalidData ("document {} has invalid favorite
// state {}", "invalid timestamp: {}").
[[nodiscard]] StorageResult<std::optional<core::model::Document>> load_document(Database& db,
                                                                                std::string_view document_id);

// The listing form of a document, read from its documents row alone: its
// blocks are never read. nullopt when no documents row has `document_id`.
// Errors: those load_document meets in the row (Sqlite, InvalidData
// "document {} has invalid favorite state {}" and "invalid timestamp: {}",
// Serialization of the status).
[[nodiscard]] StorageResult<std::optional<core::model::DocumentSummary>> load_document_summary(
    Database& db, std::string_view document_id);

// The listing form of every document of the workspace, of every status, in
// listing order (favourites first, then the most recently updated, ties by
// id), read in one statement from the documents rows alone; each is what
// load_document followed by Document::summary gives. Errors: as
// load_document_summary's, for the first row that fails.
[[nodiscard]] StorageResult<std::vector<core::model::DocumentSummary>> list_document_summaries(
    Database& db, std::string_view workspace_id);

// A stretch of a stored document for a reader that pages through it: the
// documents row's listing form and, in position order, up to `count` of its
// blocks from the first one, or from the one after the block
// `after_block_id`. When that id names no block of the document,
// `anchor_found` is false and `blocks` is empty.
struct DocumentBlockWindow {
  core::model::DocumentSummary document;
  bool anchor_found = true;
  core::model::Blocks blocks;
};

// The window of `document_id`, read in one snapshot (a read transaction, so
// the row and the blocks belong to the same revision) without the rest of
// the blocks: the cost follows `count`, not the document. Blocks are taken
// as load_document takes them. nullopt when no documents row has the id.
// Errors: those of load_document_summary, and of load_document for the
// blocks read (Sqlite, Serialization).
[[nodiscard]] StorageResult<std::optional<DocumentBlockWindow>> load_document_block_window(
    Database& db, std::string_view document_id, std::optional<std::string_view> after_block_id,
    std::size_t count);

// The revision of a stored document, its blocks left unread. Errors: NotFound
// {"document", id}, Sqlite.
[[nodiscard]] StorageResult<std::int64_t> load_document_revision(Database& db, std::string_view document_id);

// load_document, with a missing document as NotFound {"document", id}: the
// one helper for "load the document or not found".
[[nodiscard]] StorageResult<core::model::Document> load_existing_document(Database& db,
                                                                          std::string_view document_id);

// Whether the stored rows of `known.id` still say exactly what `known` holds,
// read without decoding any JSON: every column of the documents row that
// load_document reads, and block by block in position order the id, kind,
// content, content hash, version and both Markdown texts. Properties and body
// are left undecoded: the content hash covers them. A caller that loaded the
// document moments ago can then use it in place of a second load. Errors:
// Sqlite.
[[nodiscard]] StorageResult<bool> stored_document_matches(Database& db, const core::model::Document& known);

// Writes the documents row only (sync status 'local'); the caller follows it
// with persist_blocks in the same transaction. Errors: Sqlite (a duplicate
// id, a missing workspace, a notebook refused by the schema's triggers).
[[nodiscard]] StorageResult<void> insert_document(Database& db, const core::model::Document& document,
                                                  DocumentRole role);

// Updates the documents row (parent, notebook, title, revision, status,
// favourite, updated_at; never workspace, inbox flag, sync status or
// created_at), then persist_blocks with `now`. Errors: NotFound
// {"document", id}, or those of persist_blocks.
[[nodiscard]] StorageResult<void> persist_document(Database& db, const core::model::Document& document,
                                                   core::Timestamp now);

// Makes the stored blocks of the document exactly its list, at positions 0 to
// n-1. A block already stored for this document keeps its created_at; every
// written row gets updated_at `now` (a new row also created_at). Checks
// neither ids, versions nor hashes
// (run validate_blocks first). Errors: InvalidData "Block position overflow",
// AlreadyExists {"block", id} when the id is stored for another document,
// Serialization, Sqlite.
[[nodiscard]] StorageResult<void> persist_blocks(Database& db, const core::model::Document& document,
                                                 core::Timestamp now);

// Writes one block row of `document` at `position`: inserts it, or updates
// every column but created_at when the id is stored for the same document.
// `now` (stored format) is the new created_at and the updated_at. Errors:
// AlreadyExists {"block", id} when the id is stored for another document,
// Serialization, Sqlite. The one place the block upsert is written.
[[nodiscard]] StorageResult<void> upsert_block(Database& db, const core::model::Document& document,
                                               const core::model::Block& block, std::int64_t position,
                                               const std::string& now);
// The same through the upsert prepared once by prepare_block_upsert, for many
// rows in a row.
[[nodiscard]] StorageResult<Statement> prepare_block_upsert(Database& db);
[[nodiscard]] StorageResult<void> upsert_block(Database& db, Statement& upsert,
                                               const core::model::Document& document,
                                               const core::model::Block& block, std::int64_t position,
                                               const std::string& now);

// The blocks of a document that has none stored yet, written in list order at
// positions 0, 1, 2, ... as they come, a batch of rows per INSERT: every
// statement on blocks flushes the search index's pending terms into a new
// segment, so a row per statement made a large import mostly index merging.
// A batch holds at most kBatchRows rows or about kBatchBytes bytes of text,
// so what waits to be written stays bounded whatever the document's size.
// Checks neither ids, versions nor hashes (validate_block first). Errors:
// AlreadyExists {"block", id} when the id is stored for another document,
// InvalidData "block ID {} appears more than once" when it is one of this
// document's rows already, Serialization, Sqlite. append_at writes a new
// block of a document that has rows at a position of the caller's, which no
// row may hold (persist_changed_document's new blocks); a writer uses one of
// the two forms only.
class NewBlockRows {
 public:
  static constexpr std::size_t kBatchRows = 256;
  static constexpr std::size_t kBatchBytes = std::size_t{1} << 20;

  NewBlockRows(Database& db, std::string document_id, std::string now);
  [[nodiscard]] StorageResult<void> append(const core::model::Block& block);
  [[nodiscard]] StorageResult<void> append_at(const core::model::Block& block, std::int64_t position);
  // Writes the rows still waiting; call once, after the last append.
  [[nodiscard]] StorageResult<void> finish();
  // The rows appended so far.
  [[nodiscard]] std::int64_t count() const { return m_count; }

  struct Row {
    std::string id, kind_json, content, properties_json, content_hash;
    std::int64_t position = 0;
    std::int64_t version = 0;
    std::optional<std::string> original_markdown, markdown_source, body_json;
  };

 private:
  [[nodiscard]] StorageResult<void> flush();

  Database* m_db;
  std::string m_document_id;
  std::string m_now;
  std::vector<Row> m_batch;
  std::size_t m_batch_bytes = 0;
  std::int64_t m_count = 0;
  std::optional<Statement> m_full_batch;  // prepared once, for kBatchRows rows
};

// `table` must be "workspaces" or "devices" (else InvalidData "unsupported
// existence check", without touching the database). Errors: NotFound with
// entity "workspace" or "device", Sqlite.
[[nodiscard]] StorageResult<void> ensure_exists(Database& db, std::string_view table, std::string_view id);

}  // namespace orvo::storage
