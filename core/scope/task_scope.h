#pragma once
// TaskScope: the frozen statement of what one agent task may discover, read,
// write and do, with every document, Block and source file it may read pinned
// as it was when the task began. Plain values: a copy is deep and independent,
// and two records are equal when every field is (texts by bytes, lists in
// order, `frozen_at` to the nanosecond, absent optionals equal only to absent
// ones). The records accept any text and integer; validation decides meaning.
// Their JSON forms are in scope_json.h.
//
// The operations on a scope (validation, discovery, the checks of live
// records against it, adding source files, and the builders that freeze a
// scope from the current documents) are pure apart from the UTC clock they
// are given; every failure is a DomainError, InvalidTaskScope with a fixed
// English message unless stated otherwise. scope_rules.h holds the two small
// functions they share with other code.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain_error.h"
#include "core/source/source_parse_status.h"
#include "core/time/timestamp.h"
#include "core/time/utc_clock.h"

namespace orvo::core::model {
struct Block;
struct Document;
}  // namespace orvo::core::model

namespace orvo::core::source {
struct SourceFile;
}

namespace orvo::core::scope {

// How far a task reaches: "blocks", "document", "collection", "workspace".
enum class ScopeLevel : std::uint8_t { Blocks, Document, Collection, Workspace };
// How a task reads its scope: "relevant", "full-coverage".
enum class ReadMode : std::uint8_t { Relevant, FullCoverage };
// The write contract of a document task: "replaceSelection", "editBlocks",
// "insertAfterAnchor".
enum class DocumentWriteMode : std::uint8_t { ReplaceSelection, EditBlocks, InsertAfterAnchor };

[[nodiscard]] std::string_view scope_level_text(ScopeLevel level);
[[nodiscard]] std::string_view read_mode_text(ReadMode mode);
[[nodiscard]] std::string_view document_write_mode_text(DocumentWriteMode mode);

// The result limit every workspace discovery is built with.
inline constexpr std::uint64_t kWorkspaceDiscoveryMaxResults = 16;

struct DiscoveryScope {
  std::vector<std::string> collection_ids;
  std::optional<std::string> query;
  std::optional<std::uint64_t> max_results;
  std::vector<std::string> additional_queries;
  std::vector<std::string> candidate_note_ids;
  std::vector<std::string> initial_candidate_note_ids;
  std::vector<std::string> pinned_note_ids;
  std::vector<std::string> approved_expansion_note_ids;

  // The audit of a workspace discovery: `collection_id` as the one
  // collection, the query (present even when empty), the limit 16 and the
  // lists as given. Validates nothing. The default value is the empty
  // discovery scope.
  [[nodiscard]] static DiscoveryScope for_workspace(std::string_view collection_id, std::string query,
                                                    std::vector<std::string> additional_queries,
                                                    std::vector<std::string> candidate_note_ids,
                                                    std::vector<std::string> initial_candidate_note_ids,
                                                    std::vector<std::string> pinned_note_ids,
                                                    std::vector<std::string> approved_expansion_note_ids);

  friend bool operator==(const DiscoveryScope&, const DiscoveryScope&) = default;
};

struct FrozenDocument {
  std::string document_id;
  std::int64_t revision = 0;
  friend bool operator==(const FrozenDocument&, const FrozenDocument&) = default;
};

struct FrozenBlock {
  std::string block_id;
  std::int64_t version = 0;
  std::string content_hash;
  friend bool operator==(const FrozenBlock&, const FrozenBlock&) = default;
};

struct FrozenSourceFile {
  std::string source_file_id;
  std::string content_hash;
  std::int64_t chunk_count = 0;
  std::optional<std::string> chunk_set_hash;
  source::SourceParseStatus parse_status = source::SourceParseStatus::Pending;

  // The snapshot of a source file as it is now: id, content hash, chunk count,
  // chunk-set hash and parse status copied. Checks nothing.
  [[nodiscard]] static FrozenSourceFile from_source(const source::SourceFile& source);

  friend bool operator==(const FrozenSourceFile&, const FrozenSourceFile&) = default;
};

struct ReadScope {
  std::vector<std::string> note_ids;
  std::vector<std::string> block_ids;
  std::vector<std::string> source_file_ids;
  std::vector<FrozenDocument> frozen_documents;
  std::vector<FrozenBlock> frozen_blocks;
  std::vector<FrozenSourceFile> frozen_source_files;
  ReadMode mode = ReadMode::Relevant;
  Timestamp frozen_at;
  friend bool operator==(const ReadScope&, const ReadScope&) = default;
};

struct WriteScope {
  std::vector<std::string> note_ids;
  std::vector<std::string> block_ids;
  bool allow_create_draft = false;
  bool allow_insert_adjacent = false;
  std::optional<std::string> insert_after_block_id;
  friend bool operator==(const WriteScope&, const WriteScope&) = default;
};

struct ActionScope {
  bool allow_rename = false;
  bool allow_move = false;
  bool allow_archive = false;
  bool allow_delete = false;
  bool allow_large_delete = false;
  friend bool operator==(const ActionScope&, const ActionScope&) = default;
};

struct FrozenSelectionBlock {
  std::string block_id;
  std::string content_hash;
  std::string source_hash;
  std::uint64_t source_length = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const FrozenSelectionBlock&, const FrozenSelectionBlock&) = default;
};

struct TaskSelectionSnapshot {
  std::string document_id;
  std::int64_t document_revision = 0;
  std::vector<FrozenSelectionBlock> blocks;
  friend bool operator==(const TaskSelectionSnapshot&, const TaskSelectionSnapshot&) = default;
};

struct ConversationSeed {
  std::string task_id;
  std::string message_id;
  std::string content_hash;
  friend bool operator==(const ConversationSeed&, const ConversationSeed&) = default;
};

// One selected range of a selection task: UTF-8 byte offsets into the
// Block's Markdown source (its markdownSource, else its content).
struct BlockSelectionRange {
  std::string block_id;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const BlockSelectionRange&, const BlockSelectionRange&) = default;
};

struct TaskScope {
  std::string task_id;
  std::string instruction;
  ScopeLevel level = ScopeLevel::Blocks;
  DiscoveryScope discovery_scope;
  ReadScope read_scope;
  WriteScope write_scope;
  ActionScope action_scope;
  std::optional<DocumentWriteMode> document_write_mode;
  std::optional<TaskSelectionSnapshot> selection_snapshot;
  std::optional<ConversationSeed> conversation_seed;

  // --- Validation (scope_validation.cpp) ---

  // ScopeNotFrozen when `frozen_at` is later than `now` (to the nanosecond;
  // equal passes), then "task ID and initial instruction are required" when
  // either is blank.
  [[nodiscard]] DomainResult<void> validate_frozen(Timestamp now) const;
  // The internal consistency of a frozen scope: validate_frozen, the five id
  // lists, the frozen documents, Blocks and source files against the read
  // lists, write within read, the insert anchor, document-level writing, the
  // write-mode contracts, the selection and the conversation seed, in that
  // order; the first failure wins. The discovery and the read mode are not
  // looked at. Reads no store and no document.
  [[nodiscard]] DomainResult<void> validate_task_snapshot(Timestamp now) const;

  // --- Workspace discovery (scope_discovery.cpp) ---

  // Replaces the discovery and validates it (not the rest of the scope).
  [[nodiscard]] DomainResult<TaskScope> with_workspace_discovery(DiscoveryScope discovery) &&;
  // The discovery against its fixed bounds and the read lists: a workspace
  // level, one collection, maxResults 16, at most 4 unique trimmed queries of
  // at most 512 bytes, 1 to 64 candidates, at most 16 initial candidates,
  // approvals among the candidates, and read sources that the discovery
  // justifies.
  [[nodiscard]] DomainResult<void> validate_workspace_discovery() const;
  // True when the discovery differs from the empty one.
  [[nodiscard]] bool has_workspace_discovery_audit() const;

  // --- Checks of live records against the scope (scope_checks.cpp) ---
  // Each reads the clock again and runs validate_frozen first.

  // Membership by exact text: DocumentReadOutOfScope, BlockReadOutOfScope or
  // SourceFileReadOutOfScope with the id when it is not a read id.
  [[nodiscard]] DomainResult<void> require_read_document(std::string_view document_id,
                                                         const UtcClock& clock = system_utc_clock()) const;
  [[nodiscard]] DomainResult<void> require_read_block(std::string_view block_id,
                                                      const UtcClock& clock = system_utc_clock()) const;
  [[nodiscard]] DomainResult<void> require_read_source_file(std::string_view source_file_id,
                                                            const UtcClock& clock = system_utc_clock()) const;
  // Membership, then the live record against its first snapshot: "... has no
  // frozen snapshot" without one; StaleReadDocument, StaleReadBlock or
  // StaleReadSourceFile when it changed since the freeze.
  [[nodiscard]] DomainResult<void> require_frozen_document(const model::Document& document,
                                                           const UtcClock& clock = system_utc_clock()) const;
  [[nodiscard]] DomainResult<void> require_frozen_block(const model::Block& block,
                                                        const UtcClock& clock = system_utc_clock()) const;
  [[nodiscard]] DomainResult<void> require_frozen_source_file(
      const source::SourceFile& source, const UtcClock& clock = system_utc_clock()) const;
  // The frozen text selection against the current document: success without
  // a selection; otherwise the document at the frozen revision and the
  // selected Blocks still contiguous, unchanged, and with their Markdown
  // source, its hash and both offsets (on UTF-8 boundaries) as frozen.
  [[nodiscard]] DomainResult<void> require_frozen_selection(const model::Document& document,
                                                            const UtcClock& clock = system_utc_clock()) const;
  // Replaces the readable source files (each checked with SourceFile::validate
  // first) and their snapshots, stamps `frozen_at` anew and validates the
  // whole scope with a second reading of the clock.
  [[nodiscard]] DomainResult<TaskScope> with_source_files(std::span<const source::SourceFile> sources,
                                                          const UtcClock& clock = system_utc_clock()) &&;

  // --- Builders (scope_freeze.cpp) ---
  // Each freezes a scope from the documents as passed in (read together in
  // one consistent view); the task id and instruction are copied untrimmed.
  // `frozen_at` is the first reading of the clock.

  // A read-only scope over one whole active, non-empty document.
  [[nodiscard]] static DomainResult<TaskScope> for_document_read(std::string task_id, std::string instruction,
                                                                 const model::Document& document,
                                                                 const UtcClock& clock = system_utc_clock());
  // Insert new Blocks after one confirmed anchor Block of an active document.
  [[nodiscard]] static DomainResult<TaskScope> for_document_insert(
      std::string task_id, std::string instruction, const model::Document& document,
      std::string_view anchor_block_id, const UtcClock& clock = system_utc_clock());
  // As for_document_insert, with the write mode "insertAfterAnchor".
  [[nodiscard]] static DomainResult<TaskScope> for_document_agent_insert(
      std::string task_id, std::string instruction, const model::Document& document,
      std::string_view anchor_block_id, const UtcClock& clock = system_utc_clock());
  // Edit the listed Blocks. Checks only that every id names a Block
  // (BlockNotFound); validates nothing, its callers do.
  [[nodiscard]] static DomainResult<TaskScope> for_document_blocks(
      std::string task_id, std::string instruction, const model::Document& document,
      std::vector<std::string> block_ids, const UtcClock& clock = system_utc_clock());
  // Replace a text selection of contiguous Blocks.
  [[nodiscard]] static DomainResult<TaskScope> for_document_selection(
      std::string task_id, std::string instruction, const model::Document& document,
      std::vector<BlockSelectionRange> ranges, const UtcClock& clock = system_utc_clock());
  // Read source documents of one workspace and write the one Block of an
  // output document.
  [[nodiscard]] static DomainResult<TaskScope> for_workspace_draft(
      std::string task_id, std::string instruction, std::span<const model::Document> source_documents,
      const model::Document& output_document, const UtcClock& clock = system_utc_clock());

  friend bool operator==(const TaskScope&, const TaskScope&) = default;
};

}  // namespace orvo::core::scope
