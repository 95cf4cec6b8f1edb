#pragma once
// SourceStore: the source files and chunks of one ProfileStore, defined in
// source_repository.cpp (the rows and their codec are in
// source_repository.h) and source_file_paths.cpp. It borrows the store and
// must not outlive it.
//
// Parse-status transitions (a source that any task froze refuses them all
// with InvalidData "source file {} is frozen by task {}"):
//   (none)                 create_source_file      -> pending
//   pending, failed, stale begin_source_parsing    -> parsing
//   pending, parsing       replace_source_chunks   -> ready
//   any                    mark_source_file_failed -> failed
//   parsing, not frozen    opening with recovery   -> failed
// Each write checks and validates on the store's connection first, then runs
// one BEGIN IMMEDIATE transaction; a failure leaves nothing of it. Times come
// from the store's clock.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/source/source_records.h"
#include "storage/storage_error.h"

namespace orvo::storage {

class StoreHandle;

class SourceStore {
 public:
  explicit SourceStore(StoreHandle& store) : m_store(&store) {}

  // The stored local_path of every source file of the store's workspace.
  // Errors: Sqlite.
  [[nodiscard]] StorageResult<std::vector<std::string>> list_source_file_paths();

  // Stores a new pending source. Errors: Domain (validation); InvalidData "a
  // new source file must start in the pending parse state"; NotFound
  // ("workspace", id); AlreadyExists("source file", id); Sqlite.
  [[nodiscard]] StorageResult<core::source::SourceFile> create_source_file(
      const core::source::SourceFile& file);

  // NotFound("source file", id) when absent.
  [[nodiscard]] StorageResult<core::source::SourceFile> get_source_file(std::string_view source_file_id);

  // The workspace's sources (of one lifecycle when given), newest update
  // first, ties by id. Errors: NotFound("workspace", id), the decoder's.
  [[nodiscard]] StorageResult<std::vector<core::source::SourceFile>> list_source_files(
      std::string_view workspace_id, std::optional<core::source::SourceLifecycle> lifecycle = std::nullopt);

  // All chunks in ordinal order; one chunk over the byte bounds refuses the
  // whole source. Errors: NotFound("source file", id), InvalidData, Domain.
  [[nodiscard]] StorageResult<std::vector<core::source::SourceChunk>> list_source_chunks(
      std::string_view source_file_id);
  // The chunk with the lowest ordinal / that chunk of the source; nullopt
  // when absent, NotFound("source file", id) when the source is.
  [[nodiscard]] StorageResult<std::optional<core::source::SourceChunk>> first_source_chunk(
      std::string_view source_file_id);
  [[nodiscard]] StorageResult<std::optional<core::source::SourceChunk>> get_source_chunk(
      std::string_view source_file_id, std::string_view chunk_id);
  // The ids of the chunks just before and just after `ordinal` in reading
  // order, each nullopt at its end; a reader pages through the whole text
  // with them one chunk at a time.
  struct ChunkNeighbours {
    std::optional<std::string> previous;
    std::optional<std::string> next;
  };
  [[nodiscard]] StorageResult<ChunkNeighbours> source_chunk_neighbours(std::string_view source_file_id,
                                                                       std::int64_t ordinal);

  // Pending, failed or stale -> parsing, its chunks deleted. Errors: NotFound;
  // InvalidData "source file {} is outside workspace {}", frozen, "source
  // file {} cannot begin parsing while it is {Parsing|Ready}".
  [[nodiscard]] StorageResult<core::source::SourceFile> begin_source_parsing(std::string_view workspace_id,
                                                                             std::string_view source_file_id);

  // Pending or parsing -> ready with these chunks (in ordinal order) and
  // strategy. Errors: NotFound; InvalidData frozen, "source file {} cannot
  // store chunks while it is {Ready|Failed|Stale}", "all chunks must belong to
  // the named source file"; Domain (the chunk-set hash's refusals).
  [[nodiscard]] StorageResult<core::source::SourceFile> replace_source_chunks(
      std::string_view source_file_id, std::span<const core::source::SourceChunk> chunks,
      core::source::SourceExtractionStrategy strategy);

  // Any status -> failed with `parse_error` stored as given, chunks deleted.
  // Errors: InvalidData "source parse error must not be empty", NotFound,
  // frozen.
  [[nodiscard]] StorageResult<core::source::SourceFile> mark_source_file_failed(
      std::string_view source_file_id, std::string_view parse_error);

  // Every unfrozen parse becomes failed (the store's open runs this first).
  [[nodiscard]] StorageResult<std::int64_t> recover_interrupted_source_parses();

  // --- The library lifecycle (source_library.cpp) ---
  //
  // Kinds by record: unbound temporary (no task_source_files row), bound
  // temporary, library source ("workspace-knowledge"), and tombstone
  // (temporary with removedFromLibraryAt: removed from the library while a
  // task or a cloud upload still needs it). Refusals are InvalidData with the
  // texts below and change nothing; an absent source is NotFound("source
  // file", id).

  // Whether any task froze the source.
  [[nodiscard]] StorageResult<bool> source_has_task_bindings(std::string_view source_file_id);
  // A ready, non-tombstone source becomes (or stays) library material with a
  // new updatedAt. Refusals: "a source removed from the library cannot be
  // promoted again", "only a ready source can become workspace knowledge".
  [[nodiscard]] StorageResult<core::source::SourceFile> promote_source_to_workspace_knowledge(
      std::string_view source_file_id);
  // A bound or cloud-reconciling library source becomes a tombstone, its
  // cloud mirror's removal queued in the same transaction. Refusals: "only
  // workspace knowledge can be removed from the library", "only task-bound or
  // Cloud-reconciling workspace knowledge can be retained after removal";
  // NotFound("workspace knowledge source", id) when the row changed meanwhile.
  [[nodiscard]] StorageResult<core::source::SourceFile> retain_removed_workspace_knowledge_source(
      std::string_view source_file_id);
  // Deletes an unbound library source's row (chunks and search rows go with
  // it), its cloud mirror's removal queued first. Refusals: "only workspace
  // knowledge can be deleted through library removal", frozen.
  [[nodiscard]] StorageResult<core::source::SourceFile> delete_unbound_workspace_knowledge_source(
      std::string_view source_file_id);
  // The source when it is an unbound temporary source (any parse status).
  // Refusals: "workspace knowledge and removal tombstones must not be
  // deleted through temporary-source cleanup", frozen.
  [[nodiscard]] StorageResult<core::source::SourceFile> get_unbound_temporary_source(
      std::string_view source_file_id);
  [[nodiscard]] StorageResult<core::source::SourceFile> delete_unbound_temporary_source(
      std::string_view source_file_id);
  // The source when it is an unbound tombstone (cloud uploads not looked at).
  // Refusals: "source has no pending deletion tombstone", frozen.
  [[nodiscard]] StorageResult<core::source::SourceFile> get_unbound_removed_workspace_knowledge_source(
      std::string_view source_file_id);
  [[nodiscard]] StorageResult<core::source::SourceFile> delete_unbound_removed_workspace_knowledge_source(
      std::string_view source_file_id);
  // The workspace's unbound temporary sources (tombstones excluded), newest
  // update first, ties by id. Errors: NotFound("workspace", id).
  [[nodiscard]] StorageResult<std::vector<core::source::SourceFile>> list_unbound_temporary_source_files(
      std::string_view workspace_id);
  // The tombstones of every workspace that no task names and no unfinished
  // ("pending", "processing", "failed") cloud upload needs, oldest removal
  // first, ties by id.
  [[nodiscard]] StorageResult<std::vector<core::source::SourceFile>>
  list_unbound_removed_workspace_knowledge_sources();
  // Every source frozen by a task whose primary document is `document_id`,
  // whatever its lifecycle, newest update first. Errors: NotFound
  // ("workspace"), NotFound("document"); InvalidData "document {} is outside
  // workspace {}".
  [[nodiscard]] StorageResult<std::vector<core::source::SourceFile>> list_document_source_files(
      std::string_view workspace_id, std::string_view document_id);

 private:
  StoreHandle* m_store;
};

}  // namespace orvo::storage
