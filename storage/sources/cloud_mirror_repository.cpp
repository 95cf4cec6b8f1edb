/*
 * Tracks the cloud copy of each source file in two tables: a mirror row with the state of the
 * copy, and an outbox with one row per source and operation for the work to do. Queueing writes
 * both; claim_next_cloud_mirror_work marks the oldest due item as processing, the caller does the
 * transfer, and a complete or fail call then writes the outcome to both tables. A removal asked
 * for before a cloud document id is known only detaches the mirror; the upload's completion later
 * turns that into a trash item. Paired writes share one transaction and one timestamp, so the two
 * tables agree.
 */
#include "storage/sources/cloud_mirror_repository.h"

#include <sqlite3.h>

#include <array>

#include "core/id/new_id.h"
#include "core/json/json_writer.h"
#include "storage/repository/stored_timestamp.h"
#include "storage/sources/cloud_mirror_store.h"
#include "storage/sources/source_repository.h"
#include "storage/store_handle/store_handle_internal.h"

namespace orvo::storage {
namespace {

// The position is the enum value: cloud_mirror_state_text indexes with it and decode_state casts
// it back, so "mirrored" at index 2 must be the third enumerator. The texts are also stored in
// rows and spelled out in the SQL below, so neither order nor wording can change alone.
constexpr std::array<std::string_view, 11> kStateTexts = {
    "pending_upload", "uploading", "mirrored",       "upload_failed", "pending_trash", "trashing",
    "trash_failed",   "protected", "remote_deleted", "trashed",       "detached"};
// Indexed by the enum like kStateTexts: upload is 0 and trash is 1. The SQL below compares with
// these same words.
constexpr std::array<std::string_view, 2> kOperationTexts = {"upload", "trash"};

// decode_mirror reads these columns by position, 0 to 10, and the INSERT in
// queue_source_cloud_mirror lists its values in the same order. Moving or adding a column means
// changing all three.
constexpr std::string_view kMirrorColumns =
    "source_file_id, workspace_id, tenant_id, cloud_document_id, content_hash, state, cloud_content_version, "
    "last_error_code, last_error_message, created_at, updated_at";
// Counted from 0 in kMirrorColumns, where five columns precede state.
constexpr int kStateColumn = 5;

// Passed by address to require_mirror, which calls it only when the row is absent.
StorageError mirror_missing() { return StorageError::invalid_data("Cloud mirror state missing"); }

// A column that does not decode fails the row read as SQLite's conversion
// errors do, carrying the decoder's text.
StorageError conversion_failure(int column, const StorageError& cause) {
  return StorageError::sqlite(
      SqliteFailure{SQLITE_MISMATCH, SQLITE_MISMATCH,
                    "conversion error in column " + std::to_string(column) + ": " + cause.message()});
}

// The statement must already stand on a row and must have selected kMirrorColumns in that order.
StorageResult<SourceCloudMirror> decode_mirror(const Statement& row) {
  SourceCloudMirror m;
  m.source_file_id = TRY(row.column_text(0));
  m.workspace_id = TRY(row.column_text(1));
  m.tenant_id = TRY(row.column_text(2));
  m.cloud_document_id = TRY(row.column_optional_text(3));
  m.content_hash = TRY(row.column_text(4));
  const std::string state = TRY(row.column_text(kStateColumn));
  auto decoded = decode_state(state);
  // decode_state reports InvalidData, which suits a caller's bad argument; for a stored value it
  // is rewrapped, so an unknown state text surfaces as a conversion error in column 5.
  if (!decoded) return std::unexpected(conversion_failure(kStateColumn, decoded.error()));
  m.state = *decoded;
  m.cloud_content_version = TRY(row.column_optional_int64(6));
  m.last_error_code = TRY(row.column_optional_text(7));
  m.last_error_message = TRY(row.column_optional_text(8));
  m.created_at = TRY(row.column_text(9));
  m.updated_at = TRY(row.column_text(10));
  return m;
}

// Turns "no row" into an error, for callers that cannot go on without the mirror; read and decode
// errors pass through unchanged.
StorageResult<SourceCloudMirror> require_mirror(Database& db, std::string_view source_file_id,
                                                StorageError (*missing)()) {
  auto mirror = TRY(load_source_cloud_mirror(db, source_file_id));
  if (!mirror) return std::unexpected(missing());
  return *std::move(mirror);
}

StorageResult<void> set_mirror_state(Database& db, std::string_view source_file_id, CloudMirrorState state,
                                     const std::string& now) {
  // Changes only the state and its time: the cloud document id and last error stay. An UPDATE that
  // matches no row is not an SQL error, so callers load the mirror first.
  Statement update = TRY(
      db.prepare("UPDATE source_cloud_mirrors SET state = ?2, updated_at = ?3 WHERE source_file_id = ?1"));
  TRY(update.bind_all(source_file_id, cloud_mirror_state_text(state), now));
  return update.run();
}

// Every upload item of the source not yet completed becomes cancelled.
StorageResult<void> cancel_open_uploads(Database& db, std::string_view source_file_id,
                                        const std::string& now) {
  // Claiming selects only pending, failed and processing items, so a cancelled one is not picked
  // up again unless upsert_outbox sets it back to pending. Completed items are left as the record
  // of an upload that went through.
  Statement update =
      TRY(db.prepare("UPDATE cloud_mirror_outbox SET status = 'cancelled', updated_at = ?2 "
                     "WHERE source_file_id = ?1 AND operation = 'upload' AND status <> 'completed'"));
  TRY(update.bind_all(source_file_id, now));
  return update.run();
}

// Moves by whole seconds and keeps the fraction: 1000.250 shifted by -60 gives 940.250. Claiming
// passes a negative shift for the lease, failing a positive one for the retry.
std::string shifted(core::Timestamp now, std::int64_t seconds) {
  return format_timestamp_millis(
      core::Timestamp::from_unix(now.unix_seconds() + seconds, now.subsec_nanos()));
}

}  // namespace

std::string_view cloud_mirror_state_text(CloudMirrorState state) {
  // The index is not range-checked, so the value must be a declared enumerator. The view refers to
  // static text and stays valid.
  return kStateTexts[static_cast<std::size_t>(state)];
}

std::string_view cloud_mirror_operation_text(CloudMirrorOperation operation) {
  return kOperationTexts[static_cast<std::size_t>(operation)];
}

// Matches exact text, case included, and the matching index becomes the enum value: "trashed" is
// found at index 9.
StorageResult<CloudMirrorState> decode_state(std::string_view text) {
  for (std::size_t i = 0; i < kStateTexts.size(); ++i) {
    if (kStateTexts[i] == text) return static_cast<CloudMirrorState>(i);
  }
  return std::unexpected(StorageError::invalid_data("invalid Cloud mirror state: " + std::string(text)));
}

// Works like decode_state, on kOperationTexts: "trash" gives index 1, any other case or spelling
// an error.
StorageResult<CloudMirrorOperation> decode_operation(std::string_view text) {
  for (std::size_t i = 0; i < kOperationTexts.size(); ++i) {
    if (kOperationTexts[i] == text) return static_cast<CloudMirrorOperation>(i);
  }
  return std::unexpected(StorageError::invalid_data("invalid Cloud mirror operation: " + std::string(text)));
}

void write_source_cloud_mirror(core::json::JsonWriter& out, const SourceCloudMirror& m) {
  // Absent values are written as null rather than left out, so the object has the same keys for
  // every mirror.
  const auto optional_text = [&out](std::string_view key, const std::optional<std::string>& value) {
    out.key(key);
    if (value) {
      out.string(*value);
    } else {
      out.null();
    }
  };
  out.begin_object();
  out.key("sourceFileId").string(m.source_file_id);
  out.key("workspaceId").string(m.workspace_id);
  out.key("tenantId").string(m.tenant_id);
  optional_text("cloudDocumentId", m.cloud_document_id);
  out.key("contentHash").string(m.content_hash);
  out.key("state").string(cloud_mirror_state_text(m.state));
  out.key("cloudContentVersion");
  // The version is a number, so it cannot go through optional_text, but it follows the same null
  // rule.
  if (m.cloud_content_version) {
    out.integer(*m.cloud_content_version);
  } else {
    out.null();
  }
  optional_text("lastErrorCode", m.last_error_code);
  optional_text("lastErrorMessage", m.last_error_message);
  out.key("createdAt").string(m.created_at);
  out.key("updatedAt").string(m.updated_at);
  out.end_object();
}

std::string source_cloud_mirror_json(const SourceCloudMirror& mirror) {
  core::json::JsonWriter out;
  write_source_cloud_mirror(out, mirror);
  return out.take();
}

// The limit of 200 counts bytes. The ranges are spelled out, so the locale plays no part and any
// non-ASCII byte is refused: "org-1:eu" passes, while "org/1" and the empty string fail.
bool is_valid_cloud_identifier(std::string_view text) {
  if (text.empty() || text.size() > 200) return false;
  for (const char c : text) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         c == '-' || c == '.' || c == ':' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

StorageResult<std::optional<SourceCloudMirror>> load_source_cloud_mirror(Database& db,
                                                                         std::string_view source_file_id) {
  Statement row = TRY(db.prepare("SELECT " + std::string(kMirrorColumns) +
                                 " FROM source_cloud_mirrors WHERE source_file_id = ?1"));
  TRY(row.bind_all(source_file_id));
  // A source without a mirror is a normal answer, kept apart from a row that fails to decode,
  // which is an error.
  if (!TRY(row.step())) return std::nullopt;
  return TRY(decode_mirror(row));
}

StorageResult<void> upsert_outbox(Database& db, std::string_view source_file_id,
                                  std::string_view workspace_id, CloudMirrorOperation operation,
                                  std::string_view tenant_id,
                                  const std::optional<std::string>& cloud_document_id,
                                  std::string_view content_hash, const std::string& now) {
  // A source has one outbox row per operation, so queueing again revives that row, whatever its
  // status. It keeps its outbox_id, created_at and attempt_count: it holds its old place in the
  // queue, and an item at 3 attempts goes to 4 at the next claim. Clearing next_attempt_at makes
  // it due at once.
  Statement upsert = TRY(db.prepare(
      "INSERT INTO cloud_mirror_outbox (outbox_id, source_file_id, workspace_id, operation, tenant_id, "
      "cloud_document_id, content_hash, status, attempt_count, next_attempt_at, last_error_code, created_at, "
      "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'pending', 0, NULL, NULL, ?8, ?8) "
      "ON CONFLICT (source_file_id, operation) DO UPDATE SET tenant_id = excluded.tenant_id, "
      "cloud_document_id = excluded.cloud_document_id, content_hash = excluded.content_hash, "
      "status = 'pending', next_attempt_at = NULL, last_error_code = NULL, updated_at = "
      "excluded.updated_at"));
  // The new id is used only on insert; on a conflict the existing row keeps its own.
  TRY(upsert.bind_all("cmob_" + core::new_id(), source_file_id, workspace_id,
                      cloud_mirror_operation_text(operation), tenant_id, cloud_document_id, content_hash,
                      now));
  return upsert.run();
}

// Opens no transaction itself and can write up to three statements, so the caller must hold one,
// or a failure midway could leave the mirror and the outbox in disagreement.
StorageResult<void> queue_cloud_mirror_removal_in_transaction(Database& db, std::string_view source_file_id,
                                                              core::Timestamp now_instant) {
  const auto mirror = TRY(load_source_cloud_mirror(db, source_file_id));
  // A source that was never mirrored has nothing to remove.
  if (!mirror) return {};
  const std::string now = format_timestamp_millis(now_instant);
  // Without a document id no trash item can name its target, so the mirror is detached instead,
  // and the state decides what happens to the upload item.
  if (!mirror->cloud_document_id) {
    switch (mirror->state) {
      // An upload under way is left alone, because it may still create the document. When it
      // completes, complete_cloud_mirror_upload finds the mirror Detached and queues the trash
      // with the id it was given.
      case CloudMirrorState::Uploading:
      case CloudMirrorState::Detached: break;
      // The failed upload is made due now instead of being cancelled. Claiming it keeps the mirror
      // Detached, and its completion supplies the document id that the trash item needs.
      case CloudMirrorState::UploadFailed: {
        Statement rearm = TRY(db.prepare(
            "UPDATE cloud_mirror_outbox SET status = 'pending', next_attempt_at = NULL, last_error_code = "
            "NULL, "
            "updated_at = ?2 WHERE source_file_id = ?1 AND operation = 'upload' AND status = 'failed'"));
        TRY(rearm.bind_all(source_file_id, now));
        TRY(rearm.run());
        break;
      }
      // PendingUpload, for one, arrives here: its waiting item is cancelled so that no claim
      // starts the upload after the removal.
      default: TRY(cancel_open_uploads(db, source_file_id, now)); break;
    }
    return set_mirror_state(db, source_file_id, CloudMirrorState::Detached, now);
  }
  // In these four states nothing is queued and the row stays untouched, even though a document id
  // is known.
  switch (mirror->state) {
    case CloudMirrorState::Protected:
    case CloudMirrorState::RemoteDeleted:
    case CloudMirrorState::Trashed:
    case CloudMirrorState::Detached: return {};
    // The trash states go on as well: asking again after TrashFailed puts the item back to pending
    // without the rest of its retry wait.
    default: break;
  }
  // Open uploads go first, so that none can be claimed beside the trash item queued below.
  TRY(cancel_open_uploads(db, source_file_id, now));
  TRY(set_mirror_state(db, source_file_id, CloudMirrorState::PendingTrash, now));
  return upsert_outbox(db, source_file_id, mirror->workspace_id, CloudMirrorOperation::Trash,
                       mirror->tenant_id, mirror->cloud_document_id, mirror->content_hash, now);
}

// --- CloudMirrorStore ------------------------------------------------------

StorageResult<SourceCloudMirror> CloudMirrorStore::queue_source_cloud_mirror(std::string_view source_file_id,
                                                                             std::string_view tenant_id) {
  // Checked before any read, so a malformed id never reaches a row.
  if (!is_valid_cloud_identifier(tenant_id))
    return std::unexpected(StorageError::invalid_data("invalid Cloud organization id"));
  Database& db = store_database(*m_store);
  const auto source = TRY(load_source_file(db, source_file_id));
  if (!source) return std::unexpected(StorageError::not_found("source file", std::string(source_file_id)));
  // The source must belong to the store's current workspace, have the workspace knowledge
  // lifecycle and not be removed from the library; failing any one of these refuses the request.
  if (source->workspace_id != m_store->bootstrap_state().workspace_id ||
      source->lifecycle != core::source::SourceLifecycle::WorkspaceKnowledge ||
      source->removed_from_library_at)
    return std::unexpected(StorageError::invalid_data("only active workspace knowledge can be mirrored"));
  // Read once, so the mirror and its outbox item carry the same time.
  const std::string now = format_timestamp_millis(m_store->clock()());
  auto written = store_write_transaction(*m_store, [&](Database& tx) -> StorageResult<void> {
    // Loaded inside the transaction, so the state being judged is the one the writes below build
    // on.
    const auto mirror = TRY(load_source_cloud_mirror(tx, source_file_id));
    if (!mirror) {
      // The first request creates both rows; the document id and version stay NULL until an upload
      // completes.
      Statement insert =
          TRY(tx.prepare("INSERT INTO source_cloud_mirrors (" + std::string(kMirrorColumns) +
                         ") VALUES (?1, ?2, ?3, NULL, ?4, 'pending_upload', NULL, NULL, NULL, ?5, ?5)"));
      TRY(insert.bind_all(source_file_id, source->workspace_id, tenant_id, source->content_hash, now));
      TRY(insert.run());
      return upsert_outbox(tx, source_file_id, source->workspace_id, CloudMirrorOperation::Upload, tenant_id,
                           std::nullopt, source->content_hash, now);
    }
    // Tenant and content hash are fixed when the mirror is created. A mirror made for tenant "a"
    // refuses tenant "b", and it refuses its own tenant too once the hash of the source differs,
    // whatever the state.
    if (mirror->tenant_id != tenant_id || mirror->content_hash != source->content_hash)
      return std::unexpected(StorageError::invalid_data("a source can have only one Cloud mirror target"));
    switch (mirror->state) {
      // Asking again for a finished mirror writes nothing and returns the row as it is.
      case CloudMirrorState::Mirrored: return {};
      case CloudMirrorState::PendingUpload:
      case CloudMirrorState::Uploading:
      // A repeated request drops the old error and makes the item due now, so a failed upload need
      // not wait for its next_attempt_at.
      case CloudMirrorState::UploadFailed: {
        Statement update = TRY(
            tx.prepare("UPDATE source_cloud_mirrors SET state = 'pending_upload', last_error_code = NULL, "
                       "last_error_message = NULL, updated_at = ?2 WHERE source_file_id = ?1"));
        TRY(update.bind_all(source_file_id, now));
        TRY(update.run());
        return upsert_outbox(tx, source_file_id, mirror->workspace_id, CloudMirrorOperation::Upload,
                             tenant_id, std::nullopt, mirror->content_hash, now);
      }
      // Detached, Protected, RemoteDeleted, Trashed and the three trash states end here, so a
      // removal is not undone by queueing the source again.
      default:
        return std::unexpected(StorageError::invalid_data(
            "a detached or deleted Cloud mirror is never recreated automatically"));
    }
  });
  if (!written) return std::unexpected(std::move(written).error());
  // Read back after the write, so the caller gets the row as stored, with its times.
  auto mirror = TRY(load_source_cloud_mirror(db, source_file_id));
  if (!mirror) return std::unexpected(StorageError::invalid_data("Cloud mirror state disappeared"));
  return *std::move(mirror);
}

StorageResult<std::optional<CloudMirrorWork>> CloudMirrorStore::claim_next_cloud_mirror_work() {
  const core::Timestamp now_instant = m_store->clock()();
  const std::string now = format_timestamp_millis(now_instant);
  // A claim lasts kCloudMirrorLeaseSeconds from the item's updated_at. An item claimed at time T
  // and still processing can be claimed again from T plus that lease, which recovers work whose
  // worker stopped without reporting.
  const std::string lease_start = shifted(now_instant, -kCloudMirrorLeaseSeconds);
  // Carries the choice out of the transaction; the full work item is loaded afterwards.
  struct Claimed {
    std::string outbox_id;
    std::string source_file_id;
    CloudMirrorOperation operation;
  };
  auto claimed =
      store_write_transaction(*m_store, [&](Database& tx) -> StorageResult<std::optional<Claimed>> {
        // Three cases are due: waiting items without a date, waiting items whose date has come,
        // and processing items whose lease ran out. The order is by creation, so an old failed
        // item, once due, goes before newer ones; outbox_id settles ties.
        Statement select = TRY(tx.prepare(
            "SELECT outbox_id, source_file_id, operation FROM cloud_mirror_outbox "
            "WHERE (status IN ('pending', 'failed') AND (next_attempt_at IS NULL OR next_attempt_at <= ?1)) "
            "OR (status = 'processing' AND updated_at <= ?2) ORDER BY created_at, outbox_id LIMIT 1"));
        TRY(select.bind_all(now, lease_start));
        // Nothing is due: the transaction ends without a write and the caller gets an empty
        // result.
        if (!TRY(select.step())) return std::nullopt;
        // Upload only fills the field until the stored text is decoded further down.
        Claimed item{TRY(select.column_text(0)), TRY(select.column_text(1)), CloudMirrorOperation::Upload};
        const std::string operation = TRY(select.column_text(2));
        // Counting at the claim means that an attempt which never reports back is counted too.
        // Setting updated_at starts the lease.
        Statement mark = TRY(tx.prepare(
            "UPDATE cloud_mirror_outbox SET status = 'processing', attempt_count = attempt_count + 1, "
            "last_error_code = NULL, updated_at = ?2 WHERE outbox_id = ?1"));
        TRY(mark.bind_all(item.outbox_id, now));
        TRY(mark.run());
        const SourceCloudMirror mirror = TRY(require_mirror(tx, item.source_file_id, mirror_missing));
        item.operation = TRY(decode_operation(operation));
        // The current state is the default, and it is what a detached upload keeps. If it became
        // Uploading here, the completion would record it as mirrored and the removal already asked
        // for would be lost.
        CloudMirrorState next = mirror.state;
        if (item.operation == CloudMirrorOperation::Trash) {
          next = CloudMirrorState::Trashing;
        } else if (mirror.state != CloudMirrorState::Detached) {
          next = CloudMirrorState::Uploading;
        }
        TRY(set_mirror_state(tx, item.source_file_id, next, now));
        return item;
      });
  if (!claimed) return std::unexpected(std::move(claimed).error());
  if (!*claimed) return std::nullopt;
  Database& db = store_database(*m_store);
  CloudMirrorWork work;
  work.outbox_id = (*claimed)->outbox_id;
  work.operation = (*claimed)->operation;
  // A failed load and a missing source are treated alike: the work is returned without its
  // source_file instead of failing the claim.
  if (work.operation == CloudMirrorOperation::Upload) {
    // The cloud library reports an upload without its source itself.
    if (auto source = load_source_file(db, (*claimed)->source_file_id); source && *source)
      work.source_file = **std::move(source);
  }
  // Loaded after the claim, so work.mirror already shows the new state, such as Uploading or
  // Trashing.
  work.mirror = TRY(require_mirror(db, (*claimed)->source_file_id, mirror_missing));
  return work;
}

StorageResult<SourceCloudMirror> CloudMirrorStore::complete_cloud_mirror_upload(
    std::string_view outbox_id, std::string_view source_file_id, std::string_view cloud_document_id,
    std::int64_t version) {
  // The id and version are checked before anything is written, so a bad answer leaves the item
  // processing.
  if (!is_valid_cloud_identifier(cloud_document_id))
    return std::unexpected(StorageError::invalid_data("invalid Cloud document id"));
  if (version < 1) return std::unexpected(StorageError::invalid_data("invalid Cloud content version"));
  const std::string now = format_timestamp_millis(m_store->clock()());
  auto written = store_write_transaction(*m_store, [&](Database& tx) -> StorageResult<void> {
    const SourceCloudMirror mirror = TRY(require_mirror(tx, source_file_id, mirror_missing));
    Statement complete =
        TRY(tx.prepare("UPDATE cloud_mirror_outbox SET status = 'completed', updated_at = ?2 "
                       "WHERE outbox_id = ?1 AND operation = 'upload'"));
    TRY(complete.bind_all(outbox_id, now));
    TRY(complete.run());
    // The source was removed while its upload ran. For example, the claim set Uploading, the
    // removal set Detached, and now document "d1" arrives: the mirror stores "d1", moves to
    // pending_trash, and a trash item for "d1" is queued instead of the mirror becoming mirrored.
    if (mirror.state == CloudMirrorState::Detached) {
      Statement update = TRY(
          tx.prepare("UPDATE source_cloud_mirrors SET cloud_document_id = ?2, cloud_content_version = ?3, "
                     "state = 'pending_trash', updated_at = ?4 WHERE source_file_id = ?1"));
      TRY(update.bind_all(source_file_id, cloud_document_id, version, now));
      TRY(update.run());
      return upsert_outbox(tx, source_file_id, mirror.workspace_id, CloudMirrorOperation::Trash,
                           mirror.tenant_id, std::string(cloud_document_id), mirror.content_hash, now);
    }
    // The usual end of an upload: the id and version are stored and any error of an earlier
    // attempt is cleared.
    Statement update = TRY(tx.prepare(
        "UPDATE source_cloud_mirrors SET cloud_document_id = ?2, cloud_content_version = ?3, state = "
        "'mirrored', "
        "last_error_code = NULL, last_error_message = NULL, updated_at = ?4 WHERE source_file_id = ?1"));
    TRY(update.bind_all(source_file_id, cloud_document_id, version, now));
    return update.run();
  });
  if (!written) return std::unexpected(std::move(written).error());
  return require_mirror(store_database(*m_store), source_file_id, mirror_missing);
}

StorageResult<SourceCloudMirror> CloudMirrorStore::complete_cloud_mirror_trash(const CloudMirrorWork& work) {
  const std::string now = format_timestamp_millis(m_store->clock()());
  auto written = store_write_transaction(*m_store, [&](Database& tx) -> StorageResult<void> {
    Statement complete = TRY(tx.prepare(
        "UPDATE cloud_mirror_outbox SET status = 'completed', updated_at = ?2 WHERE outbox_id = ?1"));
    TRY(complete.bind_all(work.outbox_id, now));
    TRY(complete.run());
    // The document id stays in the row, so a later removal request takes the branch for known ids
    // and stops at Trashed.
    Statement update =
        TRY(tx.prepare("UPDATE source_cloud_mirrors SET state = 'trashed', last_error_code = NULL, "
                       "last_error_message = NULL, "
                       "updated_at = ?2 WHERE source_file_id = ?1"));
    TRY(update.bind_all(work.mirror.source_file_id, now));
    return update.run();
  });
  if (!written) return std::unexpected(std::move(written).error());
  return require_mirror(store_database(*m_store), work.mirror.source_file_id, mirror_missing);
}

// With a final_state the work is over: the item is completed and the mirror takes that state.
// Without one the item is failed and becomes due again after kCloudMirrorRetrySeconds.
StorageResult<SourceCloudMirror> CloudMirrorStore::fail_cloud_mirror_work(
    const CloudMirrorWork& work, std::string_view error_code, std::string_view error_message,
    std::optional<CloudMirrorState> final_state) {
  const std::string_view source_file_id = work.mirror.source_file_id;
  // Read once, so next_attempt_at lies exactly the retry interval after updated_at.
  const core::Timestamp now_instant = m_store->clock()();
  const std::string now = format_timestamp_millis(now_instant);
  auto written = store_write_transaction(*m_store, [&](Database& tx) -> StorageResult<void> {
    // The row is read again instead of using work.mirror, which dates from the claim: a removal
    // may have detached the mirror during the attempt.
    const SourceCloudMirror mirror = TRY(require_mirror(tx, source_file_id, mirror_missing));
    std::optional<std::string> next_attempt;
    CloudMirrorState state;
    std::string_view status;
    if (final_state) {
      status = "completed";
      state = *final_state;
    } else {
      status = "failed";
      next_attempt = shifted(now_instant, kCloudMirrorRetrySeconds);
      if (work.operation == CloudMirrorOperation::Trash) {
        state = CloudMirrorState::TrashFailed;
      } else {
        // A detached mirror stays detached through a failed upload, so a later attempt that
        // succeeds still leads to the trash.
        state = mirror.state == CloudMirrorState::Detached ? CloudMirrorState::Detached
                                                           : CloudMirrorState::UploadFailed;
      }
    }
    Statement item =
        TRY(tx.prepare("UPDATE cloud_mirror_outbox SET status = ?2, next_attempt_at = ?3, last_error_code = "
                       "?4, updated_at = ?5 "
                       "WHERE outbox_id = ?1"));
    // next_attempt is empty for a final failure and is stored as NULL. The error code goes to both
    // tables, the message only to the mirror.
    TRY(item.bind_all(work.outbox_id, status, next_attempt, error_code, now));
    TRY(item.run());
    Statement update =
        TRY(tx.prepare("UPDATE source_cloud_mirrors SET state = ?2, last_error_code = ?3, last_error_message "
                       "= ?4, updated_at = ?5 "
                       "WHERE source_file_id = ?1"));
    TRY(update.bind_all(source_file_id, cloud_mirror_state_text(state), error_code, error_message, now));
    return update.run();
  });
  if (!written) return std::unexpected(std::move(written).error());
  return require_mirror(store_database(*m_store), source_file_id, mirror_missing);
}

StorageResult<std::optional<SourceCloudMirror>> CloudMirrorStore::get_source_cloud_mirror(
    std::string_view source_file_id) {
  return load_source_cloud_mirror(store_database(*m_store), source_file_id);
}

StorageResult<std::vector<SourceCloudMirror>> CloudMirrorStore::list_source_cloud_mirrors() {
  // Limited to the store's current workspace, most recently changed first, with the source id
  // settling equal times.
  Statement rows = TRY(store_database(*m_store).prepare(
      "SELECT " + std::string(kMirrorColumns) +
      " FROM source_cloud_mirrors WHERE workspace_id = ?1 ORDER BY updated_at DESC, source_file_id"));
  TRY(rows.bind_all(m_store->bootstrap_state().workspace_id));
  // One row that fails to decode fails the whole list; no partial result is returned.
  std::vector<SourceCloudMirror> mirrors;
  while (TRY(rows.step())) mirrors.push_back(TRY(decode_mirror(rows)));
  return mirrors;
}

StorageResult<bool> CloudMirrorStore::source_cloud_mirror_needs_upload_reconciliation(
    std::string_view source_file_id) {
  // True when an upload was started but no document id was recorded, so its outcome at the service
  // is open. State uploading with a processing item gives true; pending_upload, detached, or any
  // mirror with a document id gives false.
  Statement query = TRY(store_database(*m_store).prepare(
      "SELECT EXISTS(SELECT 1 FROM source_cloud_mirrors AS m JOIN cloud_mirror_outbox AS o "
      "ON o.source_file_id = m.source_file_id AND o.operation = 'upload' "
      "WHERE m.source_file_id = ?1 AND m.cloud_document_id IS NULL AND m.state IN ('uploading', "
      "'upload_failed') "
      "AND o.status IN ('processing', 'failed'))"));
  TRY(query.bind_all(source_file_id));
  // SELECT EXISTS yields exactly one row holding 0 or 1, even for an unknown source, so the result
  // of step needs no check for an empty set.
  TRY(query.step());
  return TRY(query.column_int64(0)) != 0;
}

}  // namespace orvo::storage
