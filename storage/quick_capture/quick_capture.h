#pragma once
// Quick capture: a short note appended as one block to the default
// workspace's inbox document through the change log. The capture id is the
// change id, so saving the same capture again is answered as a replay, and
// an id reused for another note is refused. An inbox that is missing, or no
// longer active, is replaced by a new one titled "快速记录".

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/block.h"
#include "core/model/block_content.h"
#include "core/model/document.h"
#include "core/patch/change_set.h"
#include "core/time/timestamp.h"
#include "storage/change_log/change_log.h"
#include "storage/sqlite/database.h"
#include "storage/storage_error.h"

namespace orvo::storage {

inline constexpr std::size_t kMaxQuickCaptureBytes = 65'536;
inline constexpr std::size_t kMaxQuickCaptureSourceBytes = 256;
inline constexpr std::string_view kQuickCaptureInboxTitle = "快速记录";

struct QuickCapture {
  std::string capture_id;  // becomes the change id, untrimmed
  core::model::BlockKind kind = core::model::BlockKind::Paragraph;
  std::string content;  // inline Markdown
  core::Timestamp captured_at;
  std::string source_application;
};

struct QuickCaptureAppendOutcome {
  core::model::Document document;  // the inbox after the capture (replay: as stored)
  core::patch::ChangeSet change_set;
  core::patch::PatchOperations inverse_operations;
  ApplyStatus status = ApplyStatus::Applied;
  std::optional<std::string> latest_undoable_change_id;
};

// The captured block's content: checks the capture, parses the inline
// Markdown and sets "captured_at", "source_application" and, for a to-do,
// "checked" = false. Errors: InvalidData ("capture ID cannot be empty",
// "Quick Capture kind must be paragraph text or todo", "Quick Capture content
// cannot be blank", "Quick Capture content exceeds 65536 UTF-8 bytes", "Quick
// Capture source application must be at most 256 UTF-8 bytes and contain no
// NUL"); Domain when the content does not validate.
[[nodiscard]] StorageResult<core::model::BlockContent> quick_capture_content(const QuickCapture& capture);

// True when the blocks are only the blank paragraph a new inbox starts with.
[[nodiscard]] bool is_bootstrap_blank_paragraph(const core::model::Blocks& blocks);

// Inserts a new inbox document with one blank paragraph. Errors: those of
// insert_document and persist_blocks.
[[nodiscard]] StorageResult<core::model::Document> create_quick_capture_target(Database& db,
                                                                               std::string_view workspace_id);

// Whether a stored change set is this capture: same workspace and device,
// actor human without task or undone change, one insert or replace of a
// block whose content equals `content`.
[[nodiscard]] bool quick_capture_change_matches(const core::patch::ChangeSet& stored,
                                                std::string_view workspace_id, std::string_view device_id,
                                                const core::model::BlockContent& content);

// The capture's work inside the caller's BEGIN IMMEDIATE transaction: replay
// check, inbox lookup or creation, one change set through the change log,
// then the inbox's latest undoable change. Errors: ChangeIdCollision,
// Serialization, NotFound {"document", id}, InvalidData "the Inbox has no
// Blocks", Domain, and those of apply_change_in_transaction; Sqlite.
[[nodiscard]] StorageResult<QuickCaptureAppendOutcome> append_quick_capture_in_transaction(
    Database& db, const QuickCapture& capture, const core::model::BlockContent& content,
    std::string_view workspace_id, std::string_view device_id, const ChangeClock& clock);

}  // namespace orvo::storage
