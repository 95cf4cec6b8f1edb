#pragma once
// The bounded local context of an AI task: a selection of 1 to 16 documents
// of one workspace holding at most 512 Blocks and 1,024,000 stored bytes
// together. The selection is measured in SQL without loading a document;
// documents are loaded only once the measurement says they are within the
// bounds, inside the same read transaction.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/document.h"
#include "core/tasks/agent_task.h"
#include "storage/sqlite/database.h"
#include "storage/storage_error.h"

namespace orvo::storage {

inline constexpr std::size_t kMaxContextDocuments = 16;
inline constexpr std::int64_t kMaxContextBlocks = 512;
inline constexpr std::int64_t kMaxContextBytes = 1'024'000;

struct DocumentContextStats {
  std::int64_t documents = 0;
  std::int64_t blocks = 0;
  // The UTF-8 bytes of the stored text columns of the documents and their
  // Blocks (integer columns not counted, NULL as 0).
  std::int64_t bytes = 0;
  [[nodiscard]] bool within_bounds() const {
    return blocks <= kMaxContextBlocks && bytes <= kMaxContextBytes;
  }
  friend bool operator==(const DocumentContextStats&, const DocumentContextStats&) = default;
};

// Measures the selection on the caller's connection: InvalidData "workspace
// context must select 1 to 16 documents" and "... document IDs must be
// non-empty and unique" before any statement; NotFound("workspace"); then
// InvalidData for a missing, inactive, foreign, empty or malformed document
// and, only within the bounds, for malformed payloads.
[[nodiscard]] StorageResult<DocumentContextStats> workspace_document_context_stats(
    Database& db, std::string_view workspace_id, std::span<const std::string> document_ids);
// The bounds of the task's scope level: document and workspace tasks are
// measured (TaskContextTooLarge "document" / "workspace"); blocks and
// collection tasks pass without a read.
[[nodiscard]] StorageResult<void> preflight_task_documents(Database& db, const core::task::AgentTask& task);

// In one read transaction: the preflight, then the task's read documents in
// order (NotFound("document") for a vanished one).
[[nodiscard]] StorageResult<std::vector<core::model::Document>> load_workspace_task_documents(
    Database& db, const core::task::AgentTask& task);
// In one read transaction: the selection measured, then loaded in the order
// given; nullopt when it is over a bound (its payloads left unchecked).
[[nodiscard]] StorageResult<std::optional<std::vector<core::model::Document>>>
load_bounded_workspace_documents(Database& db, std::string_view workspace_id,
                                 std::span<const std::string> document_ids);

}  // namespace orvo::storage
