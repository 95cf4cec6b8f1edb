#pragma once
// The pure pieces of preparing a document-agent resource task: the source
// files a failed task read (its preflight is repeated over them), the
// references those files add to the resource selection, the text size of the
// built resource workspace with its overflow guard, and the preflight item
// that describes one resource of the frozen manifest. None reads a store.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/json/json_writer.h"
#include "core/resource_workspace/resource_manifest.h"
#include "core/resource_workspace/resource_selection.h"
#include "core/resource_workspace/resource_workspace.h"
#include "core/source/source_records.h"
#include "desktop/command_error.h"

namespace orvo::desktop::task_runtime {

// One resource of a preflight reply, copied from its manifest item.
struct DocumentAgentResourcePreflightItem {
  std::string resource_id;
  core::resource_workspace::ResourceRole role = core::resource_workspace::ResourceRole::Reference;
  core::resource_workspace::ResourceRequirement requirement =
      core::resource_workspace::ResourceRequirement::Optional;
  core::resource_workspace::ResourceMediaType media_type =
      core::resource_workspace::ResourceMediaType::Document;
  std::string title;
  core::resource_workspace::ResourceParseState parse_state =
      core::resource_workspace::ResourceParseState::Ready;
  std::uint64_t unit_count = 0;
  std::uint64_t fragment_count = 0;
  friend bool operator==(const DocumentAgentResourcePreflightItem&,
                         const DocumentAgentResourcePreflightItem&) = default;
};

// {"resourceId","role","requirement","mediaType","title","parseState",
// "unitCount","fragmentCount"}, in that order.
void write_document_agent_preflight_item(core::json::JsonWriter& out,
                                         const DocumentAgentResourcePreflightItem& item);

// The id of each snapshot's source file, in the snapshot's order; nothing
// dropped or checked.
[[nodiscard]] std::vector<std::string> failed_task_source_file_ids(
    std::span<const core::source::TaskSourceFile> sources);

// One source-file reference per file, in order: required for a full-coverage
// reading (which reads exactly its required resources), optional otherwise.
// The target document is not among them: the selection holds it as its target.
[[nodiscard]] std::vector<core::resource_workspace::ResourceSelectionReference> source_file_references(
    std::span<const core::source::SourceFile> sources,
    core::resource_workspace::ResourceRetrievalPolicy policy);

// `total` + `bytes`, or "DOCUMENT_AGENT_RESOURCE_TOO_LARGE" when the sum does
// not fit in 64 bits.
[[nodiscard]] CommandResult<std::uint64_t> add_workspace_text_bytes(std::uint64_t total, std::uint64_t bytes);

// The UTF-8 bytes of every fragment text of every unit of every item, each
// fragment counted once; refused as add_workspace_text_bytes at the first
// addition that overflows.
[[nodiscard]] CommandResult<std::uint64_t> workspace_text_utf8_bytes(
    std::span<const core::resource_workspace::ResourceWorkspaceItem> items);

[[nodiscard]] DocumentAgentResourcePreflightItem document_agent_preflight_item(
    const core::resource_workspace::ResourceManifestItem& item);

}  // namespace orvo::desktop::task_runtime
