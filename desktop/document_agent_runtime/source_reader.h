#pragma once
// How the document agent reads imported sources: a text search over the
// chunks of named source files and the reading of named chunks, both through
// the store's task-source chunk scan, which also proves each file is still a
// readable source of the task. A failure is one code; the store's own error
// is dropped and nothing partial is returned.
//
// RepositoryDocumentAgentSourceReader borrows the run's store (it must not
// outlive it) and only reads; it runs on the thread that drives the run.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/source/source_records.h"
#include "desktop/document_agent_runtime/tool_results.h"

namespace orvo::storage {
class ProfileStore;
}

namespace orvo::desktop::document_agent_runtime {

// Chunks per page of the scan.
inline constexpr std::int64_t kSourceReaderPageSize = 16;

// One matching chunk.
struct DocumentAgentSourceSearchHit {
  std::string source_file_id;
  std::string chunk_id;
  std::string file_name;
  std::optional<std::string> heading;
  std::optional<std::int64_t> page_number;
  std::string excerpt;  // compact_text of the chunk's text, 240 characters
  std::string chunk_hash;
  friend bool operator==(const DocumentAgentSourceSearchHit&, const DocumentAgentSourceSearchHit&) = default;
};

// Where `lowered_query` (already lower-cased) first occurs in `text` lower-cased
// with the full default mapping: a byte offset in the lower-cased text, the
// search's first sort key. Nothing when it does not occur.
[[nodiscard]] std::optional<std::size_t> lowered_match_offset(std::string_view text,
                                                              std::string_view lowered_query);

// The seven keys of a hit in a tool result; absent heading or page as null.
[[nodiscard]] nlohmann::json source_search_hit_json(const DocumentAgentSourceSearchHit& hit);

// A chunk read whole, with its file's name. Never persisted.
struct DocumentAgentSourceChunk {
  core::source::SourceChunk chunk;
  std::string file_name;
  friend bool operator==(const DocumentAgentSourceChunk&, const DocumentAgentSourceChunk&) = default;
};

class DocumentAgentSourceReader {
 public:
  virtual ~DocumentAgentSourceReader() = default;
  // Chunks whose lower-cased text holds the lower-cased query, best first:
  // by the byte offset of the first occurrence in the lower-cased text, then
  // ordinal, then the order found (files as requested). At most `limit`.
  [[nodiscard]] virtual ToolStateResult<std::vector<DocumentAgentSourceSearchHit>> search(
      std::string_view task_id, std::span<const std::string> source_file_ids, std::string_view query,
      std::size_t limit) = 0;
  // One chunk per requested id, in request order. ObjectNotInScope for an id
  // not among the named files' chunks or requested twice.
  [[nodiscard]] virtual ToolStateResult<std::vector<DocumentAgentSourceChunk>> read_chunks(
      std::string_view task_id, std::span<const std::string> source_file_ids,
      std::span<const std::string> chunk_ids) = 0;
};

class RepositoryDocumentAgentSourceReader final : public DocumentAgentSourceReader {
 public:
  explicit RepositoryDocumentAgentSourceReader(storage::ProfileStore& store) : m_store(&store) {}

  [[nodiscard]] ToolStateResult<std::vector<DocumentAgentSourceSearchHit>> search(
      std::string_view task_id, std::span<const std::string> source_file_ids, std::string_view query,
      std::size_t limit) override;
  [[nodiscard]] ToolStateResult<std::vector<DocumentAgentSourceChunk>> read_chunks(
      std::string_view task_id, std::span<const std::string> source_file_ids,
      std::span<const std::string> chunk_ids) override;

 private:
  storage::ProfileStore* m_store;
};

}  // namespace orvo::desktop::document_agent_runtime
