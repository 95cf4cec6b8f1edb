#pragma once
// The records of an import of Markdown files opened from the operating
// system: the place a batch belongs to (profile and workspace), one file's
// outcome, and the batch the page receives.

#include <optional>
#include <string>
#include <vector>

#include "core/model/document.h"

namespace orvo::desktop::system_file_open {

// The identity of the place a batch belongs to; equal when both texts are.
struct MarkdownOpenProfileFence {
  std::string profile_id;
  std::string workspace_id;
  friend bool operator==(const MarkdownOpenProfileFence&, const MarkdownOpenProfileFence&) = default;
};

// One file's outcome: exactly one of `document` and `error` is present.
struct SystemOpenedMarkdownImport {
  std::string file_name;
  std::optional<core::model::Document> document;
  std::optional<std::string> error;
  friend bool operator==(const SystemOpenedMarkdownImport&, const SystemOpenedMarkdownImport&) = default;
};

struct PendingMarkdownOpenBatch {
  std::string batch_id;
  std::string workspace_id;
  std::vector<SystemOpenedMarkdownImport> results;
  friend bool operator==(const PendingMarkdownOpenBatch&, const PendingMarkdownOpenBatch&) = default;
};

struct CompletedMarkdownOpenBatch {
  MarkdownOpenProfileFence fence;
  PendingMarkdownOpenBatch batch;
};

// {"batchId","workspaceId","results":[{"fileName","document"?,"error"?}]};
// absent members are left out, never null.
[[nodiscard]] std::string pending_markdown_open_batch_json(const PendingMarkdownOpenBatch& batch);

}  // namespace orvo::desktop::system_file_open
