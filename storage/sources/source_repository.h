#pragma once
// The source_files and source_chunks rows: the codec between SourceFile /
// SourceChunk records and their columns, the row-level functions that the
// source operations (here and in later families) call on a connection or
// inside their caller's transaction, and the recovery of parses cut off by an
// exit. The operations of SourceStore (source_store.h) are built on these.
//
// Stored forms: enumerations with underscores ("workspace_knowledge",
// "chunked_retrieval"), never the hyphenated JSON texts; times with exactly
// nine fraction digits and "Z" (format_timestamp), read back with any offset.
// Every record read is validated; a failure is Domain. Undecodable values
// are InvalidData "unknown persisted {kind} {text}" / "invalid timestamp: ...".
//
// Chunk rows are bounded in bytes (the local safety limits: chunk id 128,
// heading 4,096, text 4,194,304), checked in SQL before any chunk column is
// loaded; a row over a bound is InvalidData "persisted source chunk exceeds
// local safety limits".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/source/source_records.h"
#include "core/time/timestamp.h"
#include "storage/sqlite/database.h"
#include "storage/storage_error.h"

namespace orvo::storage {

inline constexpr std::int64_t kMaxStoredChunkIdBytes = 128;
inline constexpr std::int64_t kMaxStoredChunkHeadingBytes = 4'096;
inline constexpr std::int64_t kMaxStoredChunkTextBytes = 4'194'304;

// The fixed parse error of a parse that an exit cut off.
inline constexpr std::string_view kInterruptedParseError = "上次解析因应用退出而中断，请重试";

// Column texts of the enumerations.
[[nodiscard]] std::string_view source_format_column(core::source::SourceFileFormat format);
[[nodiscard]] std::string_view source_lifecycle_column(core::source::SourceLifecycle lifecycle);
[[nodiscard]] std::string_view source_extraction_strategy_column(
    core::source::SourceExtractionStrategy strategy);
// Decoders of one stored column. Errors: InvalidData "unknown persisted
// {kind} {text}" with the kind "source format", "source lifecycle", "source
// parse status" or "source extraction strategy".
[[nodiscard]] StorageResult<core::source::SourceFileFormat> decode_source_format(std::string_view text);
[[nodiscard]] StorageResult<core::source::SourceLifecycle> decode_source_lifecycle(std::string_view text);
[[nodiscard]] StorageResult<core::source::SourceParseStatus> decode_parse_status(std::string_view text);
[[nodiscard]] StorageResult<core::source::SourceExtractionStrategy> decode_extraction_strategy(
    std::string_view text);

// (ensure_workspace, NotFound("workspace", id), is in notebook_rows.h.)

// The decoded and validated source, or nullopt when no row has that id.
[[nodiscard]] StorageResult<std::optional<core::source::SourceFile>> load_source_file(
    Database& db, std::string_view source_file_id);
// Inserts all eighteen columns; does not validate (its callers do).
[[nodiscard]] StorageResult<void> insert_source_file(Database& db, const core::source::SourceFile& file);
// Validates, then rewrites every column but created_at; NotFound("source
// file", id) unless exactly one row changed.
[[nodiscard]] StorageResult<void> persist_source_file(Database& db, const core::source::SourceFile& file);

// InvalidData "source file {} is frozen by task {}" when a task_source_files
// row names the source (the first row's task).
[[nodiscard]] StorageResult<void> ensure_source_is_unbound(Database& db, std::string_view source_file_id);

// The byte bounds over every chunk of one source, or of one chunk row.
[[nodiscard]] StorageResult<void> ensure_source_chunk_rows_bounded(Database& db,
                                                                   std::string_view source_file_id);
[[nodiscard]] StorageResult<void> ensure_source_chunk_row_bounded(Database& db, std::int64_t row_id);

// Validates the chunk, then inserts its seven columns.
[[nodiscard]] StorageResult<void> insert_source_chunk(Database& db, const core::source::SourceChunk& chunk);
// The bounds of the whole source, then all its chunks in ordinal order, each
// validated; their sourceFileId is the argument.
[[nodiscard]] StorageResult<std::vector<core::source::SourceChunk>> load_source_chunks(
    Database& db, std::string_view source_file_id);
// The current row of a statement selecting "chunk_id, ordinal, heading,
// page_number, text, content_hash", as a chunk of `source_file_id`; not
// validated.
[[nodiscard]] StorageResult<core::source::SourceChunk> read_source_chunk_columns(
    const Statement& row, std::string_view source_file_id);
// The bounds of that row, then the chunk read from it, validated.
// NotFound("source chunk", row id) when the row is gone.
[[nodiscard]] StorageResult<core::source::SourceChunk> load_source_chunk_row(Database& db,
                                                                             std::int64_t row_id);
// The chunk with the lowest ordinal, or nullopt when the source has none.
[[nodiscard]] StorageResult<std::optional<core::source::SourceChunk>> load_first_source_chunk(
    Database& db, std::string_view source_file_id);
// That chunk of that source, or nullopt.
[[nodiscard]] StorageResult<std::optional<core::source::SourceChunk>> load_source_chunk_for_source(
    Database& db, std::string_view source_file_id, std::string_view chunk_id);

// Every source in status parsing that no task froze, oldest update first,
// becomes failed with kInterruptedParseError and `now` as updated_at, its
// chunks deleted; rows are written directly. Runs in its own BEGIN IMMEDIATE
// transaction, begun only when a read finds such a source (so an open with
// nothing to recover never waits for another connection's write lock).
// Answers the number of sources.
[[nodiscard]] StorageResult<std::int64_t> recover_interrupted_source_parses(Database& db,
                                                                            core::Timestamp now);

}  // namespace orvo::storage
