#include "storage/quick_capture/quick_capture.h"

#include <nlohmann/json.hpp>

#include <variant>

#include "core/text/utf8.h"
#include "storage/repository/document_rows.h"
#include "storage/repository/persisted_json.h"
#include "storage/repository/row_readers.h"
#include "storage/repository/stored_timestamp.h"

namespace orvo::storage {
namespace {

using core::model::BlockContent;
using core::model::BlockKind;

bool is_capture_kind(BlockKind kind) { return kind == BlockKind::Paragraph || kind == BlockKind::Todo; }

// The inbox to write to: the flagged active document, or a new one when
// there is none or the flagged one was archived or deleted (it then keeps
// its content and loses the flag).
StorageResult<core::model::Document> quick_capture_target(Database& db, std::string_view workspace_id) {
  const std::optional<std::string> inbox_id = TRY(query_optional_string(
      db, "SELECT id FROM documents WHERE workspace_id = ?1 AND is_inbox = 1 LIMIT 1", {workspace_id}));
  if (!inbox_id) return create_quick_capture_target(db, workspace_id);
  std::optional<core::model::Document> inbox = TRY(load_existing_document(db, *inbox_id));
  if (inbox->status == core::model::DocumentStatus::Active) return std::move(*inbox);
  Statement clear = TRY(db.prepare("UPDATE documents SET is_inbox = 0 WHERE id = ?1"));
  TRY(clear.bind_all(*inbox_id));
  TRY(clear.run());
  return create_quick_capture_target(db, workspace_id);
}

StorageResult<core::patch::PatchOperation> capture_operation(const core::model::Document& target,
                                                             const BlockContent& content) {
  if (target.blocks.empty()) return std::unexpected(StorageError::invalid_data("the Inbox has no Blocks"));
  if (is_bootstrap_blank_paragraph(target.blocks)) {
    const core::model::Block& blank = target.blocks.front();
    return core::patch::PatchOperation(core::patch::ReplaceBlock{blank.id, blank.content_hash, content});
  }
  core::model::Block block = TRY(core::model::Block::create(content));
  const core::model::Block& last = target.blocks.back();
  return core::patch::PatchOperation(core::patch::InsertBlock{last.id, last.content_hash, std::move(block)});
}

StorageResult<QuickCaptureAppendOutcome> finish(Database& db, ApplyOutcome outcome) {
  std::optional<std::string> latest = TRY(latest_undoable_change_id(db, outcome.document.id));
  return QuickCaptureAppendOutcome{std::move(outcome.document), std::move(outcome.change_set),
                                   std::move(outcome.inverse_operations), outcome.status, std::move(latest)};
}

}  // namespace

StorageResult<BlockContent> quick_capture_content(const QuickCapture& capture) {
  if (core::text::is_blank(capture.capture_id))
    return std::unexpected(StorageError::invalid_data("capture ID cannot be empty"));
  if (!is_capture_kind(capture.kind))
    return std::unexpected(StorageError::invalid_data("Quick Capture kind must be paragraph text or todo"));
  if (core::text::is_blank(capture.content))
    return std::unexpected(StorageError::invalid_data("Quick Capture content cannot be blank"));
  if (capture.content.size() > kMaxQuickCaptureBytes)
    return std::unexpected(StorageError::invalid_data("Quick Capture content exceeds 65536 UTF-8 bytes"));
  if (capture.source_application.size() > kMaxQuickCaptureSourceBytes ||
      capture.source_application.find('\0') != std::string::npos)
    return std::unexpected(StorageError::invalid_data(
        "Quick Capture source application must be at most 256 UTF-8 bytes and contain no NUL"));
  BlockContent content = TRY(BlockContent::from_inline_markdown(capture.kind, capture.content));
  nlohmann::json& properties = content.properties.mutable_value();
  properties["captured_at"] = format_timestamp(capture.captured_at);
  properties["source_application"] = capture.source_application;
  if (capture.kind == BlockKind::Todo) properties["checked"] = false;
  TRY(content.validate());
  return content;
}

bool is_bootstrap_blank_paragraph(const core::model::Blocks& blocks) {
  if (blocks.size() != 1) return false;
  const core::model::Block& block = blocks.front();
  return block.kind == BlockKind::Paragraph && block.version == 1 && core::text::is_blank(block.content) &&
         block.properties.empty() && !block.original_markdown.has_value();
}

StorageResult<core::model::Document> create_quick_capture_target(Database& db,
                                                                 std::string_view workspace_id) {
  core::model::Block blank = TRY(core::model::Block::create(BlockContent{}));
  core::model::Document inbox = core::model::Document::create(
      std::string(workspace_id), std::string(kQuickCaptureInboxTitle), core::model::Blocks{std::move(blank)});
  TRY(insert_document(db, inbox, DocumentRole::Inbox));
  TRY(persist_blocks(db, inbox, inbox.updated_at));
  return inbox;
}

bool quick_capture_change_matches(const core::patch::ChangeSet& stored, std::string_view workspace_id,
                                  std::string_view device_id, const BlockContent& content) {
  if (stored.workspace_id != workspace_id || stored.device_id != device_id) return false;
  if (stored.actor != core::patch::ChangeActor::Human || stored.task_id || stored.undoes_change_id)
    return false;
  if (stored.operations.size() != 1) return false;
  const core::patch::PatchOperation& operation = stored.operations.front();
  if (const auto* insert = std::get_if<core::patch::InsertBlock>(&operation))
    return insert->block.as_content() == content;
  if (const auto* replace = std::get_if<core::patch::ReplaceBlock>(&operation))
    return replace->replacement == content;
  return false;
}

StorageResult<QuickCaptureAppendOutcome> append_quick_capture_in_transaction(
    Database& db, const QuickCapture& capture, const BlockContent& content, std::string_view workspace_id,
    std::string_view device_id, const ChangeClock& clock) {
  const std::optional<std::string> payload = TRY(query_optional_string(
      db, "SELECT payload_json FROM changesets WHERE change_id = ?1", {capture.capture_id}));
  if (payload) {
    const core::patch::ChangeSet stored = TRY(from_json_result(core::patch::parse_change_set(*payload)));
    if (!quick_capture_change_matches(stored, workspace_id, device_id, content))
      return std::unexpected(StorageError::change_id_collision(capture.capture_id));
    ApplyOutcome replayed = TRY(apply_change_in_transaction(db, stored, clock));
    return finish(db, std::move(replayed));
  }

  const core::model::Document target = TRY(quick_capture_target(db, workspace_id));
  core::patch::ChangeSet change;
  change.id = capture.capture_id;
  change.workspace_id = std::string(workspace_id);
  change.document_id = target.id;
  change.device_id = std::string(device_id);
  change.base_revision = target.revision;
  change.actor = core::patch::ChangeActor::Human;
  change.operations.push_back(TRY(capture_operation(target, content)));
  change.created_at = clock();
  ApplyOutcome applied = TRY(apply_change_in_transaction(db, change, clock));
  return finish(db, std::move(applied));
}

}  // namespace orvo::storage
