/*
 * Compares a task's scope with the rows now in the database and returns the first mismatch as an
 * error. The full check loads the read documents once and passes that list on, so the document,
 * Block and shape checks all look at the same copy. The seed is proved first and the sources last.
 * The shape checks work purely in memory on a task and a document, and the one for workspace
 * drafts is called on its own, outside that path. Nothing is kept between calls.
 */
#include "storage/tasks/task_scope_checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <ranges>

#include "core/hash/sha256.h"
#include "core/result.h"
#include "core/text/utf8.h"
#include "storage/repository/document_rows.h"
#include "storage/repository/task_context.h"
#include "storage/sources/task_source_reads.h"

namespace orvo::storage {
namespace {

using core::model::Document;
using core::task::AgentTask;

// Compared byte for byte, so changing this text changes which documents count as untitled and may
// be renamed by an insert task.
constexpr std::string_view kDefaultDocumentTitle = "未命名文档";

// The scope must name this one document and list its Block ids completely and in document order.
// For Blocks a, b, c the list a, c, b fails although it holds the same ids.
bool reads_whole_document(const core::scope::TaskScope& scope, const Document& document) {
  if (scope.read_scope.note_ids != std::vector<std::string>{document.id}) return false;
  if (scope.read_scope.block_ids.size() != document.blocks.size()) return false;
  return std::ranges::equal(scope.read_scope.block_ids, document.blocks,
                            [](const std::string& id, const core::model::Block& b) { return id == b.id; });
}

}  // namespace

// Decides whether an insert task may carry allow_rename: renaming is accepted only while the
// document still has its default title and no text.
bool is_blank_untitled_document(const Document& document) {
  if (document.title != kDefaultDocumentTitle || document.blocks.size() != 1) return false;
  const core::model::Block& block = document.blocks.front();
  // A Markdown source that is present wins even when it is empty; content is consulted only when
  // there is none.
  const std::string& source = block.markdown_source ? *block.markdown_source : block.content;
  return block.kind == core::model::BlockKind::Paragraph && core::text::is_blank(source);
}

StorageResult<std::vector<Document>> load_scope_documents(Database& db, const AgentTask& task,
                                                          const core::UtcClock& clock) {
  // The task itself is checked before any row is read, and the preflight comes before the loop so
  // that a context over its bounds is refused without loading its documents.
  TRY(task.validate_immutable_identity(clock()));
  TRY(preflight_task_documents(db, task));
  std::vector<Document> documents;
  documents.reserve(task.scope.read_scope.note_ids.size());
  for (const std::string& id : task.scope.read_scope.note_ids) {
    Document document = TRY(load_existing_document(db, id));
    // The document was loaded by id alone, so this comparison is what ties it to the task's
    // workspace.
    if (document.workspace_id != task.workspace_id) {
      return std::unexpected(StorageError::invalid_data(
          fmt::format("Scope document {} does not belong to task workspace {}", id, task.workspace_id)));
    }
    if (document.status != core::model::DocumentStatus::Active) {
      return std::unexpected(StorageError::invalid_data(fmt::format("Scope document {} is not active", id)));
    }
    documents.push_back(std::move(document));
  }
  return documents;
}

StorageResult<void> validate_conversation_seed(Database& db, const AgentTask& task) {
  const auto& seed = task.scope.conversation_seed;
  if (!seed) return {};
  // CAST to BLOB makes length count bytes; on text it would count characters. An answer of 30,000
  // three-byte characters is 90,000 bytes and finds no row, so it gets the same error as a missing
  // message. The join also requires the message to belong to the task the seed names.
  Statement query = TRY(db.prepare(
      "SELECT t.workspace_id, t.task_purpose, m.role, m.content FROM tasks t JOIN task_messages m ON "
      "m.task_id = t.task_id WHERE t.task_id = ?1 AND m.message_id = ?2 AND length(CAST(m.content AS BLOB)) "
      "<= ?3"));
  TRY(query.bind_all(seed->task_id, seed->message_id, kMaxSeedAnswerBytes));
  if (!TRY(query.step())) {
    return std::unexpected(StorageError::invalid_data("conversation seed does not identify a stored answer"));
  }
  const std::string workspace_id = TRY(query.column_text(0));
  const std::string purpose = TRY(query.column_text(1));
  const std::string role = TRY(query.column_text(2));
  const std::string content = TRY(query.column_text(3));
  // The hash is computed again from the stored content, so an answer that was altered after the
  // seed was taken no longer matches.
  if (workspace_id != task.workspace_id || purpose != "conversation" || role != "assistant" ||
      core::hash::sha256_hex(content) != seed->content_hash) {
    return std::unexpected(
        StorageError::invalid_data("conversation seed does not match the exact stored assistant answer"));
  }
  return {};
}

// Tests the anchor first, then its presence in the document, then the overall shape, so the first
// two failures get their own messages and the shape test can dereference the anchor.
StorageResult<void> validate_document_insert_scope(const AgentTask& task, const Document& document) {
  const core::scope::TaskScope& s = task.scope;
  const auto& anchor = s.write_scope.insert_after_block_id;
  if (!anchor) {
    return std::unexpected(
        StorageError::invalid_data("document insert task requires an explicit frozen insertion anchor"));
  }
  if (std::ranges::none_of(document.blocks, [&](const auto& b) { return b.id == *anchor; })) {
    return std::unexpected(
        StorageError::invalid_data("document insert task anchor must be a current document Block"));
  }
  // For a document with Blocks a, b, c and anchor b, the scope must read a, b, c and list only b
  // for writing, with adjacent insertion on. Every action stays off, except a rename of a blank
  // untitled document.
  const bool shaped =
      reads_whole_document(s, document) && s.write_scope.note_ids == std::vector<std::string>{document.id} &&
      s.write_scope.block_ids == std::vector<std::string>{*anchor} && !s.write_scope.allow_create_draft &&
      s.write_scope.allow_insert_adjacent &&
      (!s.action_scope.allow_rename || is_blank_untitled_document(document)) && !s.action_scope.allow_move &&
      !s.action_scope.allow_archive && !s.action_scope.allow_delete && !s.action_scope.allow_large_delete;
  if (!shaped) {
    return std::unexpected(StorageError::invalid_data(
        "document task Scope must read the full document and only insert after its frozen anchor"));
  }
  return {};
}

StorageResult<void> validate_document_conversation_scope(const AgentTask& task, const Document& document) {
  if (!reads_whole_document(task.scope, document)) {
    return std::unexpected(
        StorageError::invalid_data("document conversation Scope must freeze the complete current document"));
  }
  return {};
}

StorageResult<void> validate_workspace_draft_task(const Document& draft, const AgentTask& task) {
  // The title must equal its own trimmed form, so " Plan" is refused. The Block count is settled
  // here because front() below needs at least one Block.
  const bool new_draft = !core::text::is_blank(draft.title) &&
                         core::text::trim_unicode_whitespace(draft.title) == draft.title &&
                         draft.title.find('\0') == std::string::npos && draft.revision == 0 &&
                         draft.status == core::model::DocumentStatus::Active && !draft.parent_document_id &&
                         !draft.is_favorite && draft.blocks.size() == 1;
  if (!new_draft) {
    return std::unexpected(StorageError::invalid_data(
        "workspace task output must be a new active one-Block draft with a normalized title"));
  }
  const core::model::Block& block = draft.blocks.front();
  const core::model::BlockContent content = block.as_content();
  // The content is validated before its hash is computed and compared, so invalid content reports
  // its own error instead of a hash mismatch.
  TRY(content.validate());
  if (block.version != 1 || block.content_hash != content.content_hash()) {
    return std::unexpected(StorageError::invalid_data(
        "workspace task output Block must have its initial version and canonical Hash"));
  }
  const core::scope::TaskScope& s = task.scope;
  TRY(s.validate_workspace_discovery());
  const auto& a = s.action_scope;
  // The draft is the single write target, down to its one Block, and discovery is limited to the
  // draft's workspace. The list of documents to read is not compared here, since such a task may
  // read many.
  const bool shaped =
      task.workspace_id == draft.workspace_id && task.primary_document_id == draft.id &&
      s.level == core::scope::ScopeLevel::Workspace &&
      s.read_scope.mode == core::scope::ReadMode::FullCoverage &&
      s.write_scope.note_ids == std::vector<std::string>{draft.id} &&
      s.write_scope.block_ids == std::vector<std::string>{block.id} && !s.write_scope.allow_create_draft &&
      !s.write_scope.allow_insert_adjacent && !s.write_scope.insert_after_block_id &&
      s.discovery_scope.collection_ids == std::vector<std::string>{draft.workspace_id} && !a.allow_rename &&
      !a.allow_move && !a.allow_archive && !a.allow_delete && !a.allow_large_delete;
  if (!shaped) {
    return std::unexpected(StorageError::invalid_data(
        "workspace task must be full-coverage read-many/write-one with all actions disabled"));
  }
  return {};
}

// Expects the documents that load_scope_documents returned for this same task, in the same order,
// because the document-level check takes the first one.
StorageResult<void> validate_loaded_scope_documents(Database& db, const AgentTask& task,
                                                    std::span<const Document> documents,
                                                    const core::UtcClock& clock) {
  TRY(validate_conversation_seed(db, task));
  const core::scope::TaskScope& scope = task.scope;
  for (const Document& document : documents) {
    TRY(scope.require_frozen_document(document, clock));
    TRY(scope.require_frozen_selection(document, clock));
  }
  // Goes from the frozen ids to the stored Blocks, so a Block deleted since the scope was frozen
  // shows up as BlockNotFound. The pointer stays valid because the documents are not changed
  // during the search.
  for (const std::string& id : scope.read_scope.block_ids) {
    const core::model::Block* found = nullptr;
    for (const Document& document : documents) {
      auto it = std::ranges::find(document.blocks, id, &core::model::Block::id);
      if (it != document.blocks.end()) {
        found = &*it;
        break;
      }
    }
    if (!found)
      return std::unexpected(StorageError(core::DomainError::make(core::DomainErrc::BlockNotFound, id)));
    TRY(scope.require_frozen_block(*found, clock));
  }
  // The empty check guards front(). An edit task must have the insert shape; every other purpose
  // only has to read the whole document.
  if (scope.level == core::scope::ScopeLevel::Document) {
    if (documents.empty()) {
      return std::unexpected(StorageError::invalid_data("document task has no readable document"));
    }
    if (task.task_purpose == core::task::TaskPurpose::Edit) {
      TRY(validate_document_insert_scope(task, documents.front()));
    } else {
      TRY(validate_document_conversation_scope(task, documents.front()));
    }
  }
  return validate_source_scope_against_storage(db, task, clock);
}

// create_scope_request_child_task calls this inside its write transaction just before inserting,
// so the rows checked are the rows the new task is stored against.
StorageResult<void> validate_scope_against_storage(Database& db, const AgentTask& task,
                                                   const core::UtcClock& clock) {
  const std::vector<Document> documents = TRY(load_scope_documents(db, task, clock));
  return validate_loaded_scope_documents(db, task, documents, clock);
}

}  // namespace orvo::storage
