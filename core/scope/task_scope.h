#pragma once
// TaskScope: the frozen statement of what one agent task may discover, read,
// write and do, with every document, Block and source file it may read pinned
// as it was when the task began. Plain values: a copy is deep and independent,
// and two records are equal when every field is (texts by bytes, lists in
// order, `frozen_at` to the nanosecond, absent optionals equal only to absent
// ones). The records accept any text and integer; validation decides meaning.
// Their JSON forms are in scope_json.h.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/source/source_parse_status.h"
#include "core/time/timestamp.h"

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
  friend bool operator==(const TaskScope&, const TaskScope&) = default;
};

}  // namespace orvo::core::scope
