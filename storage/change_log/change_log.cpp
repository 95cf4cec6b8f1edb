// The change log's write path.
//
// Invariants of `changesets` kept here:
//   1. applied_at strictly increases over the whole table in commit order,
//      whatever the clock does (next_applied_at);
//   2. a row is written only for a change set that passed every check and was
//      applied, in the same transaction as the document it changed;
//   3. an undo row is written before the undone row is marked, so a failed
//      marking rolls both back with the caller's transaction.
// Row transitions: none -> undoable (insert_change_row), undoable -> undone
// (mark_change_undone). An undo row is never undoable.

#include "storage/change_log/change_log.h"

#include <fmt/format.h>

#include "core/json/json_reader.h"
#include "core/patch/apply.h"
#include "storage/repository/changed_document_writer.h"
#include "storage/repository/document_checks.h"
#include "storage/repository/document_rows.h"
#include "storage/repository/document_rules.h"
#include "storage/repository/persisted_json.h"
#include "storage/repository/stored_timestamp.h"

namespace orvo::storage {
namespace {

using core::patch::ChangeActor;
using core::patch::ChangeSet;
using core::patch::PatchOperations;

// The last instant the stored timestamp form can be read back from.
constexpr std::int64_t kLastStorableSecond = 253402300799;  // 9999-12-31T23:59:59Z

StorageResult<ChangeSet> read_stored_change_set(std::string_view text) {
  return from_json_result(core::patch::parse_change_set(text));
}

StorageResult<PatchOperations> read_stored_operations(std::string_view text) {
  return from_json_result(core::patch::parse_patch_operations(text));
}

struct StoredChange {
  std::string payload_json;
  std::string inverse_operations_json;
  std::optional<std::string> undoes_change_id;
};

StorageResult<std::optional<StoredChange>> find_stored_change(Database& db, std::string_view change_id) {
  Statement query = TRY(db.prepare(
      "SELECT payload_json, inverse_operations_json, undoes_change_id FROM changesets WHERE change_id = ?1"));
  TRY(query.bind_all(change_id));
  const bool found = TRY(query.step());
  if (!found) return std::optional<StoredChange>();
  StoredChange stored;
  stored.payload_json = TRY(query.column_text(0));
  stored.inverse_operations_json = TRY(query.column_text(1));
  stored.undoes_change_id = TRY(query.column_optional_text(2));
  return std::optional<StoredChange>(std::move(stored));
}

StorageResult<ApplyOutcome> replay(Database& db, const ChangeSet& submitted, const StoredChange& stored) {
  ChangeSet previous = TRY(read_stored_change_set(stored.payload_json));
  if (!previous.undoes_change_id) previous.undoes_change_id = stored.undoes_change_id;
  // Every field, createdAt to the nanosecond; the JSON texts are not compared.
  if (!(previous == submitted)) return std::unexpected(StorageError::change_id_collision(submitted.id));
  core::model::Document document = TRY(load_existing_document(db, submitted.document_id));
  PatchOperations inverse = TRY(read_stored_operations(stored.inverse_operations_json));
  return ApplyOutcome{std::move(document), submitted, std::move(inverse), ApplyStatus::Replayed};
}

StorageResult<void> check_change_set_fields(const ChangeSet& change_set) {
  TRY(validate_id("change", change_set.id));
  TRY(validate_id("workspace", change_set.workspace_id));
  TRY(validate_id("document", change_set.document_id));
  TRY(validate_id("device", change_set.device_id));
  if (change_set.task_id) TRY(validate_id("task", *change_set.task_id));
  if (change_set.actor == ChangeActor::Undo) {
    if (!change_set.undoes_change_id)
      return std::unexpected(
          StorageError::invalid_data("an Undo ChangeSet must identify the change it undoes"));
    TRY(validate_id("undone change", *change_set.undoes_change_id));
  } else if (change_set.undoes_change_id) {
    return std::unexpected(
        StorageError::invalid_data("only an Undo ChangeSet may identify an undone change"));
  }
  if (change_set.base_revision < 0)
    return std::unexpected(StorageError::invalid_data("base revision cannot be negative"));
  return {};
}

StorageResult<std::optional<core::Timestamp>> max_applied_at(Database& db) {
  Statement query = TRY(db.prepare("SELECT MAX(applied_at) FROM changesets"));
  const bool has_row = TRY(query.step());
  if (!has_row) return std::optional<core::Timestamp>();
  const std::optional<std::string> text = TRY(query.column_optional_text(0));
  if (!text) return std::optional<core::Timestamp>();
  const core::Timestamp parsed = TRY(parse_timestamp(*text));
  return std::optional<core::Timestamp>(parsed);
}

}  // namespace

std::string_view apply_status_text(ApplyStatus status) {
  return status == ApplyStatus::Applied ? "applied" : "replayed";
}

namespace {

// `current`, when given and still what the rows hold, stands in for the load.
StorageResult<ApplyOutcome> apply_change_with(Database& db, const ChangeSet& change_set,
                                              const ChangeClock& clock, core::model::Document* current) {
  const std::string payload = core::patch::change_set_json(change_set);

  const std::optional<StoredChange> stored = TRY(find_stored_change(db, change_set.id));
  if (stored) return replay(db, change_set, *stored);

  TRY(check_change_set_fields(change_set));
  TRY(ensure_exists(db, "workspaces", change_set.workspace_id));
  TRY(ensure_exists(db, "devices", change_set.device_id));
  const bool current_holds = current != nullptr && current->id == change_set.document_id &&
                             TRY(stored_document_matches(db, *current));
  core::model::Document document =
      current_holds ? std::move(*current) : TRY(load_existing_document(db, change_set.document_id));
  if (document.revision != change_set.base_revision) {
    return std::unexpected(
        StorageError::revision_conflict(document.id, change_set.base_revision, document.revision));
  }
  if (change_set.actor == ChangeActor::Undo)
    TRY(validate_replayed_undo(db, change_set, *change_set.undoes_change_id));
  TRY(validate_document_operations(db, document, change_set));

  // The loaded document goes into the patch engine whole; the writer needs
  // only its block ids in order, not a copy of every block.
  std::vector<std::string> before_ids;
  before_ids.reserve(document.blocks.size());
  for (const core::model::Block& block : document.blocks) before_ids.push_back(block.id);
  core::patch::AppliedChange applied = TRY(core::patch::apply_change_set(std::move(document), change_set));
  TRY(persist_changed_document(db, before_ids, applied.document, applied.targeted_block_ids, clock()));
  TRY(insert_change_row(db, change_set, applied.document.revision, applied.inverse_operations, payload,
                        change_set.undoes_change_id, clock));
  if (change_set.actor == ChangeActor::Undo)
    TRY(mark_change_undone(db, *change_set.undoes_change_id, applied.document.revision, clock));
  return ApplyOutcome{std::move(applied.document), change_set, std::move(applied.inverse_operations),
                      ApplyStatus::Applied};
}

}  // namespace

StorageResult<ApplyOutcome> apply_change_in_transaction(Database& db, const ChangeSet& change_set,
                                                        const ChangeClock& clock) {
  return apply_change_with(db, change_set, clock, nullptr);
}

StorageResult<ApplyOutcome> apply_change_in_transaction(Database& db, const ChangeSet& change_set,
                                                        const ChangeClock& clock,
                                                        core::model::Document&& current) {
  return apply_change_with(db, change_set, clock, &current);
}

StorageResult<core::Timestamp> next_applied_at(std::optional<core::Timestamp> previous_max,
                                               core::Timestamp now) {
  if (!previous_max || now > *previous_max) return now;
  const core::Timestamp previous = *previous_max;
  if (previous.unix_seconds() >= kLastStorableSecond && previous.subsec_nanos() == 999'999'999)
    return std::unexpected(StorageError::invalid_data("ChangeSet timestamp overflow"));
  if (previous.subsec_nanos() == 999'999'999)
    return core::Timestamp::from_unix(previous.unix_seconds() + 1, 0);
  return core::Timestamp::from_unix(previous.unix_seconds(), previous.subsec_nanos() + 1);
}

StorageResult<void> insert_change_row(Database& db, const ChangeSet& change_set,
                                      std::int64_t applied_revision,
                                      const PatchOperations& inverse_operations, std::string_view payload,
                                      const std::optional<std::string>& undone_change_id,
                                      const ChangeClock& clock) {
  const std::optional<core::Timestamp> previous = TRY(max_applied_at(db));
  const core::Timestamp applied_at = TRY(next_applied_at(previous, clock()));
  Statement insert = TRY(db.prepare(
      "INSERT INTO changesets (change_id, workspace_id, document_id, device_id, base_revision, "
      "applied_revision, "
      "actor, task_id, operations_json, inverse_operations_json, payload_json, created_at, applied_at, "
      "undoes_change_id, sync_status) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
      "'local')"));
  TRY(insert.bind_all(
      change_set.id, change_set.workspace_id, change_set.document_id, change_set.device_id,
      change_set.base_revision, applied_revision, core::patch::change_actor_json(change_set.actor),
      change_set.task_id, core::patch::patch_operations_json(change_set.operations),
      core::patch::patch_operations_json(inverse_operations), payload,
      format_timestamp(change_set.created_at), format_timestamp(applied_at), undone_change_id));
  return insert.run();
}

StorageResult<std::optional<std::string>> latest_undoable_change_id(Database& db,
                                                                    std::string_view document_id) {
  Statement query =
      TRY(db.prepare("SELECT change_id FROM changesets WHERE document_id = ?1 AND undone_at IS NULL AND "
                     "undoes_change_id IS NULL ORDER BY applied_revision DESC LIMIT 1"));
  TRY(query.bind_all(document_id));
  const bool found = TRY(query.step());
  if (!found) return std::optional<std::string>();
  std::string change_id = TRY(query.column_text(0));
  return std::optional<std::string>(std::move(change_id));
}

StorageResult<void> validate_replayed_undo(Database& db, const ChangeSet& undo,
                                           std::string_view undone_change_id) {
  const std::optional<std::string> latest = TRY(latest_undoable_change_id(db, undo.document_id));
  if (!latest) return std::unexpected(StorageError::nothing_to_undo(undo.document_id));
  if (*latest != undone_change_id)
    return std::unexpected(StorageError::not_latest_change(std::string(undone_change_id), *latest));

  Statement query = TRY(db.prepare(
      "SELECT inverse_operations_json FROM changesets WHERE change_id = ?1 AND document_id = ?2 AND "
      "undone_at IS NULL AND undoes_change_id IS NULL"));
  TRY(query.bind_all(undone_change_id, undo.document_id));
  const bool found = TRY(query.step());
  if (!found) return std::unexpected(StorageError::not_found("change", std::string(undone_change_id)));
  const std::string text = TRY(query.column_text(0));
  const PatchOperations inverse = TRY(read_stored_operations(text));
  if (undo.operations != inverse) {
    return std::unexpected(StorageError::invalid_data(fmt::format(
        "Undo ChangeSet {} does not match the persisted inverse of {}", undo.id, undone_change_id)));
  }
  return {};
}

StorageResult<void> mark_change_undone(Database& db, std::string_view change_id, std::int64_t undo_revision,
                                       const ChangeClock& clock) {
  Statement update = TRY(db.prepare(
      "UPDATE changesets SET undone_at = ?1, undo_revision = ?2 WHERE change_id = ?3 AND undone_at IS "
      "NULL AND undoes_change_id IS NULL"));
  TRY(update.bind_all(format_timestamp(clock()), undo_revision, change_id));
  TRY(update.run());
  if (db.last_changes() != 1)
    return std::unexpected(
        StorageError::invalid_data(fmt::format("change {} could not be marked as undone", change_id)));
  return {};
}

}  // namespace orvo::storage
