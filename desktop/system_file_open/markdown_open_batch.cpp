/*
 * Writes a finished batch as the JSON object the page receives, with the results in batch order. A
 * result's document and error are written independently, each when present, so the exactly-one
 * rule must already hold in the data.
 */
#include "desktop/system_file_open/markdown_open_batch.h"

#include "core/json/json_writer.h"

namespace orvo::desktop::system_file_open {

std::string pending_markdown_open_batch_json(const PendingMarkdownOpenBatch& batch) {
  core::json::JsonWriter out;
  out.begin_object();
  out.key("batchId").string(batch.batch_id);
  out.key("workspaceId").string(batch.workspace_id);
  out.key("results").begin_array();
  for (const SystemOpenedMarkdownImport& result : batch.results) {
    out.begin_object();
    out.key("fileName").string(result.file_name);
    if (result.document) {
      out.key("document");
      core::model::write_document(out, *result.document);
    }
    if (result.error) out.key("error").string(*result.error);
    out.end_object();
  }
  out.end_array();
  out.end_object();
  return out.take();
}

}  // namespace orvo::desktop::system_file_open
