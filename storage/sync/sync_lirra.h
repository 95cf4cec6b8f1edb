#pragma once
// Companion imports taken into the store. A recording task is one
// document_sources row naming the stable source document, the cloud content
// hash last applied and the revision at which it was imported; every cloud
// version that arrived is a source_versions row naming the document that
// received it. A new version replaces the source document's content when the
// person has not edited it since the last import, and otherwise arrives as a
// separate cloud-update document, so nothing the person wrote is overwritten.
//
// apply_pulled_lirra_import and apply_pulled_lirra_unavailable each run as
// one BEGIN IMMEDIATE transaction that also records the receipt and moves the
// pulled cursor; on any error nothing is written. Times are written with
// three fraction digits and "Z". The *_in_transaction helpers run inside the
// caller's transaction.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/lirra/lirra_payload.h"
#include "core/model/document.h"
#include "core/patch/patch_operation.h"
#include "core/time/timestamp.h"
#include "storage/repository/change_clock.h"
#include "storage/sqlite/database.h"
#include "storage/storage_error.h"

namespace orvo::storage {

// Appended to the title of a cloud-update document.
inline constexpr std::string_view kLirraUpdateTitleSuffix = "（Orvo·Lirra云端更新）";

enum class LirraImportOutcome : std::uint8_t { Created, Updated, UpdateCopy, Unchanged, Replayed };

// "created", "updated", "update_copy", "unchanged", "replayed".
[[nodiscard]] std::string_view lirra_import_outcome_text(LirraImportOutcome outcome);

struct LirraImportResult {
  std::string source_document_id;
  std::string target_document_id;  // the document that holds this cloud version
  std::int64_t target_revision = 0;
  LirraImportOutcome outcome = LirraImportOutcome::Created;
  friend bool operator==(const LirraImportResult&, const LirraImportResult&) = default;
};

// One document_sources row.
struct DocumentSourceRecord {
  std::string source_id;
  std::string external_subject_id;
  std::string external_task_id;
  std::string document_id;
  std::string source_status;
  std::optional<std::string> cloud_content_hash;
  std::optional<std::int64_t> imported_revision;
  std::optional<core::Timestamp> source_updated_at;
};

// InvalidData "{entity} ID cannot be empty" for a blank value, "{entity} ID
// is outside the supported bounds" above 512 bytes or with a zero byte.
[[nodiscard]] StorageResult<void> validate_lirra_external_id(std::string_view entity, std::string_view value);

// The checks before any transaction: ids not blank, the sequence at least 1,
// the content hash lower-case hex, the title, a non-empty valid block list.
// Errors: InvalidData.
[[nodiscard]] StorageResult<void> validate_lirra_import(const core::lirra::LirraImportedDocument& document,
                                                        std::int64_t server_seq,
                                                        std::string_view source_device_id);

// The source row of (subject, task), if any. Errors: InvalidData "invalid
// timestamp" for a stored source_updated_at that does not parse; Sqlite.
[[nodiscard]] StorageResult<std::optional<DocumentSourceRecord>> load_lirra_source_in_transaction(
    Database& db, std::string_view subject_id, std::string_view task_id);

// The document that received (source, hash), if any. Errors: Sqlite.
[[nodiscard]] StorageResult<std::optional<std::string>> lirra_version_target(Database& db,
                                                                             std::string_view source_id,
                                                                             std::string_view content_hash);

// Records (source, hash) -> target unless a row exists; the row read back
// must name `target`, else InvalidData "Lirra cloud version target collision".
[[nodiscard]] StorageResult<void> insert_lirra_source_version(Database& db, std::string_view source_id,
                                                              std::string_view content_hash,
                                                              std::string_view target_document_id,
                                                              std::string_view updated);

// A rename when the title differs, every current block deleted, then every
// new block inserted in order after its predecessor.
[[nodiscard]] core::patch::PatchOperations lirra_replacement_operations(const core::model::Document& current,
                                                                        const std::string& title,
                                                                        const core::model::Blocks& blocks);

// Applies one pulled import under the store's workspace: a first import
// creates the source document; a new cloud version replaces an unedited one
// in place (a change of actor "import") or becomes a cloud-update document
// beside an edited one; a version already recorded changes only timestamps;
// a replay only moves the cursor. Created documents and cloud-update copies
// get an unread marker. Errors: those of validate_lirra_import; InvalidData
// with the texts of each step; NotFound; AlreadyExists; ChangeIdCollision;
// those of apply_change_in_transaction; the receipt and cursor errors;
// Sqlite. On any error nothing is written.
[[nodiscard]] StorageResult<LirraImportResult> apply_pulled_lirra_import(
    Database& db, std::string_view workspace_id, core::lirra::LirraImportedDocument document,
    std::int64_t server_seq, std::string_view source_device_id, const ChangeClock& clock);

// Marks the task's source 'unavailable' (its document stays as it is), or,
// when the task was never imported, records a pending conflict
// 'lirra_source_unavailable_before_import' naming the task. A replay only
// moves the cursor. Errors: InvalidData for blank or oversized ids and a
// sequence below 1; the receipt and cursor errors; Sqlite.
[[nodiscard]] StorageResult<void> apply_pulled_lirra_unavailable(
    Database& db, std::string_view subject_id, std::string_view task_id, std::string_view change_id,
    std::int64_t server_seq, std::string_view source_device_id, const ChangeClock& clock);

}  // namespace orvo::storage
