#include "storage/search/workspace_search_result.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include "core/json/json_writer.h"

namespace orvo::storage {

std::string_view workspace_search_result_kind_name(WorkspaceSearchResultKind kind) {
  return kind == WorkspaceSearchResultKind::Document ? "document" : "source";
}

void write_workspace_search_result(core::json::JsonWriter& out, const WorkspaceSearchResult& r) {
  out.begin_object();
  out.key("kind").string(workspace_search_result_kind_name(r.kind));
  if (r.document_id) out.key("documentId").string(*r.document_id);
  if (r.block_id) out.key("blockId").string(*r.block_id);
  if (r.source_file_id) out.key("sourceFileId").string(*r.source_file_id);
  if (r.source_chunk_id) out.key("sourceChunkId").string(*r.source_chunk_id);
  out.key("title").string(r.title);
  out.key("location").string(r.location);
  out.key("excerpt").string(r.excerpt);
  out.key("updatedAt").string(r.updated_at);
  out.end_object();
}

std::string workspace_search_results_json(const std::vector<WorkspaceSearchResult>& results) {
  core::json::JsonWriter out;
  out.begin_array();
  for (const WorkspaceSearchResult& result : results) write_workspace_search_result(out, result);
  out.end_array();
  return out.take();
}

StorageResult<WorkspaceSearchResult> map_search_row(const Statement& row) {
  const std::string row_kind = TRY(row.column_text(0));
  std::string entity_id = TRY(row.column_text(1));
  std::string container_id = TRY(row.column_text(2));

  WorkspaceSearchResult result;
  if (row_kind == "document") {
    result.kind = WorkspaceSearchResultKind::Document;
    result.document_id = std::move(entity_id);
  } else if (row_kind == "document_block") {
    result.kind = WorkspaceSearchResultKind::Document;
    result.document_id = std::move(container_id);
    result.block_id = std::move(entity_id);
  } else if (row_kind == "source") {
    result.kind = WorkspaceSearchResultKind::Source;
    result.source_file_id = std::move(entity_id);
  } else if (row_kind == "source_chunk") {
    result.kind = WorkspaceSearchResultKind::Source;
    result.source_file_id = std::move(container_id);
    result.source_chunk_id = std::move(entity_id);
  } else {
    return std::unexpected(StorageError::sqlite(
        {SQLITE_MISMATCH, SQLITE_MISMATCH,
         fmt::format("conversion error of column 0 (TEXT): unknown workspace search result kind {}",
                     row_kind)}));
  }

  result.location = TRY(row.column_text(4));
  // Rows indexed before the labels were renamed still carry the old ones.
  if (result.location == "页面标题") result.location = "文档标题";
  if (result.location == "页面正文") result.location = "文档正文";
  result.title = TRY(row.column_text(3));
  result.excerpt = TRY(row.column_text(5));
  result.updated_at = TRY(row.column_text(6));
  return result;
}

StorageResult<std::vector<WorkspaceSearchResult>> collect_search_rows(Statement& query) {
  std::vector<WorkspaceSearchResult> results;
  while (TRY(query.step())) {
    WorkspaceSearchResult result = TRY(map_search_row(query));
    results.push_back(std::move(result));
  }
  return results;
}

}  // namespace orvo::storage
