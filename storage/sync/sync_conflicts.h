#pragma once
// Conflict copies: a pulled change set that cannot be merged into the local
// document is kept as a separate, already synced document, and one
// sync_conflicts row ties the remote change to it. The local document is
// never touched. Every identifier derives only from the remote change id and
// the block ids involved, so a repeated attempt yields the same copy on any
// device. All run inside the caller's transaction.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/document.h"
#include "core/patch/change_set.h"
#include "core/time/timestamp.h"
#include "storage/sqlite/database.h"
#include "storage/storage_error.h"
#include "storage/sync/sync_records.h"

namespace orvo::storage {

// Appended to a copy's trimmed title, full-width parentheses included.
inline constexpr std::string_view kConflictCopyTitleSuffix = "（同步冲突副本）";

// The trimmed title with the suffix once: a copy of a copy keeps one.
[[nodiscard]] std::string conflict_copy_title(std::string_view title);

// "sync-{label}-{hex}" where hex is the SHA-256 of label, NUL, first, NUL,
// second.
[[nodiscard]] std::string deterministic_sync_id(std::string_view label, std::string_view first,
                                                std::string_view second);

// Appends a recovery block made from `content`, its id derived from the
// change id and the block's position; content that does not validate is
// left out.
void push_conflict_block(core::model::Blocks& blocks, std::string_view change_id,
                         core::model::BlockContent content);

// The operation with its block ids mapped; nullopt when a block id it names
// is not in the map.
[[nodiscard]] std::optional<core::patch::PatchOperation> remap_conflict_operation(
    const core::patch::PatchOperation& operation, const std::map<std::string, std::string>& block_ids);

// The local document with the change applied under the copy's ids; nullopt
// when an operation cannot be mapped or the change does not apply.
[[nodiscard]] std::optional<core::model::Document> project_change_onto_conflict_copy(
    const core::model::Document& local, const core::patch::ChangeSet& change, std::string_view copy_id);

// Writes the 'resolved_copy' record, or accepts an identical one.
// Errors: ChangeIdCollision (another record for the remote change); Sqlite.
[[nodiscard]] StorageResult<void> persist_resolved_sync_conflict(
    Database& db, std::string_view remote_change_id, std::int64_t server_seq, std::string_view document_id,
    std::string_view reason, std::string_view payload_json, core::Timestamp created_at);

// The copy that already resolved this remote change, nullopt when none.
// Errors: ChangeIdCollision (a record with another sequence or payload);
// InvalidData "resolved sync conflict is missing its copy document"; Sqlite.
[[nodiscard]] StorageResult<std::optional<core::model::Document>> replayed_sync_conflict_document(
    Database& db, std::string_view remote_change_id, std::int64_t server_seq, std::string_view payload_json);

// Builds (projected, else recovery), stores and records the copy of an
// unappliable pulled change set. Errors: AlreadyExists {"sync conflict
// copy", id}; those of validate_blocks and persist_resolved_sync_conflict;
// Sqlite.
[[nodiscard]] StorageResult<core::model::Document> create_change_conflict_copy(
    Database& db, const core::patch::ChangeSet& change, std::string_view payload_json,
    std::int64_t server_seq, std::string_view reason);

// The copy of a pulled snapshot that collides with local content: the
// snapshot's document under the copy id with "snapshot:" block ids, active,
// not a favourite, never an Inbox. A notebook missing or deleted here is
// left out. Errors: as create_change_conflict_copy.
[[nodiscard]] StorageResult<core::model::Document> create_snapshot_conflict_copy(
    Database& db, const PulledDocumentSnapshot& pulled, std::string_view payload_json,
    std::int64_t server_seq, std::string_view reason);

}  // namespace orvo::storage
