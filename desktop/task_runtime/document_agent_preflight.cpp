/*
 * Supplies the small conversions and sums used while a resource task is prepared. File records
 * become selection references, manifest entries become reply items, and fragment sizes are added
 * up through one overflow-checked addition. The functions share no state and can be called in any
 * order.
 */
#include "desktop/task_runtime/document_agent_preflight.h"

#include <limits>
#include <utility>

#include "core/result.h"
#include "desktop/task_runtime/task_runtime_texts.h"

namespace orvo::desktop::task_runtime {

namespace rw = core::resource_workspace;

// Writes one complete object at the writer's current position. The caller opens and closes the
// array around it.
void write_document_agent_preflight_item(core::json::JsonWriter& out,
                                         const DocumentAgentResourcePreflightItem& item) {
  out.begin_object();
  out.key("resourceId").string(item.resource_id);
  out.key("role").string(rw::role_text(item.role));
  out.key("requirement").string(rw::requirement_text(item.requirement));
  out.key("mediaType").string(rw::media_type_text(item.media_type));
  out.key("title").string(item.title);
  out.key("parseState").string(rw::parse_state_text(item.parse_state));
  out.key("unitCount").unsigned_integer(item.unit_count);
  out.key("fragmentCount").unsigned_integer(item.fragment_count);
  out.end_object();
}

// Keeps duplicates too, so the result has exactly as many ids as there are snapshots.
std::vector<std::string> failed_task_source_file_ids(std::span<const core::source::TaskSourceFile> sources) {
  std::vector<std::string> ids;
  ids.reserve(sources.size());
  for (const core::source::TaskSourceFile& snapshot : sources) ids.push_back(snapshot.source.id);
  return ids;
}

std::vector<rw::ResourceSelectionReference> source_file_references(
    std::span<const core::source::SourceFile> sources, rw::ResourceRetrievalPolicy policy) {
  // A full-coverage reading reads exactly its required resources: a file
  // the person attached to it is read whole like the document, as the
  // preflight's counts promise.
  const rw::ResourceRequirement requirement = policy == rw::ResourceRetrievalPolicy::CoverageFirst
                                                  ? rw::ResourceRequirement::Required
                                                  : rw::ResourceRequirement::Optional;
  std::vector<rw::ResourceSelectionReference> references;
  references.reserve(sources.size());
  for (const core::source::SourceFile& file : sources) {
    references.push_back(
        rw::ResourceSelectionReference{rw::ResourceObjectRef::source_file(file.id), requirement});
  }
  return references;
}

CommandResult<std::uint64_t> add_workspace_text_bytes(std::uint64_t total, std::uint64_t bytes) {
  // Compares with the room left, because adding first could wrap and hide the overflow. With a
  // total five below the maximum, 5 more bytes are accepted and 6 are refused.
  if (bytes > std::numeric_limits<std::uint64_t>::max() - total) {
    return std::unexpected(
        CommandError::make(texts::kDocumentAgentResourceTooLargeCode, texts::kDocumentAgentResourceTooLarge));
  }
  return total + bytes;
}

CommandResult<std::uint64_t> workspace_text_utf8_bytes(std::span<const rw::ResourceWorkspaceItem> items) {
  std::uint64_t total = 0;
  for (const rw::ResourceWorkspaceItem& item : items) {
    for (const rw::ResourceUnit& unit : item.units) {
      for (const rw::ResourceFragment& fragment : unit.fragments) {
        // Counts bytes, not characters: a Chinese character that takes three bytes in UTF-8 adds
        // 3. Empty fragments add nothing, and an empty workspace totals 0.
        total = TRY(add_workspace_text_bytes(total, fragment.text.size()));
      }
    }
  }
  return total;
}

// Takes both counts from the manifest's structure record, so describing a resource does not need
// its units or fragments loaded.
DocumentAgentResourcePreflightItem document_agent_preflight_item(const rw::ResourceManifestItem& item) {
  return DocumentAgentResourcePreflightItem{
      .resource_id = item.resource_id,
      .role = item.role,
      .requirement = item.requirement,
      .media_type = item.media_type,
      .title = item.title,
      .parse_state = item.parse_state,
      .unit_count = item.structure.unit_count,
      .fragment_count = item.structure.fragment_count,
  };
}

}  // namespace orvo::desktop::task_runtime
