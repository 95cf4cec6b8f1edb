#pragma once
// Proving a task's frozen scope against the stored rows before the task goes
// on: the scope's documents loaded as stored now, each still at its frozen
// revision and selection, every frozen Block still present and unchanged, a
// conversation seed still naming the exact stored answer, and the shapes a
// document-level scope must have. Read-only row functions on the caller's
// connection, inside the caller's transaction.

#include <span>
#include <vector>

#include "core/model/document.h"
#include "core/tasks/agent_task.h"
#include "core/time/utc_clock.h"
#include "storage/sqlite/database.h"
#include "storage/storage_error.h"

namespace orvo::storage {

// The largest stored answer a conversation seed may name, in bytes.
inline constexpr std::int64_t kMaxSeedAnswerBytes = 64'000;

// The scope's read documents in list order, with their Blocks: the task's
// identity first (Domain), the context bounds of its level, then each document NotFound("document", id),
// InvalidData "Scope document {} does not belong to task workspace {}" or
// "Scope document {} is not active" (workspace before status).
[[nodiscard]] StorageResult<std::vector<core::model::Document>> load_scope_documents(
    Database& db, const core::task::AgentTask& task, const core::UtcClock& clock);
// The seed, every document frozen (and its selection), every read Block
// found and frozen, the document-level shapes, then the source snapshot.
[[nodiscard]] StorageResult<void> validate_loaded_scope_documents(
    Database& db, const core::task::AgentTask& task, std::span<const core::model::Document> documents,
    const core::UtcClock& clock);
// load_scope_documents, then validate_loaded_scope_documents.
[[nodiscard]] StorageResult<void> validate_scope_against_storage(Database& db,
                                                                 const core::task::AgentTask& task,
                                                                 const core::UtcClock& clock);
// InvalidData "conversation seed does not identify a stored answer" (no row,
// or one over 64,000 bytes), "conversation seed does not match the exact
// stored assistant answer"; nothing without a seed.
[[nodiscard]] StorageResult<void> validate_conversation_seed(Database& db, const core::task::AgentTask& task);

// A document-level edit scope may only insert after one current anchor and
// reads the whole document; InvalidData with the refused rule.
[[nodiscard]] StorageResult<void> validate_document_insert_scope(const core::task::AgentTask& task,
                                                                 const core::model::Document& document);
// A document-level conversation reads the whole document in order;
// InvalidData "document conversation Scope must freeze the complete current
// document".
[[nodiscard]] StorageResult<void> validate_document_conversation_scope(const core::task::AgentTask& task,
                                                                       const core::model::Document& document);
// A new workspace task and its draft output document: a new active
// one-Block draft with a normalized title, its Block valid at version 1 with
// its canonical hash, a valid discovery, and a full-coverage
// read-many/write-one scope with every action off; InvalidData (or Domain
// for the Block content and the discovery) naming the refused rule.
[[nodiscard]] StorageResult<void> validate_workspace_draft_task(const core::model::Document& draft,
                                                                const core::task::AgentTask& task);
// Titled "未命名文档", one paragraph Block, its Markdown source blank.
[[nodiscard]] bool is_blank_untitled_document(const core::model::Document& document);

}  // namespace orvo::storage
