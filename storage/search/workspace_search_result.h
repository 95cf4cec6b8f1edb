#pragma once
// WorkspaceSearchResult: one hit of a workspace search, a document (or a
// block in it) or a source file (or a chunk of it), and the reader that
// turns one row of a search query into it. Every search query selects the
// seven text columns result_kind, entity_id, container_id, title, location,
// excerpt, updated_at, in this order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sqlite/statement.h"
#include "storage/storage_error.h"

namespace orvo::core::json {
class JsonWriter;
}  // namespace orvo::core::json

namespace orvo::storage {

enum class WorkspaceSearchResultKind : std::uint8_t { Document, Source };

// "document", "source".
[[nodiscard]] std::string_view workspace_search_result_kind_name(WorkspaceSearchResultKind kind);

struct WorkspaceSearchResult {
  WorkspaceSearchResultKind kind = WorkspaceSearchResultKind::Document;
  std::optional<std::string> document_id;
  std::optional<std::string> block_id;
  std::optional<std::string> source_file_id;
  std::optional<std::string> source_chunk_id;
  std::string title;
  std::string location;
  std::string excerpt;
  std::string updated_at;  // as stored, not re-parsed
  friend bool operator==(const WorkspaceSearchResult&, const WorkspaceSearchResult&) = default;
};

// Keys kind, documentId?, blockId?, sourceFileId?, sourceChunkId?, title,
// location, excerpt, updatedAt; the optional ones left out when absent.
void write_workspace_search_result(core::json::JsonWriter& out, const WorkspaceSearchResult& result);
[[nodiscard]] std::string workspace_search_results_json(const std::vector<WorkspaceSearchResult>& results);

// Reads the current row of a search query. The older location labels
// "页面标题" and "页面正文" are answered as "文档标题" and "文档正文".
// Errors: Sqlite — a column that is NULL or not text (the layer's type
// error), or a result kind other than document, document_block, source and
// source_chunk ("unknown workspace search result kind {}", a conversion
// error of column 0).
[[nodiscard]] StorageResult<WorkspaceSearchResult> map_search_row(const Statement& row);

// Steps through every row and maps each, in row order; the first failing row
// ends the collection with its error and no list.
[[nodiscard]] StorageResult<std::vector<WorkspaceSearchResult>> collect_search_rows(Statement& query);

}  // namespace orvo::storage
